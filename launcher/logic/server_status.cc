// Every field is checked against the one shape the server writes, so that a planted file can
// put no more than a wrong number into the tip and nothing at all into the shell.
#include "launcher/logic/server_status.h"

#include <algorithm>
#include <cstdio>

namespace tarvolin {
namespace {

constexpr wchar_t kLogFolderName[] = L"log";
constexpr wchar_t kStatusFileName[] = L"status.txt";
constexpr std::string_view kPageScheme = "http://";
constexpr size_t kMaxPageUrl = 100;
// More records than a day can bring; keeps the tip's number short.
constexpr size_t kMaxRecordDigits = 12;
constexpr size_t kMaxPortDigits = 5;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllOf(std::string_view text, bool (*accept)(char)) {
  return std::all_of(text.begin(), text.end(), accept);
}

bool IsPrintableAscii(std::string_view text) {
  return AllOf(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Digits at `at` of `text`, read as a number no larger than `max`.
bool NumberAt(std::string_view text, size_t at, size_t length, int max) {
  const std::string_view digits = text.substr(at, length);
  if (digits.size() != length || !AllOf(digits, IsDigit)) return false;
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value <= max;
}

// "YYYY-MM-DD HH:MM:SS" on the day `date`.
bool IsTimeOfDay(std::string_view text, std::string_view date) {
  return text.size() == 19 && text.substr(0, 10) == date && text[10] == ' ' &&
         NumberAt(text, 11, 2, 23) && text[13] == ':' && NumberAt(text, 14, 2, 59) &&
         text[16] == ':' && NumberAt(text, 17, 2, 59);
}

bool ParseRecords(std::string_view text, uint64_t* records) {
  if (text.empty() || text.size() > kMaxRecordDigits || !AllOf(text, IsDigit)) return false;
  *records = 0;
  for (char c : text) *records = *records * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

// A value for a known key: false when the key came before.
bool Take(std::optional<std::string>* slot, std::string_view value) {
  if (slot->has_value()) return false;
  slot->emplace(value);
  return true;
}

// Empty, or ':' and a port.
bool IsPortPart(std::string_view text) {
  if (text.empty()) return true;
  const std::string_view port = text.substr(1);
  return text[0] == ':' && !port.empty() && port.size() <= kMaxPortDigits && AllOf(port, IsDigit);
}

// A host name or IPv4 address, or an IPv6 address in brackets, with an optional port.
bool IsHostAndPort(std::string_view text) {
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    const std::string_view address = text.substr(1, close - 1);
    const bool address_ok =
        AllOf(address, [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
    return address_ok && IsPortPart(text.substr(close + 1));
  }
  const size_t colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  const bool host_ok = !host.empty() && AllOf(host, [](char c) {
    return IsLetter(c) || IsDigit(c) || c == '.' || c == '-';
  });
  return host_ok && IsPortPart(colon == std::string_view::npos ? "" : text.substr(colon));
}

}  // namespace

std::wstring ServerStatusPath(const std::wstring& exe_folder) {
  return platform::JoinPath(platform::JoinPath(exe_folder, kLogFolderName), kStatusFileName);
}

std::string StatusDateText(const platform::CivilTime& day) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d", day.year, day.month, day.day);
  return text;
}

std::optional<ServerStatus> ParseServerStatus(std::string_view text, std::string_view today) {
  std::optional<std::string> date, records, last, http;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || !IsPrintableAscii(line)) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    bool fresh = true;
    if (key == "date") fresh = Take(&date, value);
    if (key == "records") fresh = Take(&records, value);
    if (key == "last") fresh = Take(&last, value);
    if (key == "http") fresh = Take(&http, value);
    if (!fresh) return std::nullopt;
  }
  ServerStatus status;
  // An empty `today` (the clock failed) matches no file, not even an empty date.
  if (!date || !records || !last || today.empty() || *date != today) return std::nullopt;
  if (!ParseRecords(*records, &status.records)) return std::nullopt;
  if (!last->empty() && !IsTimeOfDay(*last, *date)) return std::nullopt;
  status.date = *date;
  status.last = *last;
  status.http = http.value_or("");
  return status;
}

std::optional<ServerStatus> ReadServerStatus(platform::FileSystem& files,
                                             const std::wstring& exe_folder,
                                             std::string_view today) {
  std::string bytes;
  int64_t start = 0;
  // One byte more than allowed shows a file that is too large without reading all of it.
  const platform::FileResult read = files.ReadFileTail(ServerStatusPath(exe_folder), exe_folder,
                                                       kMaxStatusBytes + 1, &bytes, &start);
  if (!read.ok() || start != 0 || bytes.size() > kMaxStatusBytes) return std::nullopt;
  return ParseServerStatus(bytes, today);
}

std::wstring PageUrl(const std::optional<ServerStatus>& status) {
  if (!status) return std::wstring();
  const std::string_view url = status->http;
  if (url.size() > kMaxPageUrl || url.size() <= kPageScheme.size() ||
      !url.starts_with(kPageScheme) || !url.ends_with('/')) {
    return std::wstring();
  }
  const std::string_view authority =
      url.substr(kPageScheme.size(), url.size() - kPageScheme.size() - 1);
  if (!IsHostAndPort(authority)) return std::wstring();
  // Only ASCII is left, so each byte is one character.
  return std::wstring(url.begin(), url.end());
}

bool OpenServerPage(Shell& shell, platform::FileSystem& files, const std::wstring& exe_folder,
                    std::string_view today) {
  const std::wstring url = PageUrl(ReadServerStatus(files, exe_folder, today));
  return !url.empty() && shell.OpenPage(url);
}

}  // namespace tarvolin
