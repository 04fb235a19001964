// Outbox entries of filed records, and the central store's rows made of them.
#include "server/forward/store_rows.h"

#include "platform/text.h"
#include "server/core/message.h"
#include "server/core/time_text.h"
#include "server/core/utf8.h"
#include "server/monitor/status_text.h"
#include "server/storage/record_lines.h"

namespace pelmora::forward {
namespace {

constexpr char kPlain[] = "plain";
constexpr char kEncrypted[] = "encrypted";

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February count as months 10 and 11 of the year before, so that a leap day is the
  // last day of its counted year.
  year -= month <= 2;
  // An era is 400 years. Taking 399 off a negative year makes the division round down: year -1
  // falls in era -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // The days before the month, counted from March: (153 * 0 + 2) / 5 = 0 for March, 31 for April,
  // 61 for May.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself: era 4, year of era 369, day of year 306, day of era 135080, and 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// Reads a local time as though it were UTC. Taking the true point in time from the result leaves
// the zone's offset: local 08:00 at 00:00 UTC gives 28800 seconds, written +08:00.
int64_t AsIfUtc(const platform::CivilTime& c) {
  return DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) *
             86400 +
         c.hour * 3600 + c.minute * 60 + c.second;
}

// "YYYY-MM-DD HH:MM:SS+HH:MM", written digit by digit: three of them per row.
std::string TimestampText(const platform::CivilTime& c, int64_t offset_seconds) {
  // The sign comes off before the division, so hours and minutes are both positive and the sign is
  // written once: -12600 seconds make 210 minutes, "-03:30".
  const int64_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  std::string text;
  // The text's full length, which ReadHead also demands of a header's first field.
  text.reserve(25);
  AppendNumber(&text, c.year, 4);
  text.push_back('-');
  AppendNumber(&text, c.month, 2);
  text.push_back('-');
  AppendNumber(&text, c.day, 2);
  text.push_back(' ');
  AppendNumber(&text, c.hour, 2);
  text.push_back(':');
  AppendNumber(&text, c.minute, 2);
  text.push_back(':');
  AppendNumber(&text, c.second, 2);
  text.push_back(offset_seconds < 0 ? '-' : '+');
  AppendNumber(&text, static_cast<int>(minutes / 60), 2);
  text.push_back(':');
  AppendNumber(&text, static_cast<int>(minutes % 60), 2);
  return text;
}

// The timestamp of a point in time, in local time with its offset.
std::optional<std::string> InstantText(platform::Seconds t) {
  platform::CivilTime civil;
  if (!platform::ToLocalTime(t, &civil)) return std::nullopt;
  return TimestampText(civil, AsIfUtc(civil) - t);
}

bool AllDigits(std::string_view text) {
  // Without this the loop would accept an empty text, and Seconds would hand it to std::stoll,
  // which throws on it.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks nothing: callers must first make sure that both positions exist and hold digits.
int TwoDigits(std::string_view text, size_t at) {
  return (text[at] - '0') * 10 + text[at + 1] - '0';
}

// A start time "yymmddhhmmss" as the gateway sends it (the day files take the year as 20yy).
std::optional<platform::CivilTime> StartTime(std::string_view text) {
  // Only length and digits are tested here. A month 13 or an hour 25 passes and is turned down
  // later by LocalTimestamp.
  if (text.size() != 12 || !AllDigits(text)) return std::nullopt;
  // "240305143000" becomes 2024-03-05 14:30:00.
  return platform::CivilTime{2000 + TwoDigits(text, 0), TwoDigits(text, 2), TwoDigits(text, 4),
                             TwoDigits(text, 6),        TwoDigits(text, 8), TwoDigits(text, 10)};
}

// A workbook record's TIME "mm-dd hh:mm:ss" in `year`.
std::optional<platform::CivilTime> WorkbookTime(std::string_view text, int year) {
  if (text.size() != 14) return std::nullopt;
  // The offsets of the five digit pairs: in "03-05 14:30:00" they find 03, 05, 14, 30 and 00. The
  // characters between the pairs are not compared.
  for (size_t at : {0, 3, 6, 9, 12}) {
    if (!AllDigits(text.substr(at, 2))) return std::nullopt;
  }
  return platform::CivilTime{year,
                             TwoDigits(text, 0),
                             TwoDigits(text, 3),
                             TwoDigits(text, 6),
                             TwoDigits(text, 9),
                             TwoDigits(text, 12)};
}

// A duration in whole seconds: digits only, at most nine of them.
std::optional<int64_t> Seconds(std::string_view text) {
  // The limit of nine digits also keeps std::stoll below from throwing on a number out of range.
  if (!AllDigits(text) || text.size() > 9) return std::nullopt;
  return std::stoll(std::string(text));
}

// Writes the number anew, so leading zeros go: a duration "0060" is stored as "60".
Cell NumberCell(std::optional<int64_t> value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// Wide text in UTF-8. The store's text holds no zero character and no lone surrogate:
// those become U+FFFD.
std::string Utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto code = static_cast<uint32_t>(text[i]);
    // With a 16-bit wchar_t a character above U+FFFF arrives as two surrogates, which are joined
    // here. With a wider one there are no pairs to join, and a surrogate found is a lone one.
    if constexpr (sizeof(wchar_t) == 2) {
      if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size()) {
        const auto low = static_cast<uint32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          AppendUtf8(&out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
          // Steps over the low half, which would otherwise come round as a lone surrogate and add
          // a U+FFFD.
          ++i;
          continue;
        }
      }
    }
    // A high surrogate without its low half falls through to here as well.
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
    AppendUtf8(&out, code);
  }
  return out;
}

