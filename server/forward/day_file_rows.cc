// Day-file lines read back into the central store's rows. A fixed-column line is read with
// the columns of the layout that wrote it (the 8-bit path's or the wide path's) and taken
// only when writing its values back gives the very same line.
#include "server/forward/day_file_rows.h"

#include <array>
#include <map>
#include <span>

#include "platform/text.h"
#include "server/storage/call_type.h"

namespace pelmora::forward {
namespace {

// The values a day-file line shows.
enum Value {
  kRid,
  kAccount,
  kCpn,
  kCount,
  kCdpn,
  kCallType,
  kType,
  kRoute,
  kTimeS,
  kTimeE,
  kDuration,
  kTrunk,
  kValueCount
};

// A column of a fixed-column layout: its width (characters of the wide text or bytes of
// the GBK text, as the variant counts) and the text that follows it ("" for the last).
struct Column {
  Value value;
  size_t width;
  std::string_view after;
};

// Which call-type words a variant writes with its widths: the wide new layout narrows the
// column for four-character words, to keep the byte columns.
enum class WordWidth { kAny, kShort, kLong };

struct Variant {
  bool wide;  // widths count characters of the wide text; else bytes
  WordWidth words;
  bool count_is_one;  // the 8-bit path writes COUNT as "1"
  std::span<const Column> columns;
};

// record_lines.cc's formats, column by column.
constexpr Column kNewTxtA[] = {{kRid, 17, " "},   {kAccount, 15, " "}, {kCpn, 24, " "},
                               {kCount, 2, " "},  {kCdpn, 24, " "},    {kCallType, 16, "   "},
                               {kType, 4, " "},   {kRoute, 4, " "},    {kTimeS, 12, " "},
                               {kTimeE, 12, " "}, {kDuration, 5, " "}, {kTrunk, 32, " "}};
constexpr Column kNewTxtShortWord[] = {{kRid, 19, " "},   {kAccount, 15, " "}, {kCpn, 24, " "},
                                       {kCount, 2, " "},  {kCdpn, 24, " "},    {kCallType, 16, " "},
                                       {kType, 4, " "},   {kRoute, 4, " "},    {kTimeS, 12, " "},
                                       {kTimeE, 12, " "}, {kDuration, 5, " "}, {kTrunk, 32, " "}};
constexpr Column kNewTxtLongWord[] = {{kRid, 19, " "},   {kAccount, 15, " "}, {kCpn, 24, " "},
                                      {kCount, 2, " "},  {kCdpn, 24, " "},    {kCallType, 14, " "},
                                      {kType, 4, " "},   {kRoute, 4, " "},    {kTimeS, 12, " "},
                                      {kTimeE, 12, " "}, {kDuration, 5, " "}, {kTrunk, 32, " "}};
constexpr Column kOldTxtA[] = {{kRid, 19, " "},        {kCpn, 24, " "},     {kCdpn, 24, " "},
                               {kCallType, 16, "   "}, {kType, 2, " "},     {kTimeS, 12, " "},
                               {kTimeE, 12, " "},      {kDuration, 5, " "}, {kRoute, 2, " "},
                               {kTrunk, 32, " "},      {kAccount, 15, ""}};
constexpr Column kOldTxt[] = {{kRid, 19, " "},      {kCpn, 24, " "},     {kCdpn, 24, " "},
                              {kCallType, 12, " "}, {kType, 2, " "},     {kTimeS, 16, " "},
                              {kTimeE, 12, " "},    {kDuration, 5, " "}, {kRoute, 2, " "},
                              {kTrunk, 32, " "},    {kAccount, 15, ""}};

// The 8-bit variant first: where both could have written a line, they agree on its values.
constexpr Variant kNewTxtVariants[] = {{false, WordWidth::kAny, true, kNewTxtA},
                                       {true, WordWidth::kShort, false, kNewTxtShortWord},
                                       {true, WordWidth::kLong, false, kNewTxtLongWord}};
constexpr Variant kOldTxtVariants[] = {{false, WordWidth::kAny, false, kOldTxtA},
                                       {true, WordWidth::kAny, false, kOldTxt}};

constexpr char kRefused[] = "not a line of the day file's layout";

template <class Char>
using Values = std::array<std::basic_string<Char>, kValueCount>;

// Reads the columns of `text`: a column ends at the first blank at or after its width (a
// longer value pushes the rest on, as the formats do), without the blanks that pad it. A
// value never begins with a blank: that is how a line of another variant is told apart,
// whose blanks fall elsewhere. True when writing the values back gives `text` again.
template <class Char>
bool ReadColumns(std::basic_string_view<Char> text, std::span<const Column> columns,
                 Values<Char>* values) {
  constexpr Char kBlank = static_cast<Char>(' ');
  std::basic_string<Char> again;
  size_t at = 0;
  for (const Column& column : columns) {
    size_t end = text.size();
    if (!column.after.empty()) {
      if (at + column.width > text.size()) return false;
      end = text.find(kBlank, at + column.width);
      if (end == std::basic_string_view<Char>::npos) return false;
    }
    std::basic_string_view<Char> value = text.substr(at, end - at);
    while (!value.empty() && value.back() == kBlank) value.remove_suffix(1);
    if (!value.empty() && value.front() == kBlank) return false;
    (*values)[column.value].assign(value);
    again.append(value);
    if (value.size() < column.width) again.append(column.width - value.size(), kBlank);
    for (char c : column.after) again.push_back(static_cast<Char>(c));
    at = end + column.after.size();
    if (at > text.size()) return false;
  }
  return again == text;
}

// Whether `word` is a call-type word the filer writes (or none), in the variant's widths.
bool KnownWord(std::wstring_view word, WordWidth width) {
  if (width == WordWidth::kShort && word.size() > 2) return false;
  if (width == WordWidth::kLong && word.size() <= 2) return false;
  if (word.empty()) return true;
  for (CallType type : {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                        CallType::kInternational, CallType::kSpecial}) {
    if (CallTypeWord(type) == word) return true;
  }
  return false;
}

// The line's values in UTF-8, by the first variant that reads it.
bool ReadLine(std::string_view line, std::span<const Variant> variants,
              std::array<std::string, kValueCount>* utf8) {
  const std::wstring wide_line = platform::GbkToWide(line);
  for (const Variant& variant : variants) {
    std::array<std::wstring, kValueCount> wide;
    if (variant.wide) {
      if (!ReadColumns<wchar_t>(wide_line, variant.columns, &wide)) continue;
    } else {
      Values<char> bytes;
      if (!ReadColumns<char>(line, variant.columns, &bytes)) continue;
      for (size_t i = 0; i < kValueCount; ++i) wide[i] = platform::GbkToWide(bytes[i]);
    }
    if (!KnownWord(wide[kCallType], variant.words)) continue;
    if (variant.count_is_one && wide[kCount] != L"1") continue;
    if (wide[kRid].empty()) continue;
    for (size_t i = 0; i < kValueCount; ++i) (*utf8)[i] = Utf8Text(wide[i]);
    return true;
  }
  return false;
}

}  // namespace

bool IsDayFileHeader(Layout layout, size_t index, std::string_view text) {
  // "#VERSION&DEVICE", and in the new fixed-column file the captions' line after it.
  if (index == 0) return text.starts_with('#');
  return index == 1 && layout == Layout::kNewTxt && text.starts_with(' ');
}

bool MakeDayFileRow(const DayFileLine& line, std::string_view site, platform::Seconds resent,
                    StoreRow* row, std::string* error) {
  const bool call = line.layout == Layout::kNewTxt;
  if (!call && line.layout != Layout::kOldTxt) {
    *error = "only the fixed-column day files are read";
    return false;
  }
  std::array<std::string, kValueCount> v;
  if (!ReadLine(line.text, call ? std::span<const Variant>(kNewTxtVariants) : kOldTxtVariants,
                &v)) {
    *error = kRefused;
    return false;
  }
  const CallTimes times = CallTimesOf(v[kTimeS], v[kDuration]);
  std::map<std::string_view, Cell> cells = {
      {"site", std::string(site)},
      {"device", std::string(line.device)},
      {"rid", v[kRid]},
      {"segment", SegmentOfRid(v[kRid])},
      {"started_at", times.started},
      {"ended_at", times.ended},
      {"duration", times.duration},
      {"account", v[kAccount]},
      {"cpn", v[kCpn]},
      {"cdpn", v[kCdpn]},
      {"trunk", v[kTrunk]},
      {"type_code", v[kType]},
      {"route_code", v[kRoute]},
      {"call_type", v[kCallType]},
      {"gateway_id", std::nullopt},
      {"received_at", InstantTimestamp(resent)},
      {"outbox_seq", "0"},
      {"record", Utf8Text(platform::GbkToWide(line.text))},
  };
  if (call) {
    cells["segment_count"] = SecondsCell(v[kCount]);
    // The later segments' durations are not in the line: the whole call's is known only
    // for a call of one segment.
    cells["call_duration"] = v[kCount] == "1" ? times.duration : std::nullopt;
  }
  row->kind = call ? RecordKind::kCombinedCall : RecordKind::kSegmentLine;
  row->cells.clear();
  for (const char* column : TableOf(row->kind).columns) row->cells.push_back(cells[column]);
  return true;
}

}  // namespace pelmora::forward
