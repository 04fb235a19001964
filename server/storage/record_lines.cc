// Line layouts of the day files. The wide variant counts widths in characters before the
// conversion to GBK, the 8-bit variant in bytes; the new fixed-column line keeps the same
// byte columns in both by narrowing the wide call-type column for four-character words.
#include "server/storage/record_lines.h"

#include <array>

#include "platform/text.h"
#include "server/core/control_codes.h"
#include "server/core/format_text.h"
#include "server/core/settings.h"
#include "server/core/time_text.h"

namespace pelmora {
namespace {

// A padded RID has at least 19 characters, so it fills more than the %-17s column of the 8-bit new
// formats and ends where the wide %-19s column does.
constexpr size_t kRidWidth = 19;
// Six pairs of hex digits and five separators make the 17 characters of a MAC address.
constexpr size_t kDeviceNameLength = 17;

constexpr wchar_t kHeaderStart[] = L"#%s&%s\r\n";
constexpr wchar_t kNewTxtHeader[] =
    L"#%s&%s\r\n %-17s %-17s %-20s %-2s %-22s %-19s %-4s %-4s %-12s %-10s %-5s %-32s \r\n";
// Has no CR LF after the captions: the filers append it to the wide csv header. kCsvHeaderA ends
// with its own.
constexpr wchar_t kCsvHeader[] =
    L"#%s&%s\r\n %-17s,%-17s,%-20s,%-22s,%-19s,%-4s,%-4s,%-12s,%-10s,%-5s,%-32s";
constexpr char kCsvHeaderA[] =
    "#%s&%s\r\n %-17s,%-17s,%-20s,%-22s,%-19s,%-4s,%-4s,%-12s,%-10s,%-5s,%-32s \r\n";

// The call-type width counts characters, and each Chinese character becomes two bytes in GBK. Here
// a two-character word gets 14 blanks, 4 + 14 = 18 bytes; in the long format a four-character word
// gets 10 blanks, 8 + 10 = 18 bytes. With the blank that follows, the next column starts 19 bytes
// on, as with the 16 bytes and three blanks of kNewTxtA. A change to one of the three widths needs
// the others changed too.
constexpr wchar_t kNewTxtShortWord[] =
    L"%-19s %-15s %-24s %-2s %-24s %-16s %-4s %-4s %-12s %-12s %-5s %-32s ";
constexpr wchar_t kNewTxtLongWord[] =
    L"%-19s %-15s %-24s %-2s %-24s %-14s %-4s %-4s %-12s %-12s %-5s %-32s ";
// One call-type width serves every word here, so the byte position of later columns depends on the
// word: two characters fill 14 bytes in GBK, four fill 16.
constexpr wchar_t kOldTxt[] = L"%-19s %-24s %-24s %-12s %-2s %-16s %-12s %-5s %-2s %-32s %-15s";
constexpr wchar_t kCsv[] = L"%-19s,%-15s,%-24s,%-24s,%-16s,%-4s,%-4s,%-12s,%-12s,%-5s,%-32s";
// The Count column is the fixed text "1" and two blanks, the same three positions as the wide %-2s
// and its blank. NewTxtLineA therefore passes eleven values for twelve columns.
constexpr char kNewTxtA[] = "%-17s %-15s %-24s 1  %-24s %-16s   %-4s %-4s %-12s %-12s %-5s %-32s ";
constexpr char kOldTxtA[] = "%-19s %-24s %-24s %-16s   %-2s %-12s %-12s %-5s %-2s %-32s %-15s";
constexpr char kCsvA[] = "%-17s,%-15s,%-24s,%-24s,%-16s,%-4s,%-4s,%-12s,%-12s,%-5s,%-32s ";
constexpr wchar_t kDayFileStem[] = L"CDR_20%.2s_%.2s_%.2s";
constexpr wchar_t kDayFileStemA[] = L"CDR_20%02d_%02d_%02d";
constexpr wchar_t kEndTime[] = L"%02d%02d%02d%02d%02d%02d";

struct Word {
  std::wstring_view code;
  std::wstring_view word;
};
// The position of an entry is also its index in the GBK array made from the table, so the two
// variants stay in step when entries are added.
constexpr Word kDirections[] = {
    {L"IN", L"呼入"}, {L"OU", L"呼出"}, {L"FI", L"呼叫转移入"}, {L"FW", L"呼叫转移出"}};
constexpr std::wstring_view kOtherDirection = L"内部通话";
constexpr Word kRoutes[] = {{L"IP", L"IP中继"}, {L"XO", L"模拟中继"}, {L"IC", L"内部"}};
constexpr std::wstring_view kOtherRoute = L"总机";

// HeaderText passes these by index, so their order must match both the columns of kNewTxtHeader
// and the values in NewTxtLine.
constexpr std::wstring_view kNewTxtCaptions[] = {L"Call-ID", L"Account",  L"CPN",      L"Count",
                                                 L"CDPN",    L"Teletype", L"Type",     L"Route",
                                                 L"Time-S",  L"Time-E",   L"Duration", L"Trunk-N"};
// One caption fewer than the new .txt layout, as the csv has no Count column. kStartTimeCaption is
// a position in this list and must move with its caption.
constexpr std::wstring_view kCsvCaptions[] = {L"编号",     L"账号",     L"主叫",     L"被叫",
                                              L"话务类型", L"通话类型", L"路由规则", L"起始时间",
                                              L"结束时间", L"通话时长", L"中继号"};
// The 8-bit csv header has always said "开始时间" where the wide one says "起始时间".
constexpr size_t kStartTimeCaption = 7;
constexpr std::wstring_view kStartTimeCaptionA = L"开始时间";

// The word for `code` in a table of codes, compared exactly; `other` when none matches.
// Index N stands for `other`.
template <class Char, size_t N>
size_t LookUp(std::basic_string_view<Char> code, const Word (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    std::wstring_view entry = table[i].code;
    if (code.size() != entry.size()) continue;
    // The lengths are equal at this point, so a full run of equal characters means equal codes. A
    // byte of 0x80 or above in 8-bit input matches no entry, because the codes are plain ASCII
    // whichever sign char has.
    size_t same = 0;
    while (same < code.size() && static_cast<wchar_t>(code[same]) == entry[same]) ++same;
    if (same == code.size()) return i;
  }
  return N;
}

template <size_t N>
std::wstring_view WordAt(const Word (&table)[N], size_t index, std::wstring_view other) {
  return index < N ? table[index].word : other;
}

// The same words in GBK, made once.
template <size_t N>
std::array<std::string, N + 1> GbkWords(const Word (&table)[N], std::wstring_view other) {
  std::array<std::string, N + 1> words;
  // The loop runs up to and including N: WordAt gives `other` for that index, so the last slot
  // holds the fallback and a result of LookUp can index the array without a check.
  for (size_t i = 0; i <= N; ++i) words[i] = platform::WideToGbk(WordAt(table, i, other));
  return words;
}

template <class Char>
std::basic_string<Char> Pad(std::basic_string_view<Char> rid) {
  std::basic_string<Char> padded;
  // The test keeps the unsigned subtraction from wrapping round for a RID longer than 19. "12345"
  // gets 14 zeros in front, and an empty RID becomes 19 zeros.
  if (rid.size() < kRidWidth) padded.assign(kRidWidth - rid.size(), static_cast<Char>('0'));
  padded.append(rid);
  return padded;
}

// Cuts first, then replaces one for one, so the length holds: "00:1A:2B:3C:4D:5E" becomes
// "00-1A-2B-3C-4D-5E". Letter case is kept and an empty value stays empty. Values that differ only
// in their separators share one folder.
template <class Char>
std::basic_string<Char> SafeName(std::basic_string_view<Char> mac) {
  std::basic_string<Char> name(mac.substr(0, kDeviceNameLength));
  for (Char& c : name) {
    // Spelled-out ranges do not depend on the locale, and a character outside ASCII fails all
    // three. Path separators and dots fail them as well, which keeps the name a single folder.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) c = static_cast<Char>('-');
  }
  return name;
}

// A two-character pair of digits, or -1.
int Pair(std::wstring_view text, size_t at) {
  // A pair cut off by the end of the text counts as unreadable, so "2403151" has no minute and its
  // hour is also -1.
  if (at + 2 > text.size()) return -1;
  wchar_t a = text[at], b = text[at + 1];
  if (a < L'0' || a > L'9' || b < L'0' || b > L'9') return -1;
  return (a - L'0') * 10 + (b - L'0');
}

// The number formed by the leading digits of `text` (0 when it begins with none).
int LeadingDigits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Stops before int can overflow: the largest value that is multiplied again is 99999999, which
    // gives at most 999999999. Digits after that are ignored.
    if (value > 99999999) break;
  }
  return value;
}

