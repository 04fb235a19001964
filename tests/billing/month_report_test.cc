// The month's report over a small month written out by hand: two devices on two records
// trees (the 8-bit path's lines in new/ and old/, the wide path's segment and call lines),
// copies, an err-branch record, a workbook row and records of other months; the totals,
// the CSV files and the sheets; a tariff change rated anew; the calls split over sheets.
#include "server/billing/month_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/core/utf8.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/compound_file.h"
#include "tests/billing/month_fixture.h"
#include "tests/support/test_support.h"

namespace pelmora::billing {
namespace {

using testing::Gbk;
using ::testing::HasSubstr;

// The sheets of a report as our own reader sees them: text cells only.
std::vector<std::pair<std::u16string, size_t>> SheetRows(const std::filesystem::path& path) {
  const std::string file = testing::ReadFileBytes(path);
  std::string copy;
  std::string_view stream;
  std::u16string name;
  EXPECT_FALSE(xls::ReadCompoundStream(file, u"Workbook", u"Book", &copy, &stream, &name).failed());
  xls::Biff8Workbook workbook;
  EXPECT_FALSE(xls::Biff8Workbook::Parse(std::string(stream), &workbook).failed());
  std::vector<std::pair<std::u16string, size_t>> sheets;
  for (size_t i = 0; i < workbook.sheet_count(); ++i) {
    sheets.emplace_back(workbook.sheet_name(i), workbook.TextRows(i).size());
  }
  return sheets;
}

bool IsUtf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = Utf8Length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

class MonthReportTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteHandMadeMonth(folder_.path()); }

  int Run(std::string* out_text, std::string* err_text) {
    std::ostringstream out, err;
    const int status = RunMonthReport(platform::DefaultFileSystem(), clock_,
                                      {folder_.wide(), 2024, 5}, out, err, false);
    *out_text = out.str();
    *err_text = err.str();
    return status;
  }

  std::string Report(const std::string& name) {
    return testing::ReadFileBytes(folder_.path() / "reports" / name);
  }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2024, 6, 2, 12, 0, 0)};
};

// Calls: a1 local 200 s (first 180 s 0.20 + one minute 0.10), a2 domestic 61 s (two minutes
// at 0.30) in new/ twice and in old/, a3 incoming (not charged), a4 a special-service number
// (no rule: unrated), all of the 8-bit path; b1 Hong Kong 125 s (three minutes at 1.00) as a
// segment and as its call line, b2 forwarded with the previous call's word, rated as the
// local call its number is (0.20); one workbook row, local 240 s (0.30). Left out: five
// copies on device a, one on b; the err branch's record; the records of April and June.
TEST_F(MonthReportTest, TotalsOfAMonthWrittenOutByHand) {
  std::string out, err;
  ASSERT_EQ(Run(&out, &err), kReportWritten) << err;
  EXPECT_THAT(out, HasSubstr("7 calls rated, 6 copies left out, 1 incomplete records not rated, "
                             "1 calls without a rule (unrated), total cost 4.40 yuan"));
  const std::string bom = platform::kUtf8ByteOrderMark;
  EXPECT_EQ(Report("2024-05-departments.csv"), bom +
                                                   "部门,通话次数,通话时长(秒),费用(元)\r\n"
                                                   "财务部,5,715,3.60\r\n"
                                                   "销售部,2,91,0.80\r\n"
                                                   "合计,7,806,4.40\r\n");
  EXPECT_EQ(Report("2024-05-call-types.csv"), bom +
                                                  "通话类型,通话次数,通话时长(秒),费用(元)\r\n"
                                                  "市话,4,570,0.80\r\n"
                                                  "国内长途,1,61,0.60\r\n"
                                                  "国际长途,1,125,3.00\r\n"
                                                  "特服电话,1,50,0.00\r\n"
                                                  "合计,7,806,4.40\r\n");
  EXPECT_EQ(Report("2024-05-extensions.csv"), bom +
                                                  "分机,部门,通话次数,通话时长(秒),费用(元)\r\n"
                                                  "8001,财务部,1,200,0.30\r\n"
                                                  "8002,财务部,1,100,0.00\r\n"
                                                  "8003,财务部,1,125,3.00\r\n"
                                                  "8004,财务部,1,240,0.30\r\n"
                                                  "8005,财务部,1,50,0.00\r\n"
                                                  "8101,销售部,2,91,0.80\r\n");
  // The most expensive first; equal costs in the order the calls were read.
  const std::string top = Report("2024-05-top-calls.csv");
  std::vector<std::string> rids;
  for (size_t at = top.find("\r\n"); at + 2 < top.size(); at = top.find("\r\n", at + 2)) {
    const size_t device_end = top.find(',', at + 2);
    rids.push_back(top.substr(device_end + 1, top.find(',', device_end + 1) - device_end - 1));
  }
  EXPECT_THAT(rids, ::testing::ElementsAre("00000000000000201-1", "00000000000000102-1",
                                           "00000000000000101-1", "", "00000000000000202-1"));
  const std::string calls = Report("2024-05-calls.csv");
  EXPECT_THAT(calls, HasSubstr("02-00-00-00-00-0b,00000000000000202-1,8101,销售部,8101,"
                               "075587654321,FW,市话,2024-05-04 23:30:00,30,7,本地,0.20\r\n"));
  EXPECT_THAT(calls, HasSubstr("工作簿,,8004,财务部,8004,075511112222,OU,市话,"
                               "2024-05-06 10:00:00,240,,本地,0.30\r\n"));
  EXPECT_THAT(calls, HasSubstr(",95555,OU,特服电话,2024-05-03 11:00:00,50,3,无规则,0.00\r\n"));

  for (const char* name :
       {"2024-05-departments.csv", "2024-05-extensions.csv", "2024-05-call-types.csv",
        "2024-05-top-calls.csv", "2024-05-calls.csv"}) {
    SCOPED_TRACE(name);
    const std::string bytes = Report(name);
    EXPECT_EQ(bytes.substr(0, 3), bom);
    EXPECT_TRUE(IsUtf8(bytes));
    EXPECT_TRUE(testing::OnlyCrLfLineEnds(bytes));
  }
  EXPECT_THAT(SheetRows(folder_.path() / "reports" / "2024-05.xls"),
              ::testing::ElementsAre(std::pair{std::u16string(u"部门"), size_t{4}},
                                     std::pair{std::u16string(u"分机"), size_t{7}},
                                     std::pair{std::u16string(u"通话类型"), size_t{6}},
                                     std::pair{std::u16string(u"最贵通话"), size_t{6}},
                                     std::pair{std::u16string(u"通话 1"), size_t{8}}));
  // Nothing of the run is left beside the report.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path() / "reports")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "2024-05.xls", "2024-05-departments.csv", "2024-05-extensions.csv",
                         "2024-05-call-types.csv", "2024-05-top-calls.csv", "2024-05-calls.csv"));
}

