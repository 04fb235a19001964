// The month's costs from the comma-separated day files, and the cost of one call.
#include "server/monitor/month_costs.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "server/billing/departments.h"
#include "server/monitor/status_text.h"
#include "server/storage/record_lines.h"

namespace pelmora {
namespace {

// The columns of a comma-separated line: RID, ACCOUNT, CPN, CDPN, call-type word, direction
// (TYPE as a word), route, TIME-S, TIME-E, DURATION, TRUNKN.
enum Column {
  // The values are indexes into the array that SplitLine fills, so their order must stay that of
  // the fields in the file.
  kRid,
  kAccount,
  kCpn,
  kCdpn,
  kWord,
  kDirection,
  kRoute,
  kTimeS,
  kTimeE,
  kDuration,
  kTrunk,
  // Not a column but their number; it sizes the arrays and is the least number of fields a line
  // must have.
  kColumns
};

// The carriage return of a CRLF line ending is still on the last column after the split at the
// newline; it goes here.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Fills `columns` with views into the line's own bytes, so the buffer must outlive them. Blank
// lines, lines starting with '#' or a space, and lines with fewer than eleven fields give false,
// the last after some columns are already set.
bool SplitLine(std::string_view line, std::string_view (&columns)[kColumns]) {
  if (line.empty() || line.front() == '#' || line.front() == ' ') return false;
  size_t column = 0;
  // Stops after the eleventh field, so further fields are ignored. Quotes have no meaning here:
  // each comma separates.
  while (column < kColumns) {
    const size_t comma = line.find(',');
    columns[column++] = Trim(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return column == kColumns;
}

// TYPE from the direction word the file shows; empty for the word of every other code.
std::wstring TypeCodeOf(std::string_view word) {
  for (const wchar_t* code : {L"OU", L"FW", L"IN", L"FI"}) {
    // Compared with the very text DirectionTextA gives for the code, so no second table of words
    // has to be kept in step.
    if (word == DirectionTextA(platform::WideToAnsi(code))) return code;
  }
  return std::wstring();
}

CallType TypeOfWord(std::string_view word) {
  for (const CallType type : {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                              CallType::kInternational, CallType::kSpecial}) {
    if (word == CallTypeWordGbk(type)) return type;
  }
  // A word that matches none of the five types does not drop the line; the call is still counted,
  // under kNone.
  return CallType::kNone;
}

// Reads text[at] and text[at + 1] without a bounds check; the caller must know that both exist.
bool TwoDigits(std::string_view text, size_t at, int* value) {
  if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') return false;
  *value = (text[at] - '0') * 10 + text[at + 1] - '0';
  return true;
}

// TIME-S "yymmddhhmmss" (the day files take the year as 20yy).
bool StartOf(std::string_view text, platform::CivilTime* start) {
  // The length test comes first because TwoDigits relies on it. "240315093000" gives 2024-03-15
  // 09:30:00. After a failure *start may be partly filled and must not be used.
  if (text.size() != 12 || !TwoDigits(text, 0, &start->year)) return false;
  start->year += 2000;
  return TwoDigits(text, 2, &start->month) && TwoDigits(text, 4, &start->day) &&
         TwoDigits(text, 6, &start->hour) && TwoDigits(text, 8, &start->minute) &&
         TwoDigits(text, 10, &start->second);
}

bool SecondsOf(std::string_view text, int64_t* seconds) {
  // Nine digits reach at most 999999999, far within int64_t, so the sum below needs no overflow
  // check.
  if (text.empty() || text.size() > 9) return false;
  *seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    *seconds = *seconds * 10 + (c - '0');
  }
  return true;
}

// Money is summed in whole fen, a hundredth of a yuan, so adding up brings no rounding; YuanText
// makes the readable form only on output.
struct Total {
  int64_t calls = 0;
  int64_t fen = 0;
};

// Finishes an object the caller has opened: it starts with a comma and ends with the closing
// brace, so at least one member must already be there.
void AppendMoney(std::string* json, int64_t calls, int64_t fen) {
  json->append(",\"calls\":").append(std::to_string(calls));
  json->append(",\"fen\":").append(std::to_string(fen));
  json->append(",\"cost\":\"").append(billing::YuanText(fen)).append("\"}");
}

// Appends one more member to an open object, hence the leading comma. `name` goes in unescaped and
// must be plain text; without problems the list is [].
void AppendProblems(std::string* json, const char* name,
                    const std::vector<billing::LineProblem>& problems) {
  json->append(",\"").append(name).append("\":[");
  for (size_t i = 0; i < problems.size(); ++i) {
    json->append(i == 0 ? "{\"line\":" : ",{\"line\":").append(std::to_string(problems[i].line));
    json->append(",\"reason\":");
    AppendJsonString(json, problems[i].reason);
    json->push_back('}');
  }
  json->push_back(']');
}

// Totals by key, the dearest first (then by key), as a list.
template <class Key>
std::vector<std::pair<Key, Total>> Dearest(const std::map<Key, Total>& totals) {
  std::vector<std::pair<Key, Total>> list(totals.begin(), totals.end());
  // The map hands its entries over in key order and a stable sort keeps that order among equal
  // sums, so the same data gives the same list each time.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second.fen > b.second.fen; });
  return list;
}

// Sums up day files: construct it, call ReadDays once, then Json. A second ReadDays would add to
// the same totals. The rater and the departments are set up in the constructor and const, so one
// answer is worked out with one set of them.
class MonthReader {
 public:
  MonthReader(RecordStore& store, bool encrypted)
      : store_(store),
        rater_(store.files(), store.exe_folder(), store.settings().AreaCode),
        departments_(billing::Departments::Load(
            store.files(), platform::JoinPath(store.exe_folder(), billing::kDepartmentsFileName),
            nullptr)) {
    root_ = store.exe_folder();
    tree_ = platform::JoinPath(root_, L"rec");
    // With encryption on and CdrPath set, the device folders lie directly in CdrPath; otherwise
    // they lie in "rec" below the program's folder. root_ is the folder handed to ReadWholeFile
    // along with each path.
    if (encrypted && !store.settings().CdrPath.empty()) root_ = tree_ = store.settings().CdrPath;
  }

  void ReadDays(int year, int month, int last_day) {
    std::vector<platform::FolderEntry> entries;
    // The result is not looked at: when no entries come back, the answer is a month of zeros, not
    // an error.
    store_.files().ListFolder(tree_, &entries);
    for (const platform::FolderEntry& entry : entries) {
      if (!entry.is_folder || entry.name == L"err") continue;
      // File names are built from the date instead of listing each folder. For 5 March 2024 the
      // file is CDR_2024_03_05.csv in the device's "new" folder; a day without one costs a failed
      // read and nothing more.
      for (int day = 1; day <= last_day; ++day) {
        char name[32];
        std::snprintf(name, sizeof name, "CDR_%04d_%02d_%02d.csv", year, month, day);
        ReadFile(
            platform::JoinPath(platform::JoinPath(platform::JoinPath(tree_, entry.name), L"new"),
                               platform::AnsiToWide(name)));
      }
    }
  }

  std::string Json(int year, int month, int last_day) const {
    char head[64];
    // Leaves the object open; the members that follow each bring their own comma, and the brace
    // comes at the very end.
    std::snprintf(head, sizeof head, "{\"month\":\"%04d-%02d\",\"through\":\"%04d-%02d-%02d\"",
                  year, month, year, month, last_day);
    std::string json = head;
    json.append(",\"tariff_version\":");
    AppendJsonString(&json, rater_.tariff().version());
    json.append(",\"calls\":").append(std::to_string(calls_));
    json.append(",\"charged_calls\":").append(std::to_string(charged_));
    json.append(",\"unrated_calls\":").append(std::to_string(unrated_));
    json.append(",\"copies_left_out\":").append(std::to_string(copies_));
    json.append(",\"total_fen\":").append(std::to_string(fen_));
    json.append(",\"total\":\"").append(billing::YuanText(fen_)).append("\"");
    json.append(",\"by_department\":[");
    bool first = true;
    for (const auto& [name, total] : Dearest(by_department_)) {
      json.append(first ? "{\"department\":" : ",{\"department\":");
      AppendJsonString(&json, billing::ToUtf8(name));
      AppendMoney(&json, total.calls, total.fen);
      first = false;
    }
    json.append("],\"by_call_type\":[");
    first = true;
    for (const auto& [type, total] : Dearest(by_type_)) {
      json.append(first ? "{\"call_type\":" : ",{\"call_type\":");
      AppendJsonString(&json, CallTypeName(static_cast<CallType>(type)));
      json.append(",\"word\":");
      AppendJsonString(&json, billing::ToUtf8(CallTypeWord(static_cast<CallType>(type))));
      AppendMoney(&json, total.calls, total.fen);
      first = false;
    }
    json.append("],\"top_extensions\":[");
    std::vector<std::pair<std::string, Total>> extensions = Dearest(by_extension_);
    // Cut after sorting, so the dearest stay. The totals and the other two lists still cover all
    // extensions, so this list may add up to less than total_fen.
    if (extensions.size() > kTopExtensions) extensions.resize(kTopExtensions);
    first = true;
    for (const auto& [extension, total] : extensions) {
      json.append(first ? "{\"extension\":" : ",{\"extension\":");
      // The keys stay in the file's GBK bytes while counting and are converted only here.
      AppendJsonString(&json, GbkToUtf8(extension));
      json.append(",\"department\":");
      AppendJsonString(&json,
                       billing::ToUtf8(departments_.DepartmentOf(platform::GbkToWide(extension))));
      AppendMoney(&json, total.calls, total.fen);
      first = false;
    }
    json.push_back(']');
    AppendProblems(&json, "tariff_problems", rater_.tariff().problems());
    AppendProblems(&json, "department_problems", departments_.problems());
    json.push_back('}');
    return json;
  }

 private:
  void ReadFile(const std::wstring& path) {
    std::string bytes;
    // A file that is absent or cannot be read adds nothing, and the reading goes on with the next.
    if (!store_.files().ReadWholeFile(path, root_, &bytes).ok()) return;
    // Copies of a record land in the same device and day: one file's keys are enough.
    std::set<std::string, std::less<>> seen;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // A last line without a newline is still taken: substr gave all that was left, and the rest
      // is emptied.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      std::string_view c[kColumns];
      if (!SplitLine(line, c)) continue;
      std::string key;
      // A newline cannot occur inside a column, so as a separator it keeps the fields apart: "12"
      // and "3" cannot make the same key as "1" and "23".
      for (const Column column : {kRid, kTimeS, kCdpn, kDuration}) {
        key.append(c[column]).push_back('\n');
      }
      // The first of several equal records counts; later ones raise only copies_ and reach no
      // total.
      if (!seen.insert(std::move(key)).second) {
        ++copies_;
        continue;
      }
      Count(c);
    }
  }

  // Adds one call to the overall figures and to one department, one call type and one extension,
  // so the sums of each grouping agree with calls_ and fen_.
  void Count(const std::string_view (&c)[kColumns]) {
    const std::wstring type_code = TypeCodeOf(c[kDirection]);
    const std::wstring number = platform::GbkToWide(c[kCdpn]);
    billing::FiledCall call;
    call.type_code = type_code;
    call.call_type = TypeOfWord(c[kWord]);
    call.number = number;
    int64_t fen = 0;
    CallType type = call.call_type;
    // A call whose direction the tariff does not charge for is still counted, with 0 fen and under
    // the call type it was filed with.
    const bool charged = rater_.tariff().IsCharged(type_code);
    if (charged) {
      // A charged call is grouped under the type used for rating it, which may differ from the
      // filed word.
      type = rater_.RatingType(type_code, call.call_type, number);
      // The two parsers fill call.start and call.seconds before Rate reads them. When either
      // fails, Rate is not called and a default Rating stands in for its answer.
      const billing::Rating rating =
          StartOf(c[kTimeS], &call.start) && SecondsOf(c[kDuration], &call.seconds)
              ? rater_.Rate(call)
              : billing::Rating{};
      if (rating.unrated() || !rating.charged) ++unrated_;
      fen = rating.fen;
      ++charged_;
    }
    ++calls_;
    fen_ += fen;
    // The account says who pays; the calling number stands in when the account column is empty.
    const std::string extension(c[kAccount].empty() ? c[kCpn] : c[kAccount]);
    Add(&by_department_[departments_.DepartmentOf(platform::GbkToWide(extension))], fen);
    Add(&by_type_[static_cast<int>(type)], fen);
    Add(&by_extension_[extension], fen);
  }

  // The map's operator[] makes a zeroed Total the first time a key appears, so no entry has to be
  // prepared.
  static void Add(Total* total, int64_t fen) {
    ++total->calls;
    total->fen += fen;
  }

  RecordStore& store_;
  const billing::CallRater rater_;
  const billing::Departments departments_;
  std::wstring root_, tree_;
  // calls_ leaves out the copies, and charged_ includes the calls counted in unrated_.
  int64_t calls_ = 0, charged_ = 0, unrated_ = 0, copies_ = 0, fen_ = 0;
  std::map<std::wstring, Total> by_department_;
  std::map<int, Total> by_type_;
  std::map<std::string, Total> by_extension_;  // GBK, as filed
};

bool AllDigits(const std::string& text, size_t most) {
  return !text.empty() && text.size() <= most &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Covers the current month in local time up to today: on 15 March, the files of the 1st to the
// 15th.
std::string MonthCostsJson(RecordStore& store, bool encrypted, platform::Seconds now) {
  platform::CivilTime today;
  // A time that cannot be converted still gives a well-formed answer, for 1 January 2000.
  if (!platform::ToLocalTime(now, &today)) today = {2000, 1, 1, 0, 0, 0};
  MonthReader reader(store, encrypted);
  reader.ReadDays(today.year, today.month, today.day);
  return reader.Json(today.year, today.month, today.day);
}

std::string MonthCostsCache::Get(RecordStore& store, bool encrypted, platform::Seconds now) {
  platform::CivilTime today;
  if (!platform::ToLocalTime(now, &today)) today = {};
  // Year and month in one number, March 2024 as 202403, so a new year differs as well as a new
  // month.
  const int month = today.year * 100 + today.month;
  // One reader at a time: the others wait for its answer instead of reading the month too.
  std::lock_guard lock(mutex_);
  // The month is compared because a fresh answer from just before midnight would otherwise show
  // the old month on the 1st. The last test covers a clock set back: the age would be negative and
  // the old answer would stay until the clock caught up.
  if (json_.empty() || month != month_ || now - made_at_ >= kFreshFor || now < made_at_) {
    json_ = MonthCostsJson(store, encrypted, now);
    made_at_ = now;
    month_ = month;
  }
  // The copy for the caller is made before the lock is released, so another thread cannot replace
  // json_ meanwhile.
  return json_;
}

// A null pointer means the parameter was not sent, and is refused like a malformed one. Only the
// first problem is reported, and *query is written only when both values pass.
bool ParseRateQuery(const std::string* number, const std::string* seconds, RateQuery* query,
                    std::string* error) {
  if (number == nullptr || !AllDigits(*number, 32)) {
    *error = "number must be 1 to 32 digits";
    return false;
  }
  if (seconds == nullptr || !AllDigits(*seconds, 9)) {
    *error = "seconds must be a whole number of at most 9 digits";
    return false;
  }
  query->number = *number;
  // Cannot throw: the text is one to nine digits by now.
  query->seconds = std::stoll(*seconds);
  return true;
}

// Prices an outgoing call that was never made, as if it started at `now` and lasted query.seconds.
std::string RateJson(const billing::CallRater& rater, const RateQuery& query,
                     platform::Seconds now) {
  const std::wstring number = platform::AnsiToWide(query.number);
  billing::FiledCall call;
  call.type_code = L"OU";
  call.number = number;
  call.seconds = query.seconds;
  if (!platform::ToLocalTime(now, &call.start)) call.start = {};
  // No filed record names the call type here, so it comes from the dialled number; the same type
  // then serves the rating and the rule lookup.
  const CallType type = rater.OutgoingType(number);
  call.call_type = type;
  const billing::Rating rating = rater.Rate(call);
  std::string json = "{\"number\":";
  AppendJsonString(&json, query.number);
  json.append(",\"seconds\":").append(std::to_string(query.seconds));
  json.append(",\"call_type\":");
  AppendJsonString(&json, CallTypeName(type));
  json.append(",\"word\":");
  AppendJsonString(&json, billing::ToUtf8(CallTypeWord(type)));
  json.append(",\"rule\":");
  AppendJsonString(&json, billing::ToUtf8(rating.rule));
  json.append(",\"band\":");
  AppendJsonString(&json, billing::ToUtf8(rating.band));
  json.append(",\"charged\":").append(rating.charged ? "true" : "false");
  json.append(",\"free\":").append(rating.free ? "true" : "false");
  json.append(",\"rated\":").append(rating.rated() ? "true" : "false");
  json.append(",\"units\":").append(std::to_string(rating.units));
  json.append(",\"fen\":").append(std::to_string(rating.fen));
  json.append(",\"cost\":\"").append(billing::YuanText(rating.fen)).append("\"");
  json.append(",\"tariff_version\":");
  AppendJsonString(&json, rater.tariff().version());
  json.append(",\"charges\":");
  // Looked up apart from the rating so that the answer can also show the rule's charges; with no
  // matching rule, "charges" is null.
  const billing::TariffRule* rule = rater.tariff().RuleFor(type, number);
  if (rule == nullptr) {
    json.append("null");
  } else {
    const billing::Charges& c = rule->charges;
    json.append("{\"first_seconds\":").append(std::to_string(c.first_seconds));
    json.append(",\"first_fen\":").append(std::to_string(c.first_fen));
    json.append(",\"unit_seconds\":").append(std::to_string(c.unit_seconds));
    json.append(",\"unit_fen\":").append(std::to_string(c.unit_fen));
    json.append(",\"connect_fen\":").append(std::to_string(c.connect_fen));
    json.append(",\"free\":").append(c.free ? "true" : "false").push_back('}');
  }
  json.push_back('}');
  return json;
}

}  // namespace pelmora
