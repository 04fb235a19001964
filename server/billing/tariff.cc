// tariff.ini: its parser, its example, and the rating of a call.
#include "server/billing/tariff.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "platform/text.h"

namespace pelmora::billing {
namespace {

// Bounds that keep every product within int64: no charge above 1000 yuan, no unit longer
// than a day, and a call counted at most 10^9 s long (about 31 years).
constexpr int64_t kMaxFen = 100000;
constexpr int64_t kMaxUnitSeconds = 86400;
// The largest product is 10^9 started units of 1 s at 100000 fen each, 10^14 fen, far below the
// int64 limit of about 9.2 * 10^18.
constexpr int64_t kMaxCallSeconds = 1000000000;
// A version rows can carry.
constexpr size_t kMaxVersionLength = 32;
// Longer prefixes than any number.
constexpr size_t kMaxPrefixLength = 32;
// Removed from the front of a number before prefixes are matched, as classification does.
constexpr std::wstring_view kIpPrefix = L"17951";
// CallType::kNone is not listed, so no match line can name it; a call of that type gets a rule by
// number prefix only.
constexpr CallType kCallTypes[] = {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                                   CallType::kInternational, CallType::kSpecial};

// A name can stand for several days at once; only names with a single bit set can be the ends of a
// range such as mon-fri.
struct DayName {
  std::wstring_view name;
  uint8_t days;  // bit 0 Monday ... bit 6 Sunday
};
// Latin names must be in lower case here, because DayNamed lowers the input before it compares.
constexpr DayName kDayNames[] = {
    {L"mon", 0x01},     {L"tue", 0x02},      {L"wed", 0x04},  {L"thu", 0x08},    {L"fri", 0x10},
    {L"sat", 0x20},     {L"sun", 0x40},      {L"周一", 0x01}, {L"周二", 0x02},   {L"周三", 0x04},
    {L"周四", 0x08},    {L"周五", 0x10},     {L"周六", 0x20}, {L"周日", 0x40},   {L"周天", 0x40},
    {L"weekend", 0x60}, {L"workdays", 0x1f}, {L"周末", 0x60}, {L"工作日", 0x1f},
};

// Lowers ASCII letters only, whatever the locale; Chinese characters pass unchanged.
std::wstring Lower(std::wstring_view text) {
  std::wstring lower(text);
  for (wchar_t& c : lower) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return lower;
}

// Empty text is refused, so callers need no check of their own; full-width digits do not count
// either.
bool AllDigits(std::wstring_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// A whole number from `low` to `high`.
std::optional<int64_t> Number(std::wstring_view text, int64_t low, int64_t high) {
  // Twelve digits stay below 10^12, so the loop below cannot overflow. Leading zeros count towards
  // the twelve, and a sign or a space makes the text no number.
  if (!AllDigits(text) || text.size() > 12) return std::nullopt;
  int64_t value = 0;
  for (wchar_t c : text) value = value * 10 + (c - L'0');
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The comparison is exact and goes through CallTypeWord, so the words accepted in tariff.ini are
// the same ones the rest of the program gets from that function.
std::optional<CallType> CallTypeNamed(std::wstring_view word) {
  for (CallType type : kCallTypes) {
    if (CallTypeWord(type) == word) return type;
  }
  return std::nullopt;
}

std::optional<uint8_t> DayNamed(std::wstring_view name) {
  std::wstring lower = Lower(name);
  for (const DayName& day : kDayNames) {
    if (day.name == lower) return day.days;
  }
  return std::nullopt;
}

// Gives the bit's position for a set of exactly one day, else -1: 0x10 gives 4 (Friday), 0x60
// (weekend) gives -1.
int DayIndex(uint8_t days) {
  for (int i = 0; i < 7; ++i) {
    if (days == (1 << i)) return i;
  }
  return -1;
}

// "sat,sun", "mon-fri", "周末": the set of weekdays.
std::optional<uint8_t> Weekdays(std::wstring_view text) {
  uint8_t set = 0;
  for (const std::wstring& item : Tokens(text, true)) {
    size_t dash = item.find(L'-');
    if (dash == std::wstring::npos) {
      std::optional<uint8_t> days = DayNamed(item);
      if (!days) return std::nullopt;
      set |= *days;
      continue;
    }
    std::optional<uint8_t> from = DayNamed(std::wstring_view(item).substr(0, dash));
    std::optional<uint8_t> to = DayNamed(std::wstring_view(item).substr(dash + 1));
    // Names of several days cannot bound a range: weekend-mon is refused, although weekend alone
    // is a valid item.
    if (!from || !to || DayIndex(*from) < 0 || DayIndex(*to) < 0) return std::nullopt;
    // The end is tested after its bit is set, so both ends are in the set and mon-mon is one day.
    // fri-mon visits 4, 5, 6, 0 and gives 0x71.
    for (int day = DayIndex(*from);; day = (day + 1) % 7) {  // fri-mon goes over Sunday
      set |= static_cast<uint8_t>(1 << day);
      if (day == DayIndex(*to)) break;
    }
  }
  // An empty set would make a band that holds no call; it is refused like an unknown name.
  if (set == 0) return std::nullopt;
  return set;
}

// "HH:MM", hours to 23, or 24:00 where `end` is allowed.
std::optional<int> Minute(std::wstring_view text, bool end) {
  size_t colon = text.find(L':');
  if (colon == std::wstring_view::npos) return std::nullopt;
  std::wstring_view hours = text.substr(0, colon);
  std::wstring_view minutes = text.substr(colon + 1);
  // Hours may have one digit but minutes need two: 7:05 is 425, while 7:5 is refused.
  if (hours.empty() || hours.size() > 2 || minutes.size() != 2) return std::nullopt;
  std::optional<int64_t> h = Number(hours, 0, 24);
  std::optional<int64_t> m = Number(minutes, 0, 59);
  if (!h || !m) return std::nullopt;
  // 24:00 becomes 1440, one past the last minute of the day, which suits an end that is not in the
  // span; 24:01 and a start of 24:00 are refused.
  if (*h == 24 && (!end || *m != 0)) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

// Writes the outputs only when it succeeds. An end below the start is allowed and means that the
// span crosses midnight: 22:00-07:00 gives 1320 and 420.
bool TimeSpan(std::wstring_view text, int* start, int* end) {
  size_t dash = text.find(L'-');
  if (dash == std::wstring_view::npos) return false;
  std::optional<int> from = Minute(text.substr(0, dash), false);
  std::optional<int> to = Minute(text.substr(dash + 1), true);
  // The remainder makes 24:00 equal to 00:00, so 08:00-08:00 and 00:00-24:00 are both refused. A
  // band for whole days leaves its time out and keeps the defaults of TimeBand.
  if (!from || !to || *from == *to % (24 * 60)) return false;
  *start = *from;
  *end = *to;
  return true;
}

// No value means that the word is neither yes nor no, which callers must keep apart from a plain
// false.
std::optional<bool> YesNo(std::wstring_view text) {
  std::wstring lower = Lower(text);
  if (lower == L"yes" || lower == L"true" || lower == L"1" || lower == L"是") return true;
  if (lower == L"no" || lower == L"false" || lower == L"0" || lower == L"否") return false;
  return std::nullopt;
}

// Monday 0 ... Sunday 6, of a date of the proleptic Gregorian calendar.
int Weekday(int year, int month, int day) {
  // Keeps a month out of range from distorting the arithmetic below; the day is taken as it is.
  month = std::clamp(month, 1, 12);
  // Years are counted from March, so that a leap day is the last day of its year and the month
  // lengths follow one formula.
  int64_t y = year - (month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t year_of_era = y - era * 400;
  // Days since 1 March. For 1 May the shifted month is 2, and (153 * 2 + 2) / 5 + 1 - 1 = 61, the
  // days of March and April together.
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  int64_t days = era * 146097 + day_of_era - 719468;  // 0: 1970-01-01, a Thursday
  // Adding 3 makes day 0 a Thursday (3); the second remainder keeps dates before 1970 from giving
  // a negative index. 2024-05-01 is day 19844, and 19847 % 7 = 2, Wednesday.
  return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

bool BandHolds(const TimeBand& band, const platform::CivilTime& start) {
  // The weekday is that of the date the call starts on, also for a span over midnight: with days
  // sat and time 22:00-07:00, Saturday 02:00 is in the band and Sunday 02:00 is not.
  if ((band.weekdays & (1 << Weekday(start.year, start.month, start.day))) == 0) return false;
  int minute = start.hour * 60 + start.minute;
  if (band.start_minute < band.end_minute) {
    return minute >= band.start_minute && minute < band.end_minute;
  }
  // Over midnight the two parts of the day are joined by "or": for 1320 to 420, both 23:30 (1410)
  // and 06:59 (419) are in, and 07:00 (420) is out.
  return minute >= band.start_minute || minute < band.end_minute;
}

// 64-bit FNV-1a; the unsigned product wraps, as the algorithm intends. Another hash would change
// the version of every tariff that has no version line.
uint64_t Fnv1a(std::string_view bytes) {
  uint64_t hash = 14695981039346656037u;
  for (char c : bytes) {
    // Without the cast, a platform with signed char would spread the sign of bytes from 0x80 up,
    // which GBK and UTF-8 text is full of, over the whole hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211u;
  }
  return hash;
}

std::string HashVersion(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t hash = Fnv1a(bytes);
  std::string version = "h";
  // Goes from the highest four bits to the lowest, so leading zeros are kept and the text always
  // has 17 characters.
  for (int shift = 60; shift >= 0; shift -= 4) version.push_back(kHex[(hash >> shift) & 0xF]);
  return version;
}

// Charges a band line gives; what it leaves out is the rule's.
struct ChargesGiven {
  // An empty optional means "not given", which differs from a given charge of 0: connect 0 in a
  // band cancels the rule's connection charge.
  std::optional<std::pair<int64_t, int64_t>> first;
  std::optional<std::pair<int64_t, int64_t>> unit;
  std::optional<int64_t> connect;
  std::optional<bool> free;
};

// Takes each setting as a whole, seconds together with fen. With a rule of first 180 22 and unit
// 60 11, a band that gives only unit 60 5 still charges 22 fen for the first 180 s.
Charges Apply(const Charges& base, const ChargesGiven& given) {
  Charges charges = base;
  if (given.first) std::tie(charges.first_seconds, charges.first_fen) = *given.first;
  if (given.unit) std::tie(charges.unit_seconds, charges.unit_fen) = *given.unit;
  if (given.connect) charges.connect_fen = *given.connect;
  if (given.free) charges.free = *given.free;
  return charges;
}

std::optional<std::pair<int64_t, int64_t>> UnitPair(std::wstring_view seconds,
                                                    std::wstring_view fen) {
  // A length of 0 is refused, so 0 seconds in Charges can stand for "not given", and ChargeFor
  // never divides by a unit read from the file as 0.
  std::optional<int64_t> s = Number(seconds, 1, kMaxUnitSeconds);
  std::optional<int64_t> f = Number(fen, 0, kMaxFen);
  if (!s || !f) return std::nullopt;
  return std::make_pair(*s, *f);
}

// The example tariff.ini: realistic charges of a Chinese fixed line, commented in both
// languages. Notepad shows it as it is, once its line ends are CR LF.
constexpr std::wstring_view kDefaultTariff =
    LR"(; Pelmora 话费表 tariff.ini (Pelmora call tariff)
; 用记事本编辑即可，保存为 ANSI 或 UTF-8。改动后，下次出报表时按新费率重新计算。
; Edit with Notepad, save as ANSI or UTF-8. The next report rates the month anew.
; 金额单位为“分”(1 元 = 100 分)，时长单位为秒；不足一个计费单位的按一个单位计。
; Money in fen (1 yuan = 100 fen), lengths in seconds; a started unit counts whole.
; 分号 ; 或 # 之后为注释。Text after ; or # is a comment.

; 费率版本，随每条计费记录保存；改费率时请一并修改。
; The tariff's version, kept with every rated call: change it with the charges.
version = example-1
; 收费的呼叫类型 (TYPE)：OU 呼出，FW 转出；其余 (IN LO FI CB ...) 不收费。
; The TYPE codes that cost: OU outgoing, FW forwarded out; the others are free.
charged = OU FW

; 每个 [节] 是一条规则，节名即规则名。Each [section] is a rule, named by it.
; match   = 呼叫类型 (内线 市话 国内长途 国际长途 特服电话) 或号码前缀 (数字)。
;           号码前缀优先，最长的前缀胜出；号码开头的 17951 先去掉再比较。
;           call-type words or number prefixes; the longest matching prefix wins over
;           the call type; a leading 17951 is removed from the number first.
; first   = 首个计费单位的秒数 费用(分)   the first unit: seconds, fen (optional)
; unit    = 之后每个计费单位的秒数 费用(分) each further unit: seconds, fen
; connect = 接通费(分)，可省略            connection charge in fen (optional)
; free    = yes 表示免费                  yes: the rule's calls are free
; band    = 名称 [days 星期] [time 时:分-时:分] 及该时段的 first/unit/connect/free
;           通话开始时间落在的第一个时段适用于整个通话；未写的费率同规则本身。
;           a time band: the first band that holds the call's start applies to the
;           whole call; charges it does not name are the rule's.

[内线]
match = 内线
free = yes                 ; 内部分机之间免费 calls between extensions are free

[特服电话]
match = 特服电话
free = yes                 ; 110 119 120 等免费 special-service numbers are free

[市话]
match = 市话
first = 180 22             ; 前 3 分钟 0.22 元 the first 3 minutes: 0.22 yuan
unit = 60 11               ; 之后每分钟 0.11 元 then 0.11 yuan a minute

[国内长途]
match = 国内长途
unit = 60 30               ; 每分钟 0.30 元 0.30 yuan a minute
band = 夜间 time 22:00-07:00 unit 60 15   ; 夜间半价 half price at night
band = 周末 days sat,sun unit 60 20       ; 周末每分钟 0.20 元 weekends 0.20 yuan

[国际长途]
match = 00                 ; 以 00 开头的号码 numbers that begin with 00
unit = 60 800              ; 每分钟 8.00 元 8.00 yuan a minute
band = 夜间 time 00:00-07:00 unit 60 480

[港澳台]
match = 00852 00853 00886  ; 香港 澳门 台湾：前缀比 00 长，优先 longer than 00: wins
unit = 6 20                ; 每 6 秒 0.20 元 0.20 yuan every 6 seconds
connect = 50               ; 接通费 0.50 元 a connection charge of 0.50 yuan
)";

// The ranges in these two texts repeat kMaxUnitSeconds and kMaxFen and must be changed with them.
const std::string kUnitWanted =
    "wants the unit's length in seconds (1-86400) and its charge in fen (0-100000)";
const std::string kFenWanted = "wants a charge in fen (0-100000)";

}  // namespace

// Reads the lines of tariff.ini into a Tariff, one section (rule) at a time.
class TariffParser {
 public:
  explicit TariffParser(Tariff* tariff) : tariff_(*tariff) {}

  // A rule is stored only when the next heading closes it, so the last one needs the call after
  // the loop.
  void Run(std::wstring_view text) {
    for (const IniLine& line : MeaningfulLines(text)) Line(line);
    FinishRule();
  }

 private:
  // A rule while its section is read.
  struct Draft {
    TariffRule rule;
    // The heading's line, where problems of the rule as a whole are reported.
    size_t line = 0;
    // 0 until a match line has been accepted; a refused one leaves it at 0, so a later good line
    // still counts.
    size_t match_line = 0;
    std::optional<std::pair<int64_t, int64_t>> first;
    std::optional<std::pair<int64_t, int64_t>> unit;
    std::optional<int64_t> connect;
    std::optional<bool> free;
    // Bands keep only what they name until FinishRule, because the rule's own charges may stand
    // below them in the section.
    std::vector<std::pair<TimeBand, ChargesGiven>> bands;
  };

  void Problem(size_t line, std::string reason) {
    tariff_.problems_.push_back({line, std::move(reason)});
  }

  void Line(const IniLine& line) {
    std::wstring name;
    if (SectionName(line.text, &name)) return Section(line.number, name);
    std::wstring key, value;
    if (!KeyValue(line.text, &key, &value)) {
      return Problem(line.number, "neither a [rule] nor a setting (key = value)");
    }
    if (key == L"version" || key == L"charged") {
      // After the first heading one of the two flags is set, whether that section was accepted or
      // not.
      if (in_section_ || skipping_) {
        return Problem(line.number, ToUtf8(key) + " belongs before the first [rule]");
      }
      return key == L"version" ? Version(line.number, value) : Charged(line.number, value);
    }
    // The heading of a skipped section has already been reported; its settings would only add
    // noise.
    if (skipping_) return;
    if (!in_section_) {
      return Problem(line.number, "unknown setting " + Quoted(key) +
                                      " (before the first [rule]: version, charged)");
    }
    if (key == L"match") return Match(line.number, value);
    if (key == L"first") return Pair(line.number, "first", value, &draft_.first);
    if (key == L"unit") return Pair(line.number, "unit", value, &draft_.unit);
    if (key == L"connect") return Connect(line.number, value);
    if (key == L"free") return Free(line.number, value);
    if (key == L"band") return Band(line.number, value);
    Problem(line.number, "unknown setting " + Quoted(key) +
                             " (in a rule: match, first, unit, connect, free, band)");
  }

  void Section(size_t number, const std::wstring& name) {
    // Must come first: it stores the previous rule from draft_, which is replaced below.
    FinishRule();
    skipping_ = false;
    in_section_ = false;
    if (name.empty()) {
      skipping_ = true;
      return Problem(number, "a rule needs a name between the brackets; its lines are left out");
    }
    if (names_taken_.count(name) != 0) {
      skipping_ = true;
      return Problem(number,
                     "a rule named " + Quoted(name) + " is already above; this one is left out");
    }
    // The name stays taken even if FinishRule later leaves the rule out, so a second section of
    // that name is refused in either case.
    names_taken_.insert(name);
    draft_ = Draft();
    draft_.rule.name = name;
    draft_.line = number;
    in_section_ = true;
  }

  void Version(size_t number, const std::wstring& value) {
    if (value.empty() || value.size() > kMaxVersionLength) {
      return Problem(number, "version wants a name of 1 to 32 characters");
    }
    // An empty version_ means that none has been accepted yet, which is why an empty value is
    // refused above. The first accepted version stands.
    if (!tariff_.version_.empty()) return Problem(number, "version is given twice");
    tariff_.version_ = ToUtf8(value);
  }

  void Charged(size_t number, const std::wstring& value) {
    if (charged_line_ != 0) return Problem(number, "charged is given twice");
    std::vector<std::wstring> types;
    for (const std::wstring& token : Tokens(value, true)) {
      std::wstring upper;
      for (wchar_t c : token) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        // Takes up to eight letters; a ninth, a digit or any other character refuses the whole
        // line.
        if (c < L'A' || c > L'Z' || upper.size() == 8) {
          return Problem(number,
                         "charged wants TYPE codes such as OU FW; " + Quoted(token) + " is none");
        }
        upper.push_back(c);
      }
      if (std::find(types.begin(), types.end(), upper) == types.end()) types.push_back(upper);
    }
    // Reached only when every code is good, so a refused line leaves the default OU FW in force
    // and a later line may still set the list.
    charged_line_ = number;
    tariff_.charged_types_ = std::move(types);
  }

  void Match(size_t number, const std::wstring& value) {
    if (draft_.match_line != 0) return Problem(number, "match is given twice in this rule");
    // Collects apart from the draft, so one bad token drops the whole line and the rule never gets
    // half of its matches.
    TariffRule matched;
    std::vector<std::wstring> tokens = Tokens(value, true);
    if (tokens.empty()) return Problem(number, "match wants call types or number prefixes");
    for (const std::wstring& token : tokens) {
      if (std::optional<CallType> type = CallTypeNamed(token)) {
        matched.call_types.push_back(*type);
      } else if (AllDigits(token) && token.size() <= kMaxPrefixLength) {
        // RuleFor takes this prefix off the number before it compares, so a rule for it would be
        // dead; the user is told instead.
        if (token.substr(0, kIpPrefix.size()) == kIpPrefix) {
          return Problem(number, "a leading 17951 is removed before prefixes are matched, so " +
                                     Quoted(token) + " never matches");
        }
        matched.prefixes.push_back(token);
      } else {
        return Problem(number, Quoted(token) +
                                   " is neither a call type (内线 市话 国内长途 国际长途 特服电话) "
                                   "nor a number prefix");
      }
    }
    draft_.match_line = number;
    draft_.rule.call_types = std::move(matched.call_types);
    draft_.rule.prefixes = std::move(matched.prefixes);
  }

  void Pair(size_t number, const std::string& key, const std::wstring& value,
            std::optional<std::pair<int64_t, int64_t>>* pair) {
    if (pair->has_value()) return Problem(number, key + " is given twice in this rule");
    std::vector<std::wstring> tokens = Tokens(value, false);
    std::optional<std::pair<int64_t, int64_t>> given;
    if (tokens.size() == 2) given = UnitPair(tokens[0], tokens[1]);
    if (!given) return Problem(number, key + " " + kUnitWanted);
    *pair = given;
  }

  void Connect(size_t number, const std::wstring& value) {
    // Tests whether a value was given, not its amount, so connect = 0 counts as the first one.
    if (draft_.connect) return Problem(number, "connect is given twice in this rule");
    std::optional<int64_t> fen = Number(value, 0, kMaxFen);
    if (!fen) return Problem(number, "connect " + kFenWanted);
    draft_.connect = fen;
  }

  void Free(size_t number, const std::wstring& value) {
    if (draft_.free) return Problem(number, "free is given twice in this rule");
    std::optional<bool> free = YesNo(value);
    if (!free) return Problem(number, "free wants yes or no");
    draft_.free = free;
  }

  // band = NAME [days SET] [time HH:MM-HH:MM] [first S F] [unit S F] [connect F] [free]
  void Band(size_t number, const std::wstring& value) {
    std::vector<std::wstring> tokens = Tokens(value, false);
    if (tokens.empty()) return Problem(number, "band wants a name, days or a time, and charges");
    TimeBand band;
    band.name = tokens[0];
    // Rating reports a band by its name, so names must be unique within the rule; other rules may
    // use them again.
    for (const auto& [other, given] : draft_.bands) {
      if (other.name == band.name) {
        return Problem(number, "a band named " + Quoted(band.name) + " is already in this rule");
      }
    }
    ChargesGiven given;
    bool days = false, time = false;
    for (size_t i = 1; i < tokens.size(); ++i) {
      // Only the keywords ignore case; the band's name is kept as written.
      std::wstring word = Lower(tokens[i]);
      // Tokens after this one. A keyword without its value, or a second days or time, fails its
      // branch and ends in the "out of place" problem.
      size_t left = tokens.size() - i - 1;
      if (word == L"days" && left >= 1 && !days) {
        // The increment moves to the value, so the message below quotes the value and not the
        // keyword.
        std::optional<uint8_t> set = Weekdays(tokens[++i]);
        if (!set) {
          return Problem(number, "band: " + Quoted(tokens[i]) +
                                     " is no set of weekdays (mon..sun, mon-fri, weekend, 周末)");
        }
        band.weekdays = *set;
        days = true;
      } else if (word == L"time" && left >= 1 && !time) {
        if (!TimeSpan(tokens[++i], &band.start_minute, &band.end_minute)) {
          return Problem(number, "band: " + Quoted(tokens[i]) +
                                     " is no span of the day (HH:MM-HH:MM, e.g. 22:00-07:00)");
        }
        time = true;
      } else if (word == L"first" || word == L"unit") {
        auto& slot = word == L"first" ? given.first : given.unit;
        if (left >= 2) slot = UnitPair(tokens[i + 1], tokens[i + 2]);
        if (!slot) return Problem(number, "band: " + ToUtf8(word) + " " + kUnitWanted);
        i += 2;
      } else if (word == L"connect" && left >= 1) {
        given.connect = Number(tokens[++i], 0, kMaxFen);
        if (!given.connect) return Problem(number, "band: connect " + kFenWanted);
      } else if (word == L"free") {
        given.free = true;
      } else {
        return Problem(number, "band: " + Quoted(tokens[i]) +
                                   " is out of place (after the name: days, time, first, unit, "
                                   "connect, free)");
      }
    }
    // With the defaults of TimeBand such a band would hold every call and hide the rule's own
    // charges and all bands after it.
    if (!days && !time) return Problem(number, "band wants days or a time");
    draft_.bands.emplace_back(std::move(band), given);
  }

  void FinishRule() {
    // Nothing is open before the first heading or after a refused one.
    if (!in_section_) return;
    in_section_ = false;
    Draft& draft = draft_;
    TariffRule& rule = draft.rule;
    std::string name = Quoted(rule.name);
    if (draft.match_line == 0) {
      return Problem(draft.line, "rule " + name + " has no match line; it is left out");
    }
    rule.charges = Apply(Charges(), {draft.first, draft.unit, draft.connect, draft.free});
    // A unit in a band is not enough: calls outside the bands need the rule's own. A refused unit
    // line leaves 0 here too.
    if (!rule.charges.free && rule.charges.unit_seconds == 0) {
      return Problem(draft.line,
                     "rule " + name + " has no unit line (nor free = yes); it is left out");
    }
    for (auto& [band, given] : draft.bands) {
      // The rule's charges must be complete by now, as they fill what the band leaves out. The
      // bands keep the file's order, on which Rate depends.
      band.charges = Apply(rule.charges, given);
      rule.bands.push_back(std::move(band));
    }
    // The place the rule will have once it is pushed at the end. The lookup tables get this index
    // beforehand, so no other rule may be added in between.
    size_t index = tariff_.rules_.size();
    std::vector<std::wstring> prefixes;
    for (const std::wstring& prefix : rule.prefixes) {
      auto taken = std::find_if(tariff_.prefixes_.begin(), tariff_.prefixes_.end(),
                                [&](const auto& entry) { return entry.first == prefix; });
      if (taken != tariff_.prefixes_.end()) {
        Problem(draft.match_line, "prefix " + ToUtf8(prefix) + " is already matched by rule " +
                                      Quoted(tariff_.rules_[taken->second].name) +
                                      "; it is left out of this one");
      } else if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
        prefixes.push_back(prefix);
        tariff_.prefixes_.emplace_back(prefix, index);
      }
    }
    std::vector<CallType> types;
    for (CallType type : rule.call_types) {
      size_t& slot = tariff_.type_rules_[static_cast<size_t>(type)];
      // The first rule to name a call type keeps it. A type repeated within this rule finds its
      // own index and is passed over without a problem.
      if (slot != Tariff::kNoRule && slot != index) {
        Problem(draft.match_line,
                "call type " + ToUtf8(CallTypeWord(type)) + " is already matched by rule " +
                    Quoted(tariff_.rules_[slot].name) + "; it is left out of this one");
      } else if (slot == Tariff::kNoRule) {
        slot = index;
        types.push_back(type);
      }
    }
    // Leaving the rule out at this point is harmless to the tables: nothing was entered under its
    // index, which the next rule then takes.
    if (prefixes.empty() && types.empty()) {
      return Problem(draft.line, "rule " + name + " matches no call; it is left out");
    }
    // The stored rule lists only what it won, in agreement with the lookup tables.
    rule.prefixes = std::move(prefixes);
    rule.call_types = std::move(types);
    tariff_.rules_.push_back(std::move(rule));
  }

  Tariff& tariff_;
  // Holds a rule only while in_section_ is true; FinishRule moves its contents out.
  Draft draft_;
  bool in_section_ = false;
  // True inside a section whose heading was refused; never true together with in_section_.
  bool skipping_ = false;
  size_t charged_line_ = 0;
  std::set<std::wstring> names_taken_;
};

Tariff::Tariff() : charged_types_{L"OU", L"FW"} {}

Tariff Tariff::Parse(std::string_view text) {
  Tariff tariff;
  TariffParser(&tariff).Run(DecodeIniText(text));
  // Hashes the raw bytes, so without a version line even a changed comment gives a new version.
  // The same happens when the version line was refused.
  if (tariff.version_.empty()) tariff.version_ = HashVersion(text);
  return tariff;
}

Tariff Tariff::Load(platform::FileSystem& files, const std::wstring& path, bool* written) {
  if (written != nullptr) *written = false;
  std::string bytes;
  platform::FileResult read = files.ReadWholeFile(path, {}, &bytes);
  if (read.status == platform::FileStatus::kNotFound) {
    platform::FileResult write = platform::ReplaceFile(files, path, DefaultTariffText());
    if (!write.ok()) {
      Tariff tariff;
      // Parse is not reached here, so the version is set by hand and is not left empty.
      tariff.version_ = HashVersion({});
      tariff.problems_.push_back({0, "the example tariff could not be written: " +
                                         ToUtf8(platform::AnsiToWide(write.text))});
      return tariff;
    }
    if (written != nullptr) *written = true;
    // Reads the example back, so that the tariff and its hash come from the bytes on disk, as in
    // every later run.
    read = files.ReadWholeFile(path, {}, &bytes);
  }
  // Covers the first read and the one after writing; in the second case `*written` stays true, as
  // the example does exist.
  if (!read.ok()) {
    Tariff tariff;
    tariff.version_ = HashVersion({});
    tariff.problems_.push_back(
        {0, "the tariff could not be read: " + ToUtf8(platform::AnsiToWide(read.text))});
    return tariff;
  }
  return Parse(bytes);
}

bool Tariff::IsCharged(std::wstring_view type_code) const {
  // Exact comparison: the codes were put in upper case when read, so a lower-case type_code does
  // not match.
  return std::find(charged_types_.begin(), charged_types_.end(), type_code) != charged_types_.end();
}

const TariffRule* Tariff::RuleFor(CallType call_type, std::wstring_view number) const {
  // Changes only the local view; the caller's number stays whole. Numbers shorter than the prefix
  // are no special case, since substr stops at their end.
  if (number.substr(0, kIpPrefix.size()) == kIpPrefix) number.remove_prefix(kIpPrefix.size());
  size_t best = kNoRule;
  size_t best_length = 0;
  for (const auto& [prefix, index] : prefixes_) {
    // The order of the rules does not matter. With the example tariff, 0085212345678 first matches
    // 00 (length 2), then 00852 (length 5), and gets the rule 港澳台.
    if (prefix.size() > best_length && number.substr(0, prefix.size()) == prefix) {
      best = index;
      best_length = prefix.size();
    }
  }
  // The call type counts only when no prefix matched.
  if (best == kNoRule) best = type_rules_[static_cast<size_t>(call_type)];
  // Points into rules_, so it is valid only as long as this Tariff lives unchanged.
  return best == kNoRule ? nullptr : &rules_[best];
}

Rating Tariff::Rate(const RatedCall& call) const {
  Rating rating;
  rating.charged = IsCharged(call.type_code);
  // Everything else keeps its default: such a call costs 0 but is marked neither free nor unrated.
  if (!rating.charged) return rating;
  const TariffRule* rule = RuleFor(call.call_type, call.number);
  if (rule == nullptr) {
    // Keeps internal lines out of unrated(); any other call without a rule is counted there.
    rating.free = call.call_type == CallType::kInternalLine;
    return rating;
  }
  rating.rule = rule->name;
  const Charges* charges = &rule->charges;
  // The bands of a free rule are not looked at, so rating.band stays empty for it.
  if (!charges->free) {
    for (const TimeBand& band : rule->bands) {
      // With the example tariff, a domestic call on Saturday at 23:00 fits both bands; 夜间 is
      // listed first, so it costs 15 fen a minute and not 20.
      if (BandHolds(band, call.start)) {
        rating.band = band.name;
        charges = &band.charges;
        break;
      }
    }
  }
  rating.free = charges->free;
  // The length matters only here: a call of 0 s still names its rule and band, at a cost of 0.
  if (!rating.free) rating.fen = ChargeFor(*charges, call.seconds, &rating.units);
  return rating;
}

std::string DefaultTariffText() {
  std::wstring text;
  for (wchar_t c : kDefaultTariff) {
    // The literal's lines end in LF alone, so each needs its CR added. The bytes are GBK without a
    // mark, which is how Parse reads a file that has none.
    if (c == L'\n') text.push_back(L'\r');
    text.push_back(c);
  }
  return platform::WideToGbk(text);
}

int64_t ChargeFor(const Charges& charges, int64_t seconds, int64_t* units) {
  *units = 0;
  // Comes before the connection charge, so an unanswered call costs nothing. `units` is written in
  // any case and must not be null.
  if (charges.free || seconds <= 0) return 0;
  seconds = std::min(seconds, kMaxCallSeconds);
  int64_t fen = charges.connect_fen;
  int64_t rest = seconds;
  if (charges.first_seconds > 0) {
    fen += charges.first_fen;
    *units = 1;
    // A call no longer than the first unit has nothing left, yet pays that unit in full.
    rest = std::max<int64_t>(0, seconds - charges.first_seconds);
  }
  if (rest > 0 && charges.unit_seconds > 0) {
    // Rounds up: with first 180 22 and unit 60 11, 200 s leave 20 s, one more unit, so 22 + 11 =
    // 33 fen and 2 units. With unit 6 20 and connect 50, 13 s make 3 units and 110 fen.
    int64_t more = (rest + charges.unit_seconds - 1) / charges.unit_seconds;
    *units += more;
    fen += more * charges.unit_fen;
  }
  return fen;
}

}  // namespace pelmora::billing