TEST_F(MonthReportTest, ARunAfterATariffChangeRatesTheMonthAnew) {
  std::string out, err;
  ASSERT_EQ(Run(&out, &err), kReportWritten) << err;
  // Local calls now cost 0.50 a minute from the first second: a1 2.00, b2 0.50, the workbook
  // row 2.00; the rest as before (a2 0.60, b1 3.00).
  WriteTariff(folder_.path(), L"match = 市话\nunit = 60 50\n");
  ASSERT_EQ(Run(&out, &err), kReportWritten) << err;
  EXPECT_THAT(out, HasSubstr("total cost 8.10 yuan"));
  EXPECT_THAT(Report("2024-05-departments.csv"), HasSubstr("财务部,5,715,7.00\r\n"));
}

// Lines no layout reads and a tariff line that is wrong are said with their file and line;
// the report is written all the same, and the exit status says that something was left out.
TEST_F(MonthReportTest, WhatItCannotReadItSaysAndLeavesOut) {
  AppendBytes(folder_.path() / "rec" / "02-00-00-00-00-0a" / "old" / "CDR_2024_05_03.txt",
              "not a record line\r\n");
  WriteTariff(folder_.path(), L"match = 市话\nfirst = 180 20\nunit = 60 10\nunit = x\n");
  std::string out, err;
  EXPECT_EQ(Run(&out, &err), kReportBadFiles);
  EXPECT_THAT(err, HasSubstr("CDR_2024_05_03.txt line 6 left out"));
  EXPECT_THAT(err, HasSubstr("tariff.ini line 6 left out"));
  EXPECT_THAT(out, HasSubstr("7 calls rated"));
}

// A report that cannot be written says why and leaves the report of an earlier run as it was.
TEST_F(MonthReportTest, AReportThatCannotBeWrittenLeavesTheEarlierOne) {
  std::string out, err;
  ASSERT_EQ(Run(&out, &err), kReportWritten) << err;
  const std::string before = Report("2024-05.xls");
  // A folder where the calls' file should go: its new version cannot be made.
  std::filesystem::create_directories(folder_.path() / "reports" / "2024-05-calls.csv.new" / "x");
  WriteTariff(folder_.path(), L"match = 市话\nunit = 60 50\n");
  EXPECT_EQ(Run(&out, &err), kReportFailed);
  EXPECT_THAT(err, HasSubstr("the report of 2024-05 was not written"));
  EXPECT_EQ(Report("2024-05.xls"), before);
}

// 65,535 calls fill the first calls' sheet below its captions; the next one opens a second.
TEST(MonthReportSplitTest, CallsBeyondASheetGoOnInTheNext) {
  testing::TempFolder folder;
  WriteGeneratedMonth(folder.path(), 65536);
  testing::FakeClock clock(testing::LocalTime(2024, 6, 2, 12, 0, 0));
  std::ostringstream out, err;
  ASSERT_EQ(RunMonthReport(platform::DefaultFileSystem(), clock, {folder.wide(), 2024, 5}, out, err,
                           false),
            kReportWritten)
      << err.str();
  EXPECT_THAT(out.str(), HasSubstr("65536 calls rated"));
  const auto sheets = SheetRows(folder.path() / "reports" / "2024-05.xls");
  ASSERT_EQ(sheets.size(), 6u);
  EXPECT_EQ(sheets[4], (std::pair{std::u16string(u"通话 1"), size_t{65536}}));
  EXPECT_EQ(sheets[5], (std::pair{std::u16string(u"通话 2"), size_t{2}}));
}

}  // namespace
}  // namespace pelmora::billing