std::string Utf8(std::string_view gbk) {
  // Nearly every value is ASCII, which GBK and UTF-8 write alike.
  bool ascii = true;
  // `c > 0` also sends a text with a zero byte down the wide path, where that byte becomes U+FFFD.
  // The cast catches bytes from 0x80 up where char is unsigned.
  for (const char c : gbk) ascii = ascii && c > 0 && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(gbk);
  return Utf8(platform::GbkToWide(gbk));
}

// The call-type word as filed, from the name the entry carries.
std::string CallTypeWordOf(std::string_view name) {
  // The entry carries the type's name, the column its word. An empty or unknown name gives empty
  // text, not NULL.
  for (CallType type : {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                        CallType::kInternational, CallType::kSpecial}) {
    if (CallTypeName(type) == name) return Utf8(CallTypeWord(type));
  }
  return std::string();
}

// The values a row takes from a record, in GBK (the 8-bit path) or wide text.
struct RecordValues {
  std::string device, rid, segment;
  std::string time_s, time, duration, count, account, cpn, cdpn, trunk, type, route;
  // Optional, unlike the other texts: a record without an ID gets NULL in its column, while other
  // missing values are stored as empty text.
  std::optional<std::string> id;
  std::vector<std::string> more_durations;  // DURATION1 .. DURATION4 of a combined record
};

// Cuts at the first dash only: "12-3-4" gives "3-4".
std::string SegmentOf(std::string_view rid) {
  const size_t dash = rid.find('-');
  return dash == std::string_view::npos ? std::string() : std::string(rid.substr(dash + 1));
}