// The number formed by the leading digits of the two characters at `at`.
int PairA(std::string_view text, size_t at) {
  // The bounds test is needed because substr throws when `at` lies past the end. "7x" gives 7
  // here, where Pair gives -1.
  return at < text.size() ? LeadingDigits(text.substr(at, 2)) : 0;
}

std::wstring WriteEndTime(platform::Seconds end) {
  platform::CivilTime civil;
  if (!platform::ToLocalTime(end, &civil)) return L"000000000000";
  return FormatText(kEndTime, {civil.year - 2000, civil.month, civil.day, civil.hour, civil.minute,
                               civil.second});
}

std::string ToGbk(std::wstring_view text) { return platform::WideToGbk(text); }

// A record line of the wide path with the control characters of its values as blanks (the
// formats and the words hold none), so that a CR or LF from the network can neither break
// the line nor start a forged one; each takes one column as before.
std::wstring Blanked(std::wstring line) {
  // Runs on the finished line, after padding, so replacing characters one for one cannot move a
  // column.
  BlankControlCodes(&line);
  return line;
}

}  // namespace

std::wstring PadRid(std::wstring_view rid) { return Pad(rid); }
std::string PadRidA(std::string_view rid) { return Pad(rid); }
std::wstring DeviceName(std::wstring_view mac) {
  std::wstring name(mac);
  for (wchar_t& c : name) {
    if (c == L':') c = L'-';
  }
  return SafeName<wchar_t>(name);
}
std::string DeviceNameA(std::string_view mac) { return SafeName(mac); }

