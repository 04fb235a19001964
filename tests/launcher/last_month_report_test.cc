/*
 * Checks how a date becomes the previous month's report arguments and workbook path, and how an
 * exit status selects the outcome message. The tests compare returned values only, so no report is
 * run and no workbook is needed.
 */
#include "launcher/logic/last_month_report.h"

#include <gtest/gtest.h>

namespace tarvolin {
namespace {

TEST(LastMonthReportTest, TheMonthBeforeTodaysAndItsArgumentsAndWorkbook) {
  struct Case {
    platform::CivilTime today;
    const wchar_t* arguments;
  };
  // The day must not affect the result: 31 March gives 2025-02, although February has no 31st.
  const Case cases[] = {
      {{2025, 1, 1, 0, 0, 0}, L"--report 2024-12"},  // January: December of the year before
      {{2025, 1, 31, 23, 59, 59}, L"--report 2024-12"},
      {{2025, 3, 31, 12, 0, 0}, L"--report 2025-02"},
      {{2025, 11, 5, 8, 0, 0}, L"--report 2025-10"},
      {{2026, 12, 15, 8, 0, 0}, L"--report 2026-11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.today.month);
    EXPECT_EQ(ReportArguments(MonthBefore(c.today)), c.arguments);
  }
  EXPECT_EQ(MonthBefore({2000, 1, 1, 0, 0, 0}), (ReportMonth{1999, 12}));
  EXPECT_EQ(ReportWorkbookPath(L"C:\\Program Files (x86)\\Pelmora", {2024, 12}),
            L"C:\\Program Files (x86)\\Pelmora\\reports\\2024-12.xls");
  // A one-digit month is padded, so 2 becomes 02 in the file name.
  EXPECT_EQ(ReportWorkbookPath(L"D:\\calls", {2025, 2}), L"D:\\calls\\reports\\2025-02.xls");
}

TEST(LastMonthReportTest, TheOutcomeByExitStatus) {
  // The order matters: status 0 takes the first text, 3 the second, the other statuses tested the
  // third, and no status the fourth. %1 is the workbook path and %2 the status.
  const ReportOutcomeTexts texts = {L"written: %1", L"written: %1, status %2", L"failed (%2): %1",
                                    L"not run: %1"};
  struct Case {
    const char* what;
    // Empty is distinct from 0, which counts as success.
    std::optional<uint32_t> status;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"written", 0, L"written: D:\\calls\\reports\\2024-12.xls"},
      {"written, some files unreadable", 3, L"written: D:\\calls\\reports\\2024-12.xls, status 3"},
      {"not written", 1, L"failed (1): D:\\calls\\reports\\2024-12.xls"},
      {"bad options", 2, L"failed (2): D:\\calls\\reports\\2024-12.xls"},
      {"a crash", 0xC0000005u, L"failed (3221225477): D:\\calls\\reports\\2024-12.xls"},
      {"Pelmora.exe did not run", std::nullopt, L"not run: D:\\calls\\reports\\2024-12.xls"},
  };
  // The status prints as unsigned decimal, so 0xC0000005 gives 3221225477, not a negative number.
  for (const Case& c : cases) {
    EXPECT_EQ(ReportOutcomeText(texts, L"D:\\calls", {2024, 12}, c.status), c.text) << c.what;
  }
  // The path is put in as it is, also where it holds a mark.
  EXPECT_EQ(ReportOutcomeText(texts, L"D:\\100%2", {2024, 12}, 3),
            L"written: D:\\100%2\\reports\\2024-12.xls, status 3");
}

}  // namespace
}  // namespace tarvolin
