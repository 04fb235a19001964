// pelmora --report YYYY-MM: what a month's calls cost, by department, extension and call
// type, with the most expensive calls and every call, written as reports/YYYY-MM.xls and as
// CSV files beside it. The month is rated anew on every run, with the tariff as it is then.
//
// Read: the fixed-column day files (new/ and old/) of every device folder of the records
// trees (rec beside the server, and the PATH= tree when Pelmora.ini names one) for the days
// of the month, and the month's workbook rec/xls/YYYYMM.xls (records without MAC). The err
// branch holds incomplete records: they are counted, not rated. A record that stands twice
// (the same line twice, or the 8-bit path's line in both new/ and old/, or a call's first
// segment and its combined line) counts once; copies are told apart by device, RID, TIME-S,
// CDPN and DURATION, within a device's day (where all copies of a record land).
//
// Written: reports/YYYY-MM.xls (sheets 部门, 分机, 通话类型, 最贵通话, then 通话 1, 通话 2,
// ... of at most 65,535 calls each below their captions' row) and reports/YYYY-MM-
// {departments,extensions,call-types,top-calls,calls}.csv (UTF-8 with a byte-order mark, CR
// LF). Each goes to a name of its own first and takes its place only once all are written,
// so a report is never half there. Memory stays the same whatever the month holds: calls go
// to the files as they are read; only the tables (departments, extensions, call types, the
// 100 most expensive calls) and one device's day of copy keys are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/billing/call_rater.h"  // YuanText

namespace pelmora::billing {

// The exit statuses of the command.
inline constexpr int kReportWritten = 0;   // the report was written (lines left out: said)
inline constexpr int kReportFailed = 1;    // a report file could not be written
inline constexpr int kReportBadFiles = 3;  // the report was written, but a file or line of the
                                           // month could not be read (said on the error stream)

// The reports' folder in the server's folder.
inline constexpr wchar_t kReportsFolder[] = L"reports";
// The most expensive calls the report lists.
inline constexpr size_t kTopCalls = 100;

struct MonthReportRequest {
  std::wstring folder;  // the server's folder: Pelmora.ini, tariff.ini, departments.ini, rec
  int year = 0;
  int month = 0;  // 1-12
};

// What the summary line says.
struct MonthReportCounts {
  int64_t calls = 0;          // calls in the report (free ones included), copies left out
  int64_t copies = 0;         // lines left out as copies of a call already counted
  int64_t incomplete = 0;     // records of the err branch: not rated
  int64_t unrated = 0;        // charged calls that no rule of the tariff rates (cost 0)
  int64_t fen = 0;            // the month's cost
  int64_t workbook_rows = 0;  // of `calls`, rows of the month's workbook
  int64_t bad_lines = 0;      // lines no layout reads: left out, said on the error stream
  int64_t bad_files = 0;      // files or folders that could not be read
};

// Progress while the month is read: the device being read (its folder's name), how many of
// how many, and the calls counted so far.
using ReportProgress =
    std::function<void(const std::wstring& device, size_t done, size_t devices, int64_t calls)>;

// Reads and rates the month and writes the report into `request.folder`/reports. Problems
// with the tariff, departments, files and lines are said on `err`; `progress` (may be empty)
// hears of each device. False when the report could not be written (`err` says why); the
// report files of an earlier run then stay as they were.
bool MakeMonthReport(platform::FileSystem& files, const platform::Clock& clock,
                     const MonthReportRequest& request, std::ostream& err,
                     const ReportProgress& progress, MonthReportCounts* counts);

// The command: MakeMonthReport, then the summary line on `out`; progress on `err` when
// `show_progress` (a terminal), rewritten in place. Returns the exit status.
int RunMonthReport(platform::FileSystem& files, const platform::Clock& clock,
                   const MonthReportRequest& request, std::ostream& out, std::ostream& err,
                   bool show_progress);

}  // namespace pelmora::billing