std::wstring_view DirectionText(std::wstring_view type) {
  return WordAt(kDirections, LookUp(type, kDirections), kOtherDirection);
}
std::wstring_view RouteText(std::wstring_view route) {
  return WordAt(kRoutes, LookUp(route, kRoutes), kOtherRoute);
}

const std::string& DirectionTextA(std::string_view type) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto kGbk = GbkWords(kDirections, kOtherDirection);
  return kGbk[LookUp(type, kDirections)];
}

const std::string& RouteTextA(std::string_view route) {
  static const auto kGbk = GbkWords(kRoutes, kOtherRoute);
  return kGbk[LookUp(route, kRoutes)];
}

std::wstring EndTimeText(std::wstring_view date_source, std::wstring_view duration,
                         const platform::Clock& clock) {
  int year = Pair(date_source, 0), month = Pair(date_source, 2), day = Pair(date_source, 4);
  int hour = Pair(date_source, 6), minute = Pair(date_source, 8), second = Pair(date_source, 10);
  // An unreadable pair is -1 and fails its lower bound. The day is not compared with the length of
  // the month, so 31 in a 30-day month passes and is left to FromLocalTime.
  bool usable = year >= 0 && year <= 38 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
  // The twelve zeros that stand for a missing start time land here because month 0 is out of
  // range. The end time is then today at 00:00:00 plus the duration, although DayFileStem names
  // the file CDR_2000_00_00.
  if (!usable) {
    platform::CivilTime today;
    platform::ToLocalTime(clock.Now(), &today);
    year = today.year - 2000;
    month = today.month;
    day = today.day;
  }
  platform::CivilTime start{2000 + year,
                            month,
                            day,
                            hour < 0 ? 0 : hour,
                            minute < 0 ? 0 : minute,
                            second < 0 ? 0 : second};
  platform::Seconds t = 0;
  if (!platform::FromLocalTime(start, &t)) return L"000000000000";
  // Adding to a count of seconds carries over midnight, month and year: 240131235950 with a
  // duration of 15 gives 240201000005.
  return WriteEndTime(AddSeconds(t, ReadLeadingInteger(duration)));
}

