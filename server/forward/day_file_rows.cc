// Day-file lines read back into the central store's rows, with the values storage reads from
// a line (server/storage/day_file_values.h).
#include "server/forward/day_file_rows.h"

#include <array>
#include <map>

#include "platform/text.h"

namespace pelmora::forward {
namespace {

constexpr char kRefused[] = "not a line of the day file's layout";

}  // namespace

bool MakeDayFileRow(const DayFileLine& line, std::string_view site, platform::Seconds resent,
                    StoreRow* row, std::string* error) {
  const bool call = line.layout == Layout::kNewTxt;
  if (!call && line.layout != Layout::kOldTxt) {
    *error = "only the fixed-column day files are read";
    return false;
  }
  DayFileValues values;
  if (!values.Read(line.layout, line.text)) {
    *error = kRefused;
    return false;
  }
  std::array<std::string, kDayFileValueCount> utf8;
  for (size_t i = 0; i < kDayFileValueCount; ++i) {
    utf8[i] = Utf8Text(values[static_cast<DayFileValue>(i)]);
  }
  auto v = [&utf8](DayFileValue value) -> const std::string& {
    return utf8[static_cast<size_t>(value)];
  };
  using enum DayFileValue;
  const CallTimes times = CallTimesOf(v(kTimeS), v(kDuration));
  std::map<std::string_view, Cell> cells = {
      {"site", std::string(site)},
      {"device", std::string(line.device)},
      {"rid", v(kRid)},
      {"segment", SegmentOfRid(v(kRid))},
      {"started_at", times.started},
      {"ended_at", times.ended},
      {"duration", times.duration},
      {"account", v(kAccount)},
      {"cpn", v(kCpn)},
      {"cdpn", v(kCdpn)},
      {"trunk", v(kTrunk)},
      {"type_code", v(kType)},
      {"route_code", v(kRoute)},
      {"call_type", v(kCallType)},
      {"gateway_id", std::nullopt},
      {"received_at", InstantTimestamp(resent)},
      {"outbox_seq", "0"},
      {"record", Utf8Text(platform::GbkToWide(line.text))},
  };
  if (call) {
    cells["segment_count"] = SecondsCell(v(kCount));
    // The later segments' durations are not in the line: the whole call's is known only
    // for a call of one segment.
    cells["call_duration"] = v(kCount) == "1" ? times.duration : std::nullopt;
  }
  row->kind = call ? RecordKind::kCombinedCall : RecordKind::kSegmentLine;
  row->cells.clear();
  for (const char* column : TableOf(row->kind).columns) row->cells.push_back(cells[column]);
  return true;
}

}  // namespace pelmora::forward