// The plain channel's reading: the fields by substring search, control bytes blanked, as
// the 8-bit path files them.
RecordValues PlainValues(std::string_view record) {
  RecordFieldsA fields = ExtractRecordFields(record);
  for (std::string& value : fields.values) {
    for (char& c : value) {
      // The cast matters for GBK: where char is signed, its bytes from 0x80 up are negative and
      // would be blanked too. The row's record column is made from the raw record, so control
      // bytes stay there.
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
  }
  RecordValues v;
  v.device = DeviceNameA(fields[kFieldMac]);
  v.rid = Utf8(PadRidA(fields[kFieldRid]));
  // Taken from the RID as received, not from the padded one.
  v.segment = Utf8(SegmentOf(fields[kFieldRid]));
  v.time_s = fields[kFieldTimeS];
  v.duration = fields[kFieldDuration];
  // With `more_durations` left empty as well, a combined row of this channel has the segment count
  // 1 and a call_duration equal to its duration.
  v.count.push_back('1');  // a plain record is a call of one segment
  v.account = Utf8(fields[kFieldAccount]);
  v.cpn = Utf8(fields[kFieldCpn]);
  v.cdpn = Utf8(fields[kFieldCdpn]);
  v.trunk = Utf8(fields[kFieldTrunkn]);
  v.type = Utf8(fields[kFieldType]);
  v.route = Utf8(fields[kFieldRoute]);
  if (!fields[kFieldId].empty()) v.id = Utf8(fields[kFieldId]);
  return v;
}

// The encrypted channel's reading: the decoded fields.
RecordValues EncryptedValues(std::string_view record, RecordKind kind) {
  FieldMap map;
  DecodeMessage(platform::GbkToWide(record), &map);
  RecordValues v;
  const std::wstring& mac = map.Get(L"MAC");
  const std::wstring& rid = map.Get(L"RID");
  // A workbook record keeps its RID unpadded and has no device name; its device column gets empty
  // text, not NULL.
  if (kind == RecordKind::kWorkbookRecord) {
    v.rid = Utf8(rid);
  } else {
    v.device = Utf8(DeviceName(mac));
    v.rid = Utf8(PadRid(rid));
  }
  v.segment = Utf8(SegmentOf(Utf8(rid)));
  v.time_s = Utf8(map.Get(L"TIME-S"));
  v.time = Utf8(map.Get(L"TIME"));
  v.duration = Utf8(map.Get(L"DURATION"));
  v.count = Utf8(map.Get(L"COUNT"));
  v.account = Utf8(map.Get(L"ACCOUNT"));
  v.cpn = Utf8(map.Get(L"CPN"));
  v.cdpn = Utf8(map.Get(L"CDPN"));
  v.trunk = Utf8(map.Get(L"TRUNKN"));
  v.type = Utf8(map.Get(L"TYPE"));
  v.route = Utf8(map.Get(L"ROUTE"));
  if (map.Has(L"ID")) v.id = Utf8(map.Get(L"ID"));
  // The order does not matter, as MakeRow only adds these up and passes over a text that is no
  // number.
  for (const wchar_t* key : {L"DURATION1", L"DURATION2", L"DURATION3", L"DURATION4"}) {
    v.more_durations.push_back(Utf8(map.Get(std::wstring_view(key))));
  }
  return v;
}

// The header's facts.
struct EntryHead {
  std::string received, call_type;
  RecordChannel channel = RecordChannel::kPlain;
  int year = 0;
  // A view into the entry's text, which must outlive this head; the strings above are copies.
  std::string_view record;
};

bool ReadHead(std::string_view text, EntryHead* head) {
  // The first line feed ends the header, so the record after it may hold line feeds of its own.
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  const std::string_view line = text.substr(0, end);
  const size_t tab1 = line.find('\t');
  // A missing first tab is carried over as npos, so the one test below covers both tabs.
  const size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return false;
  head->received = line.substr(0, tab1);
  head->call_type = line.substr(tab1 + 1, tab2 - tab1 - 1);
  // Everything after the second tab: a third tab would become part of the channel's name, match
  // neither word and have the entry refused.
  const std::string_view channel = line.substr(tab2 + 1);
  if (channel == kPlain) {
    head->channel = RecordChannel::kPlain;
  } else if (channel == kEncrypted) {
    head->channel = RecordChannel::kEncrypted;
  } else {
    return false;
  }
  // "YYYY-MM-DD HH:MM:SS+HH:MM"
  if (head->received.size() != 25 || !AllDigits(std::string_view(head->received).substr(0, 4))) {
    return false;
  }
  // Needed for workbook records, whose TIME has no year.
  head->year = std::stoi(head->received.substr(0, 4));
  head->record = text.substr(end + 1);
  return true;
}

}  // namespace

std::string Utf8Text(std::wstring_view text) { return Utf8(text); }

std::optional<std::string> LocalTimestamp(const platform::CivilTime& civil) {
  platform::Seconds t = 0;
  if (!platform::FromLocalTime(civil, &t)) return std::nullopt;
  // A time that rolled over (month 13, 25:00) or that a daylight-saving change skipped
  // comes back as another one.
  platform::CivilTime back;
  if (!platform::ToLocalTime(t, &back)) return std::nullopt;
  if (back.year != civil.year || back.month != civil.month || back.day != civil.day ||
      back.hour != civil.hour || back.minute != civil.minute || back.second != civil.second) {
    return std::nullopt;
  }
  // The offset is the one in force at that time, not today's, so a summer and a winter call can
  // carry different ones.
  return TimestampText(back, AsIfUtc(back) - t);
}