std::string EndTimeTextA(std::string_view time_s, std::string_view duration) {
  // Reads on to the end of the digits, not just two characters: "2401312359507" gives 507 seconds,
  // which roll over into minutes.
  int seconds = time_s.size() > 10 ? LeadingDigits(time_s.substr(10)) : 0;
  platform::CivilTime start{2000 + PairA(time_s, 0), PairA(time_s, 2), PairA(time_s, 4),
                            PairA(time_s, 6),        PairA(time_s, 8), seconds};
  platform::Seconds t = 0;
  if (!platform::FromLocalTime(start, &t)) return "000000000000";
  return platform::WideToAnsi(WriteEndTime(AddSeconds(t, ReadLeadingInteger(duration))));
}

std::wstring DayFileStem(std::wstring_view time_s) {
  std::wstring digits = L"000000";
  // Characters keep their positions, so "24a315" becomes 240315 and "2403" becomes 240300. The
  // result depends on the argument alone, which EndsDayFiles needs to find the file that File
  // wrote.
  for (size_t i = 0; i < digits.size() && i < time_s.size(); ++i) {
    if (time_s[i] >= L'0' && time_s[i] <= L'9') digits[i] = time_s[i];
  }
  return FormatText(kDayFileStem, {digits.substr(0, 2), digits.substr(2, 2), digits.substr(4, 2)});
}

// Can name another day than the wide path for a damaged value: "2x0315" gives CDR_2002_03_15 here
// and CDR_2020_03_15 there.
std::wstring DayFileStemA(std::string_view time_s) {
  return FormatText(kDayFileStemA, {PairA(time_s, 0), PairA(time_s, 2), PairA(time_s, 4)});
}

std::wstring HeaderText(Layout layout, std::wstring_view device_name) {
  switch (layout) {
    case Layout::kNewTxt: {
      const auto& c = kNewTxtCaptions;
      return FormatText(kNewTxtHeader, {kVersionText, device_name, c[0], c[1], c[2], c[3], c[4],
                                        c[5], c[6], c[7], c[8], c[9], c[10], c[11]});
    }
    case Layout::kNewCsv: {
      const auto& c = kCsvCaptions;
      return FormatText(kCsvHeader, {kVersionText, device_name, c[0], c[1], c[2], c[3], c[4], c[5],
                                     c[6], c[7], c[8], c[9], c[10]});
    }
    case Layout::kOldTxt:
      break;
  }
  return FormatText(kHeaderStart, {kVersionText, device_name});
}

std::string HeaderTextA(Layout layout, std::string_view device_name) {
  std::wstring device = platform::AnsiToWide(device_name);
  if (layout != Layout::kNewCsv) return ToGbk(HeaderText(layout, device));
  // The csv captions are converted before formatting so that the widths count bytes. A
  // two-character caption in %-17s fills 17 bytes this way, against 19 when padded as wide text.
  // The other layouts have ASCII captions and can go through HeaderText.
  std::array<std::string, std::size(kCsvCaptions)> c;
  for (size_t i = 0; i < c.size(); ++i) {
    c[i] = ToGbk(i == kStartTimeCaption ? kStartTimeCaptionA : kCsvCaptions[i]);
  }
  return FormatTextA(kCsvHeaderA, {kVersionTextA, device_name, c[0], c[1], c[2], c[3], c[4], c[5],
                                   c[6], c[7], c[8], c[9], c[10]});
}

