// The central store's rows read back from the day files, for records that never went
// through the outbox: a line gives the key (site, device, RID, start, segment) that MakeRow
// gives the same record's outbox entry, so that the store keeps what it has and fills the gap.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "server/forward/store_rows.h"
#include "server/storage/day_file_values.h"
#include "server/storage/record_lines.h"

namespace pelmora::forward {

// A line of a device's day file as the filer wrote it, GBK without its CR LF.
struct DayFileLine {
  // kOldTxt: old/CDR_*.txt, one record line (a segment); kNewTxt: new/CDR_*.txt, one call.
  // The comma-separated file is not read: it shows TYPE and ROUTE as words and has no COUNT.
  Layout layout = Layout::kOldTxt;
  std::string_view device;  // the device folder's name
  std::string_view text;
};

// Whether a line of a day file is part of its header (server/storage/day_file_values.h).
using ::pelmora::IsDayFileHeader;

// The row of `line` for the site `site` (UTF-8), resent at `resent`: the table of its
// layout, the values as the line shows them, the line itself (in UTF-8) as the record,
// outbox number 0 and no gateway ID (a day file shows none). A call of more than one segment
// gets no call_duration: the line shows only its first segment's. False, with the reason in
// `*error`, for a line that no layout of the filer (8-bit or wide) makes.
bool MakeDayFileRow(const DayFileLine& line, std::string_view site, platform::Seconds resent,
                    StoreRow* row, std::string* error);

}  // namespace pelmora::forward