std::string InstantTimestamp(platform::Seconds t) {
  return InstantText(t).value_or("1970-01-01 00:00:00+00:00");
}

// Repeats the steps by which MakeRow fills the same three columns; a change to one must be made in
// the other, or the two give different values for one record.
CallTimes CallTimesOf(std::string_view time_s, std::string_view duration) {
  const std::optional<platform::CivilTime> start = StartTime(time_s);
  const std::optional<int64_t> seconds = Seconds(duration);
  CallTimes times;
  times.started = start ? LocalTimestamp(*start) : std::nullopt;
  platform::Seconds start_seconds = 0;
  // The end needs both a valid start and a duration. The seconds are added to the point in time,
  // not to the calendar fields, so 23:59:30 plus 60 gives 00:00:30 of the next day.
  if (times.started && seconds && platform::FromLocalTime(*start, &start_seconds)) {
    times.ended = InstantText(start_seconds + *seconds);
  }
  times.duration = NumberCell(seconds);
  return times;
}

Cell SecondsCell(std::string_view text) { return NumberCell(Seconds(text)); }

std::string SegmentOfRid(std::string_view rid) { return SegmentOf(rid); }

std::string ReceivedText(platform::Seconds received) {
  // The fallback has the full 25 characters too, so an entry written with it still passes
  // ReadHead.
  return InstantText(received).value_or("1970-01-01 00:00:00+00:00");
}

// ReadHead is the reader of this layout, so `received` and the type's name must hold no tab or
// line feed. The record needs no escaping, being whatever follows the first line feed.
void MakeEntryText(std::string_view received, CallType type, RecordChannel channel,
                   std::string_view record, std::string* text) {
  // Replaces the old content, so one string can serve a whole batch.
  text->assign(received);
  text->push_back('\t');
  text->append(CallTypeName(type));
  text->push_back('\t');
  text->append(channel == RecordChannel::kPlain ? kPlain : kEncrypted);
  text->push_back('\n');
  text->append(record);
}

std::string EntryText(platform::Seconds received, CallType type, RecordChannel channel,
                      std::string_view record) {
  std::string text;
  MakeEntryText(ReceivedText(received), type, channel, record, &text);
  return text;
}

// The tables are built once and live until the program ends, so the reference may be kept. Their
// column order is a contract: MakeRow adds cells by position, and ColumnsOfVersion cuts the cost
// columns off the end. A new column must go to the same place in both the list and MakeRow.
const StoreTable& TableOf(RecordKind kind) {
  static const StoreTable kSegments{
      "pelmora.segments",
      "segments_record_key",
      {"site",        "device",     "rid",        "segment",   "started_at",
       "ended_at",    "duration",   "account",    "cpn",       "cdpn",
       "trunk",       "type_code",  "route_code", "call_type", "gateway_id",
       "received_at", "outbox_seq", "record",     "cost_fen",  "tariff_version"}};
  // Differs from the segments' table by segment_count and call_duration, which follow duration.
  static const StoreTable kCombined{
      "pelmora.combined_calls",
      "combined_calls_record_key",
      {"site",       "device",        "rid",           "segment",       "started_at", "ended_at",
       "duration",   "segment_count", "call_duration", "account",       "cpn",        "cdpn",
       "trunk",      "type_code",     "route_code",    "call_type",     "gateway_id", "received_at",
       "outbox_seq", "record",        "cost_fen",      "tariff_version"}};
  // This table has no call_type column, so CellOf gives null for it on a workbook's row.
  static const StoreTable kWorkbook{
      "pelmora.workbook_records",
      "workbook_records_record_key",
      {"site", "device", "rid", "segment", "started_at", "ended_at", "duration", "account", "cpn",
       "cdpn", "trunk", "type_code", "route_code", "gateway_id", "received_at", "outbox_seq",
       "record", "cost_fen", "tariff_version"}};
  switch (kind) {
    case RecordKind::kCombinedCall:
      return kCombined;
    case RecordKind::kWorkbookRecord:
      return kWorkbook;
    case RecordKind::kSegmentLine:
      break;
  }
  // A value outside the enum would land here too, which is why MakeRow turns unknown kinds away
  // before it asks for a table.
  return kSegments;
}