// The end time is the record's own TIME-E, as in CsvLine; OldTxtLine and the 8-bit lines get a
// computed one.
std::wstring NewTxtLine(const FieldMap& m, std::wstring_view call_type) {
  // Four-character words take 8 bytes in GBK: two positions fewer keep the byte columns.
  const wchar_t* format = call_type.size() <= 2 ? kNewTxtShortWord : kNewTxtLongWord;
  return Blanked(FormatText(
      format, {m.Get(L"RID"), m.Get(L"ACCOUNT"), m.Get(L"CPN"), m.Get(L"COUNT"), m.Get(L"CDPN"),
               call_type, m.Get(L"TYPE"), m.Get(L"ROUTE"), m.Get(L"TIME-S"), m.Get(L"TIME-E"),
               m.Get(L"DURATION"), m.Get(L"TRUNKN")}));
}

std::wstring OldTxtLine(const FieldMap& m, std::wstring_view call_type,
                        std::wstring_view end_time) {
  return Blanked(FormatText(
      kOldTxt,
      {m.Get(L"RID"), m.Get(L"CPN"), m.Get(L"CDPN"), call_type, m.Get(L"TYPE"), m.Get(L"TIME-S"),
       end_time, m.Get(L"DURATION"), m.Get(L"ROUTE"), m.Get(L"TRUNKN"), m.Get(L"ACCOUNT")}));
}

std::wstring CsvLine(const FieldMap& m, std::wstring_view call_type) {
  // Commas are replaced before padding, so each column keeps its width. TYPE and ROUTE skip this
  // because they are written as words from the tables.
  auto v = [&m](std::wstring_view key) { return CsvValue(m.Get(key)); };
  return Blanked(FormatText(kCsv, {v(L"RID"), v(L"ACCOUNT"), v(L"CPN"), v(L"CDPN"), call_type,
                                   DirectionText(m.Get(L"TYPE")), RouteText(m.Get(L"ROUTE")),
                                   v(L"TIME-S"), v(L"TIME-E"), v(L"DURATION"), v(L"TRUNKN")}));
}

std::string NewTxtLineA(const RecordFieldsA& f, std::string_view padded_rid,
                        std::string_view call_type, std::string_view end_time) {
  return FormatTextA(kNewTxtA, {padded_rid, f[kFieldAccount], f[kFieldCpn], f[kFieldCdpn],
                                call_type, f[kFieldType], f[kFieldRoute], f[kFieldTimeS], end_time,
                                f[kFieldDuration], f[kFieldTrunkn]});
}

std::string OldTxtLineA(const RecordFieldsA& f, std::string_view padded_rid,
                        std::string_view call_type, std::string_view end_time) {
  return FormatTextA(
      kOldTxtA, {padded_rid, f[kFieldCpn], f[kFieldCdpn], call_type, f[kFieldType], f[kFieldTimeS],
                 end_time, f[kFieldDuration], f[kFieldRoute], f[kFieldTrunkn], f[kFieldAccount]});
}

// The padded RID goes through CsvValueA too, since padding leaves a comma inside it untouched.
std::string CsvLineA(const RecordFieldsA& f, std::string_view padded_rid,
                     std::string_view call_type, std::string_view end_time) {
  auto v = [&f](FieldA field) { return CsvValueA(f[field]); };
  return FormatTextA(kCsvA, {CsvValueA(padded_rid), v(kFieldAccount), v(kFieldCpn), v(kFieldCdpn),
                             call_type, DirectionTextA(f[kFieldType]), RouteTextA(f[kFieldRoute]),
                             v(kFieldTimeS), end_time, v(kFieldDuration), v(kFieldTrunkn)});
}

std::wstring CsvValue(std::wstring_view value) {
  std::wstring text(value);
  for (wchar_t& c : text) {
    if (c == L',') c = kCsvComma[0];
  }
  return text;
}

std::string CsvValueA(std::string_view value) {
  // GBK's second bytes start at 0x40, so a byte 0x2C is always a comma of its own.
  static const std::string kComma = ToGbk(kCsvComma);
  // Built anew, not changed in place, because the full-width comma takes two bytes in GBK where
  // the plain one takes one.
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    if (c == ',') {
      text += kComma;
    } else {
      text.push_back(c);
    }
  }
  return text;
}

}  // namespace pelmora
