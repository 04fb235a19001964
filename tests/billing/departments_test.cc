// departments.ini: extensions, ranges, the unassigned and bad lines.
#include "server/billing/departments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace pelmora::billing {
namespace {

using testing::Gbk;

const std::wstring kDepartments =
    LR"(; 部门
[总经理办公室]
8001 8002
[财务部]
8010-8019, 8150   ; 8150 lies in 销售部's range but is named alone
A100
[销售部]
8100-8199
0900-0999
[总经理办公室]
8003
)";

TEST(DepartmentsTest, ExtensionsAndRangesGiveTheirDepartments) {
  Departments departments = Departments::Parse(Gbk(kDepartments));
  EXPECT_TRUE(departments.problems().empty());
  EXPECT_EQ(departments.names(),
            (std::vector<std::wstring>{L"总经理办公室", L"财务部", L"销售部"}));
  struct Case {
    const wchar_t* extension;
    const wchar_t* department;
  };
  const Case kCases[] = {
      {L"8001", L"总经理办公室"}, {L"8003", L"总经理办公室"}, {L"8010", L"财务部"},
      {L"8019", L"财务部"},       {L"8015", L"财务部"},       {L"A100", L"财务部"},
      {L"8150", L"财务部"},       {L"8100", L"销售部"},       {L"8199", L"销售部"},
      {L"8149", L"销售部"},       {L"0950", L"销售部"},       {L"950", L"未分配"},
      {L"8009", L"未分配"},       {L"8020", L"未分配"},       {L"80150", L"未分配"},
      {L"818", L"未分配"},        {L"8200", L"未分配"},       {L"", L"未分配"},
      {L"a100", L"未分配"},       {L"8-01", L"未分配"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(departments.DepartmentOf(c.extension), c.department) << "extension " << c.extension;
  }
  EXPECT_EQ(ExtensionOf(L"8001", L"8002"), L"8001");
  EXPECT_EQ(ExtensionOf(L"", L"8002"), L"8002");
}

TEST(DepartmentsTest, ABadLineIsReportedWithItsNumberAndTheRestWorks) {
  struct Case {
    const wchar_t* line;  // line 3, in [财务部]
    const char* reason;
  };
  const Case kCases[] = {
      {L"8020-8029-8030", "is no range"},
      {L"8099-8090", "is no range"},
      {L"801-8019", "is no range"},
      {L"80a0-80b0", "is no range"},
      {L"8005 8x-1", "is no range"},
      {L"80 01!", "\"01!\" is no extension"},
      {L"8002", "extension \"8002\" is already in \"总经理办公室\""},
      {L"8000-8001", "overlaps \"8000\"-8001 of \"总经理办公室\""},
      {L"8030-8035 8035-8039", "overlaps \"8030\"-8035 of \"财务部\""},
      {L"owner = 张三", "not settings"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Gbk(c.line));
    std::wstring text = L"[总经理办公室]\n8000-8001 8002\n[财务部]\n8010-8019\n";
    text += c.line;
    text += L"\n8020\n";
    Departments departments = Departments::Parse(Gbk(text));
    ASSERT_GE(departments.problems().size(), 1u);
    EXPECT_EQ(departments.problems()[0].line, 5u);
    EXPECT_NE(departments.problems()[0].reason.find(c.reason), std::string::npos)
        << departments.problems()[0].reason;
    EXPECT_EQ(departments.DepartmentOf(L"8015"), L"财务部");
    EXPECT_EQ(departments.DepartmentOf(L"8020"), L"财务部");
    EXPECT_EQ(departments.DepartmentOf(L"8001"), L"总经理办公室");
    // Nothing of the bad line counts.
    EXPECT_EQ(departments.DepartmentOf(L"8005"), L"未分配");
    EXPECT_EQ(departments.DepartmentOf(L"8030"), L"未分配");
    EXPECT_EQ(departments.DepartmentOf(L"80"), L"未分配");
  }
}

TEST(DepartmentsTest, BadSectionsAndLinesOutsideThemAreReported) {
  Departments departments =
      Departments::Parse(Gbk(L"8001\n[]\n8002\n[未分配]\n8003\n[财务部]\n8004\n"));
  std::vector<size_t> lines;
  for (const LineProblem& problem : departments.problems()) lines.push_back(problem.line);
  EXPECT_EQ(lines, (std::vector<size_t>{1, 2, 4}));
  EXPECT_EQ(departments.names(), std::vector<std::wstring>{L"财务部"});
  for (const wchar_t* extension : {L"8001", L"8002", L"8003"}) {
    EXPECT_EQ(departments.DepartmentOf(extension), kUnassignedDepartment);
  }
  EXPECT_EQ(departments.DepartmentOf(L"8004"), L"财务部");
}

TEST(DepartmentsTest, Utf8WithAMarkReadsAsGbkDoes) {
  std::string utf8 = platform::kUtf8ByteOrderMark;
  utf8 += "[\xE8\xB4\xA2\xE5\x8A\xA1\xE9\x83\xA8]\r\n8010-8019\r\n";  // [财务部]
  Departments departments = Departments::Parse(utf8);
  EXPECT_TRUE(departments.problems().empty());
  EXPECT_EQ(departments.DepartmentOf(L"8011"), L"财务部");
}

TEST(DepartmentsTest, AMissingFileGetsACommentedExampleThatAssignsNothing) {
  testing::TempFolder folder;
  std::wstring path = platform::JoinPath(folder.wide(), kDepartmentsFileName);
  bool written = false;
  Departments departments = Departments::Load(platform::DefaultFileSystem(), path, &written);
  EXPECT_TRUE(written);
  EXPECT_TRUE(departments.problems().empty());
  EXPECT_TRUE(departments.names().empty());
  std::string bytes = testing::ReadFileBytes(folder.path() / kDepartmentsFileName);
  EXPECT_EQ(bytes, DefaultDepartmentsText());
  EXPECT_TRUE(testing::OnlyCrLfLineEnds(bytes));
  // Its examples work once their comment marks are gone.
  std::string uncommented;
  for (size_t i = 0; i < bytes.size(); ++i) {
    bool line_start = i == 0 || bytes[i - 1] == '\n';
    if (line_start && i + 1 < bytes.size() && bytes[i] == ';' &&
        (bytes[i + 1] == '[' || (bytes[i + 1] >= '0' && bytes[i + 1] <= '9'))) {
      continue;
    }
    uncommented += bytes[i];
  }
  departments = Departments::Parse(uncommented);
  EXPECT_TRUE(departments.problems().empty());
  EXPECT_EQ(departments.DepartmentOf(L"8020"), L"销售部");
  EXPECT_EQ(departments.DepartmentOf(L"8011"), L"财务部");

  EXPECT_FALSE(Departments::Load(platform::DefaultFileSystem(), path, &written).problems().size());
  EXPECT_FALSE(written);
}

}  // namespace
}  // namespace pelmora::billing
