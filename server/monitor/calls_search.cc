// The day's calls from the comma-separated day files.
#include "server/monitor/calls_search.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "server/monitor/status_text.h"

namespace pelmora {
namespace {

// Turns an operator's search into one page of JSON by scanning a single day's CSV files.
// ParseCallsQuery checks the optional request values first, and SearchCalls relies on those checks
// without repeating them. SearchCalls then picks the device folders, cuts each file into lines,
// and lets SplitLine and the number filter decide which ones AppendCall may write. The column
// views point into the file's bytes, so those must stay alive until the line is written.
constexpr size_t kMostNumber = 32;
constexpr size_t kMostPage = 100000;
// The columns of a comma-separated line: RID, ACCOUNT, CPN, CDPN, call type, direction,
// route, TIME-S, TIME-E, DURATION, TRUNKN.
constexpr size_t kColumns = 11;
// AppendCall pairs these names with the columns by index, so their order must follow the file's.
// Positions 2, 3 and 4 are also used directly, for the two numbers and the call type.
constexpr std::string_view kColumnNames[kColumns] = {
    "rid",   "account", "cpn", "cdpn",     "call_type_text", "direction",
    "route", "start",   "end", "duration", "trunk"};

// Nine digits at most keep the sum within an int: 999999999 is below 2147483647. `*value` is
// written only on success.
bool ParseNumber(std::string_view text, int* value) {
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *value = n;
  return true;
}

// `month` must be 1 to 12 because it indexes the table. By the century rule 2000 has a 29
// February, while 2100 would not.
int DaysInMonth(int year, int month) {
  constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD", a day of the calendar with a year of 2000-2099 (the day files' names hold
// two digits of it).
bool ParseDate(std::string_view text, CallsQuery* query) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // The parts go straight into `*query`, so after a false result it may hold pieces of a refused
  // date, such as month 13. The month's range has to be tested before DaysInMonth uses it.
  return ParseNumber(text.substr(0, 4), &query->year) &&
         ParseNumber(text.substr(5, 2), &query->month) &&
         ParseNumber(text.substr(8, 2), &query->day) && query->year >= 2000 &&
         query->year <= 2099 && query->month >= 1 && query->month <= 12 && query->day >= 1 &&
         query->day <= DaysInMonth(query->year, query->month);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

CallType TypeOfWord(std::string_view word) {
  for (const CallType type : {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                              CallType::kInternational, CallType::kSpecial}) {
    if (word == CallTypeWordGbk(type)) return type;
  }
  return CallType::kNone;
}

// Splits a day-file line into its columns; false for a line that is not a record's (the
// header, or a line with too few columns).
bool SplitLine(std::string_view line, std::string_view (&columns)[kColumns]) {
  if (line.empty() || line.front() == '#' || line.front() == ' ') return false;
  size_t column = 0;
  // Stops after eleven columns, so further ones are ignored. A line with three commas fills four
  // columns, leaves through the break and is refused. Splitting raw bytes works for GBK text,
  // whose two-byte characters never contain the comma's byte.
  while (column < kColumns) {
    const size_t comma = line.find(',');
    columns[column++] = Trim(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return column == kColumns;
}

void AppendCall(std::string* json, const std::string& device,
                const std::string_view (&columns)[kColumns]) {
  json->append("{\"device\":");
  AppendJsonString(json, device);
  for (size_t i = 0; i < kColumns; ++i) {
    json->append(",\"").append(kColumnNames[i]).append("\":");
    AppendJsonString(json, GbkToUtf8(columns[i]));
  }
  json->append(",\"call_type\":");
  // The word is compared as the GBK bytes of the file, not as the UTF-8 text written above.
  AppendJsonString(json, CallTypeName(TypeOfWord(columns[4])));
  json->push_back('}');
}

}  // namespace

bool ParseCallsQuery(const std::string* date, const std::string* number, const std::string* device,
                     const std::string* page, platform::Seconds now, CallsQuery* query,
                     std::string* error) {
  *query = CallsQuery();
  // Without a date, today's calls; a date given empty is no date and refused like any other.
  if (date == nullptr) {
    platform::CivilTime today;
    platform::ToLocalTime(now, &today);
    query->year = today.year;
    query->month = today.month;
    query->day = today.day;
    if (query->year < 2000 || query->year > 2099) {
      *error = "today's date has no day files";
      return false;
    }
  } else if (!ParseDate(*date, query)) {
    *error = "date must be YYYY-MM-DD (2000-2099)";
    return false;
  }
  if (number != nullptr) {
    if (number->size() > kMostNumber || !std::all_of(number->begin(), number->end(), [](char c) {
          return (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+';
        })) {
      *error = "number may hold up to 32 digits, *, # and +";
      return false;
    }
    query->number = *number;
  }
  if (device != nullptr) {
    // Checked against the device folders when searching; here only its length.
    if (device->size() > 64) {
      *error = "no such device";
      return false;
    }
    query->device = *device;
  }
  if (page != nullptr) {
    int value = 0;
    // Page 0 must not get through: SearchCalls subtracts 1 from the unsigned page, which would
    // wrap to a huge offset.
    if (!ParseNumber(*page, &value) || value < 1 || static_cast<size_t>(value) > kMostPage) {
      *error = "page must be a number from 1";
      return false;
    }
    query->page = static_cast<size_t>(value);
  }
  return true;
}

std::string SearchCalls(RecordStore& store, bool encrypted, const CallsQuery& query) {
  const ServerSettings& settings = store.settings();
  std::wstring root = store.exe_folder();
  std::wstring tree = platform::JoinPath(root, L"rec");
  // With a path of its own, the encrypted channel has its device folders directly in CdrPath,
  // without a "rec" level. Otherwise the tree is "rec" under the server's folder.
  if (encrypted && !settings.CdrPath.empty()) root = tree = settings.CdrPath;
  char stem[32];
  std::snprintf(stem, sizeof stem, "CDR_%04d_%02d_%02d.csv", query.year, query.month, query.day);
  const std::wstring file_name = platform::AnsiToWide(stem);

  // The device folders that exist; a device asked for must be one of them.
  std::vector<platform::FolderEntry> entries;
  store.files().ListFolder(tree, &entries);
  std::vector<std::wstring> devices;
  for (const platform::FolderEntry& entry : entries) {
    if (!entry.is_folder || entry.name == L"err") continue;
    if (!query.device.empty() && platform::WideToAnsi(entry.name) != query.device) continue;
    devices.push_back(entry.name);
  }
  // A fixed device order keeps the page boundaries the same between requests while the files are
  // unchanged.
  std::sort(devices.begin(), devices.end());

  // Page 3 starts at 1000 and so shows matches 1000 to 1499, counted from 0 across all chosen
  // devices.
  const size_t first = (query.page - 1) * kCallsPerPage;
  size_t total = 0;
  std::string calls;
  for (const std::wstring& device : devices) {
    const std::wstring path =
        platform::JoinPath(platform::JoinPath(platform::JoinPath(tree, device), L"new"), file_name);
    std::string bytes;
    // A device whose file for that day cannot be read adds nothing, and the search goes on with
    // the next.
    if (!store.files().ReadWholeFile(path, root, &bytes).ok()) continue;
    const std::string device_name = platform::WideToAnsi(device);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // A last line without '\n' takes all that is left. Adding 1 to npos would give 0, nothing
      // would be removed and the loop would never end.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      std::string_view columns[kColumns];
      if (!SplitLine(line, columns)) continue;
      if (!query.number.empty() && columns[2].find(query.number) == std::string_view::npos &&
          columns[3].find(query.number) == std::string_view::npos) {
        continue;
      }
      if (total >= first && total < first + kCallsPerPage) {
        if (!calls.empty()) calls.push_back(',');
        AppendCall(&calls, device_name, columns);
      }
      // Every match counts, on the page or not, so the files are read to their end even once the
      // page is full. A page past the last one gets an empty list with the true total.
      ++total;
    }
  }
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", query.year, query.month, query.day);
  std::string json = "{\"date\":\"";
  json.append(date).append("\",\"page\":").append(std::to_string(query.page));
  json.append(",\"per_page\":").append(std::to_string(kCallsPerPage));
  json.append(",\"total\":").append(std::to_string(total));
  json.append(",\"calls\":[").append(calls).append("]}");
  return json;
}

}  // namespace pelmora