bool MakeRow(const OutboxEntry& entry, std::string_view site, StoreRow* row, std::string* error) {
  if (entry.kind != RecordKind::kSegmentLine && entry.kind != RecordKind::kCombinedCall &&
      entry.kind != RecordKind::kWorkbookRecord) {
    *error = "unknown kind " + std::to_string(static_cast<int>(entry.kind));
    return false;
  }
  EntryHead head;
  if (!ReadHead(entry.text, &head)) {
    *error = "no header line";
    return false;
  }
  const RecordValues v = head.channel == RecordChannel::kPlain
                             ? PlainValues(head.record)
                             : EncryptedValues(head.record, entry.kind);
  // A workbook record tells its time in another field and without the year, which comes from the
  // header's received time.
  const std::optional<platform::CivilTime> start = entry.kind == RecordKind::kWorkbookRecord
                                                       ? WorkbookTime(v.time, head.year)
                                                       : StartTime(v.time_s);
  const std::optional<int64_t> duration = Seconds(v.duration);
  // A start that LocalTimestamp refuses leaves started_at NULL, and then ended_at as well.
  Cell started = start ? LocalTimestamp(*start) : std::nullopt;
  Cell ended;
  platform::Seconds start_seconds = 0;
  if (started && duration && platform::FromLocalTime(*start, &start_seconds)) {
    ended = InstantText(start_seconds + *duration);
  }
  row->kind = entry.kind;
  std::vector<Cell>& c = row->cells;
  // The caller may pass a row that was used before; its old cells must not stay in front of the
  // new ones.
  c.clear();
  // These seven are the first columns of all three tables, in order.
  c.insert(c.end(),
           {std::string(site), v.device, v.rid, v.segment, started, ended, NumberCell(duration)});
  if (entry.kind == RecordKind::kCombinedCall) {
    // Starts from the first segment's duration. If that is no number, call_duration stays NULL
    // whatever the others say.
    std::optional<int64_t> whole = duration;
    for (const std::string& more : v.more_durations) {
      // Durations "60", "30" and "" add up to 90, the empty one counting as nothing. Five numbers
      // of nine digits stay below 5000000000, so the sum cannot overflow before the limit is
      // tested.
      if (const auto seconds = Seconds(more); seconds && whole) *whole += *seconds;
    }
    // A whole call longer than the column's integer holds (68 years) is no duration.
    if (whole && *whole > 2147483647) whole.reset();
    c.push_back(NumberCell(Seconds(v.count)));
    c.push_back(NumberCell(whole));
  }
  c.insert(c.end(), {v.account, v.cpn, v.cdpn, v.trunk, v.type, v.route});
  // A workbook's table lacks this column; a cell pushed for it would shift all later values by
  // one.
  if (entry.kind != RecordKind::kWorkbookRecord) c.push_back(CallTypeWordOf(head.call_type));
  // The ID may be NULL here. The record goes in whole, turned from GBK into UTF-8.
  c.insert(c.end(), {v.id, head.received, std::to_string(entry.sequence), Utf8(head.record)});
  // Adds the last two cells as NULL. AddCost finds them by name through CellOf, which gives null
  // for a cell that is not there, and would then leave the row without cost and version.
  c.resize(TableOf(entry.kind).columns.size());  // the cost: not rated yet
  return true;
}

const Cell* CellOf(const StoreRow& row, std::string_view column) {
  const std::vector<const char*>& columns = TableOf(row.kind).columns;
  // The second bound covers a row with fewer cells than its table has columns: a column past its
  // end gives null. The pointer returned points into the row's cells and is good only until they
  // are resized or refilled.
  for (size_t c = 0; c < columns.size() && c < row.cells.size(); ++c) {
    if (column == columns[c]) return &row.cells[c];
  }
  return nullptr;
}

Cell* CellOf(StoreRow& row, std::string_view column) {
  // The cast to const picks the other overload; without it this one would call itself without end.
  // Casting const away again is sound because the caller's row is not const.
  return const_cast<Cell*>(CellOf(static_cast<const StoreRow&>(row), column));
}

size_t ColumnsOfVersion(const StoreTable& table, int version) {
  // For the segments' table, version 1 gives 20 - 2 = 18 columns and version 2 all 20. This holds
  // only while the cost columns stay last in every table.
  return version >= kCostsSchemaVersion ? table.columns.size()
                                        : table.columns.size() - kCostColumns;
}

}  // namespace pelmora::forward
