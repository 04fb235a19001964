// The month's calls as the records trees and the month's workbook hold them, each once, for
// the month's report (month_report.h says what is read and what counts as a copy).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/billing/month_report.h"

namespace pelmora::billing {

// The device column of a call from the month's workbook, which names no device.
inline constexpr wchar_t kWorkbookDevice[] = L"工作簿";

// A call as read: the values of its line (or workbook row), wide. `word` is the call-type
// word the line shows (empty for a workbook row, which has none).
struct MonthCall {
  std::wstring device;
  std::wstring rid, account, cpn, cdpn, word, type_code, route, trunk;
  platform::CivilTime start;  // local start time
  int64_t seconds = 0;
  bool from_workbook = false;
};

// Where the month is read: the server's folder (rec, and the root no link below it is
// followed) and the PATH= tree (empty: none).
struct MonthTrees {
  std::wstring server_folder;
  std::wstring cdr_path;
};

// Reads the month of `trees`: calls `call` for each call once, device by device (in the
// order of their names, then the workbook's rows), day by day. Counts copies, err-branch
// records, unreadable lines and files in `*counts`; says each unreadable file and line on
// `err`. `progress` (may be empty) hears of each device before it is read.
void ReadMonth(platform::FileSystem& files, const MonthTrees& trees, int year, int month,
               std::ostream& err, const ReportProgress& progress,
               const std::function<void(const MonthCall&)>& call, MonthReportCounts* counts);

}  // namespace pelmora::billing
