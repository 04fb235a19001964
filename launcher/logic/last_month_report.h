// The tray menu's "生成上月报表": the server's month report (Pelmora.exe --report YYYY-MM) for
// the calendar month before today's, and the text that tells the operator how it went.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace tarvolin {

// The exit statuses of Pelmora.exe --report: written; not written; written, but some day
// file, line or workbook of the month could not be read.
inline constexpr uint32_t kReportWritten = 0;
inline constexpr uint32_t kReportFailed = 1;
inline constexpr uint32_t kReportBadFiles = 3;

struct ReportMonth {
  int year = 0;
  int month = 0;  // 1-12
  bool operator==(const ReportMonth&) const = default;
};

// The calendar month before the one of `today` (January: December of the year before).
ReportMonth MonthBefore(const platform::CivilTime& today);

// "--report YYYY-MM": the server's arguments for the month's report.
std::wstring ReportArguments(const ReportMonth& month);

// The workbook the report writes: "reports\YYYY-MM.xls" in the server's folder.
std::wstring ReportWorkbookPath(const std::wstring& exe_folder, const ReportMonth& month);

// The outcome's texts, from the resources: "%1" in each stands for the workbook's path,
// "%2" for the exit status.
struct ReportOutcomeTexts {
  std::wstring written;      // exit status 0
  std::wstring bad_files;    // 3: written, but not every file of the month could be read
  std::wstring failed;       // any other status
  std::wstring not_started;  // Pelmora.exe could not be started or waited for
};

// The text for a report of `month` whose run ended with `status` (none: it did not run).
// The values are put in once, left to right: a mark in a value is not looked at again.
std::wstring ReportOutcomeText(const ReportOutcomeTexts& texts, const std::wstring& exe_folder,
                               const ReportMonth& month, std::optional<uint32_t> status);

}  // namespace tarvolin
