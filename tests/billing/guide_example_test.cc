// The guides' tariff example: the files they quote (docs/billing/) hold the example tariff
// that a missing tariff.ini becomes, the costs they state are what the code computes, and
// the month's report they show is what the command prints and writes for those calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "server/billing/departments.h"
#include "server/billing/ini_text.h"
#include "server/billing/month_report.h"
#include "server/billing/tariff.h"
#include "tests/billing/month_fixture.h"
#include "tests/support/test_support.h"

namespace pelmora::billing {
namespace {

const std::filesystem::path kDocs = PELMORA_DOCS_DIR;

std::string ReadDoc(const std::filesystem::path& path) {
  std::string bytes = testing::ReadFileBytes(kDocs / path);
  EXPECT_NE(bytes, "<missing>") << path;
  return bytes;
}

std::wstring Wide(const std::string& utf8) {
  return DecodeIniText(std::string(platform::kUtf8ByteOrderMark) + utf8);
}

// The lines of `text` split at spaces.
std::vector<std::vector<std::wstring>> Rows(const std::string& utf8) {
  std::vector<std::vector<std::wstring>> rows;
  std::wstring text = Wide(utf8);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::vector<std::wstring> row = Tokens(text.substr(start, end - start), false);
    if (!row.empty()) rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

// "12.30" -> 1230.
int64_t Fen(const std::wstring& yuan) {
  size_t point = yuan.find(L'.');
  EXPECT_EQ(point + 3, yuan.size()) << ToUtf8(yuan);
  return std::stoll(yuan.substr(0, point)) * 100 + std::stoll(yuan.substr(point + 1));
}

CallType CallTypeOf(const std::wstring& word) {
  for (CallType type : {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                        CallType::kInternational, CallType::kSpecial}) {
    if (CallTypeWord(type) == word) return type;
  }
  ADD_FAILURE() << "no call type " << ToUtf8(word);
  return CallType::kNone;
}

std::wstring Dash(const std::wstring& text) { return text.empty() ? L"-" : text; }

TEST(GuideExampleTest, TheGuideShowsTheExampleTariffThatIsWrittenWhenMissing) {
  std::wstring example = DecodeIniText(DefaultTariffText());
  std::wstring shown = Wide(ReadDoc("billing/tariff-ini.txt"));
  std::wstring unix_lines;
  for (wchar_t c : example) {
    if (c != L'\r') unix_lines += c;
  }
  EXPECT_EQ(ToUtf8(unix_lines), ToUtf8(shown));
}

TEST(GuideExampleTest, TheWorkedCallsCostWhatTheGuideSays) {
  Tariff tariff = Tariff::Parse(DefaultTariffText());
  ASSERT_TRUE(tariff.problems().empty());
  Departments departments = Departments::Parse(std::string(platform::kUtf8ByteOrderMark) +
                                               ReadDoc("billing/departments-ini.txt"));
  ASSERT_TRUE(departments.problems().empty());

  std::vector<std::vector<std::wstring>> calls = Rows(ReadDoc("billing/calls.txt"));
  ASSERT_GT(calls.size(), 1u);
  std::map<std::wstring, int64_t> by_department;
  int64_t total = 0;
  for (size_t i = 1; i < calls.size(); ++i) {  // after the heading
    const std::vector<std::wstring>& row = calls[i];
    ASSERT_EQ(row.size(), 11u) << "calls.txt row " << i;
    SCOPED_TRACE(ToUtf8(row[2]));
    // TYPE ACCOUNT CDPN date time seconds word rule band department cost
    platform::CivilTime start{std::stoi(row[3].substr(0, 4)), std::stoi(row[3].substr(5, 2)),
                              std::stoi(row[3].substr(8, 2)), std::stoi(row[4].substr(0, 2)),
                              std::stoi(row[4].substr(3, 2)), 0};
    Rating rating = tariff.Rate({row[0], CallTypeOf(row[6]), row[2], start, std::stoll(row[5])});
    EXPECT_EQ(Dash(rating.rule), row[7]);
    EXPECT_EQ(Dash(rating.band), row[8]);
    const std::wstring& department = departments.DepartmentOf(ExtensionOf(row[1], L""));
    EXPECT_EQ(ToUtf8(department), ToUtf8(row[9]));
    EXPECT_EQ(rating.fen, Fen(row[10]));
    by_department[department] += rating.fen;
    total += rating.fen;
  }

  std::vector<std::vector<std::wstring>> totals = Rows(ReadDoc("billing/totals.txt"));
  ASSERT_EQ(totals.size(), by_department.size() + 2);  // a heading, the total
  for (size_t i = 1; i + 1 < totals.size(); ++i) {
    EXPECT_EQ(by_department[totals[i][0]], Fen(totals[i][1])) << ToUtf8(totals[i][0]);
  }
  EXPECT_EQ(totals.back()[0], L"total");
  EXPECT_EQ(total, Fen(totals.back()[1]));
}

// The worked month: the calls above as the day files hold them, reported by the command. The
// guides show the summary line for the folder /var/lib/pelmora and the departments' CSV file
// without its byte-order mark, with plain line ends.
TEST(GuideExampleTest, TheWorkedMonthIsReportedAsTheGuideShows) {
  testing::TempFolder folder;
  WriteWorkedMonth(kDocs, folder.path());
  testing::FakeClock clock(testing::LocalTime(2024, 8, 1, 9, 0, 0));
  std::ostringstream out, err;
  EXPECT_EQ(RunMonthReport(platform::DefaultFileSystem(), clock, {folder.wide(), 2024, 7}, out, err,
                           false),
            kReportWritten);
  EXPECT_EQ(err.str(), "");

  std::string summary = ReadDoc("billing/month-summary.txt");
  const std::string shown_path = "/var/lib/pelmora/reports/2024-07.xls";
  const size_t at = summary.find(shown_path);
  ASSERT_NE(at, std::string::npos);
  summary.replace(at, shown_path.size(),
                  platform::WideToAnsi(platform::JoinPath(
                      platform::JoinPath(folder.wide(), kReportsFolder), L"2024-07.xls")));
  EXPECT_EQ(out.str(), summary);

  std::string csv = platform::kUtf8ByteOrderMark;
  for (char c : ReadDoc("billing/month-departments-csv.txt")) {
    if (c == '\n') csv += '\r';
    csv += c;
  }
  EXPECT_EQ(testing::ReadFileBytes(folder.path() / "reports" / "2024-07-departments.csv"), csv);
}

// Each guide quotes the files whole, after a line "<!-- billing-example: FILE -->".
TEST(GuideExampleTest, BothGuidesQuoteTheFilesAsTheyAre) {
  const char* kFiles[] = {"tariff-ini", "departments-ini", "calls",
                          "totals",     "month-summary",   "month-departments-csv"};
  for (const char* guide : {"guide.en.md", "guide.zh.md"}) {
    std::string text = ReadDoc(guide);
    for (const char* name : kFiles) {
      SCOPED_TRACE(std::string(guide) + " " + name);
      std::string marker = std::string("<!-- billing-example: ") + name + " -->\n";
      size_t at = text.find(marker);
      ASSERT_NE(at, std::string::npos);
      size_t fence = text.find('\n', at + marker.size());
      ASSERT_EQ(text.compare(at + marker.size(), 3, "```"), 0);
      size_t end = text.find("\n```\n", fence);
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(text.substr(fence + 1, end - fence),
                ReadDoc(std::filesystem::path("billing") / (std::string(name) + ".txt")));
    }
  }
}

}  // namespace
}  // namespace pelmora::billing
