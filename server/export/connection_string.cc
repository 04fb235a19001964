// Forming and reading the workbook connection string.
#include "server/export/connection_string.h"

#include "server/core/format_text.h"

namespace pelmora::xls {
namespace {

// Forms the workbook connection string and reads such a string into ConnectionSettings.
// ParseConnectionString moves one position through the text: it takes a key up to '=', then
// TakeValue returns the value and leaves the position at the next key. Keys it does not know are
// read and dropped.
std::wstring Upper(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
  }
  return out;
}

// The value at `*at`, which is moved past it and its ';'.
std::wstring TakeValue(std::wstring_view text, size_t* at, bool rest) {
  size_t begin = *at;
  size_t end;
  if (rest) {
    end = text.size();
    *at = end;
    return std::wstring(text.substr(begin));
  }
  wchar_t close = begin < text.size() && text[begin] == L'{'   ? L'}'
                  : begin < text.size() && text[begin] == L'"' ? L'"'
                                                               : 0;
  if (close != 0) {
    end = text.find(close, begin + 1);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring value(text.substr(begin + 1, end - begin - 1));
    // The ';' is searched from the closing mark onwards, so one inside the marks does not end the
    // value: {a;b};X=1 gives a;b and goes on at X.
    size_t semicolon = text.find(L';', end);
    *at = semicolon == std::wstring_view::npos ? text.size() : semicolon + 1;
    return value;
  }
  end = text.find(L';', begin);
  if (end == std::wstring_view::npos) end = text.size();
  *at = end < text.size() ? end + 1 : end;
  return std::wstring(text.substr(begin, end - begin));
}

bool IsTrue(const std::wstring& value) {
  std::wstring upper = Upper(value);
  return upper == L"1" || upper == L"TRUE" || upper == L"YES";
}

}  // namespace

std::wstring ConnectionString(const std::wstring& path) {
  // The path fills both CREATE_DB and DBQ; WorkbookConnection::Open accepts a missing workbook
  // only when the two are equal.
  return FormatText(kConnectionFormat, {kDriverName, path, path});
}

bool ParseConnectionString(std::wstring_view text, ConnectionSettings* settings) {
  *settings = ConnectionSettings();
  bool has_driver = false;
  bool has_path = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t equals = text.find(L'=', at);
    // A remainder without '=' ends the reading, and the settings read before it stand.
    if (equals == std::wstring_view::npos) break;
    const std::wstring key = Upper(text.substr(at, equals - at));
    at = equals + 1;
    const std::wstring value = TakeValue(text, &at, key == L"DBQ");
    if (key == L"DRIVER") {
      settings->driver = value;
      has_driver = true;
    } else if (key == L"DBQ") {
      settings->path = value;
      // An empty DBQ counts as missing, while DRIVER only has to be present.
      has_path = !value.empty();
    } else if (key == L"CREATE_DB") {
      settings->create_path = value;
    } else if (key == L"FIRSTROWHASNAMES") {
      settings->first_row_has_names = IsTrue(value);
    } else if (key == L"READONLY") {
      settings->read_only = IsTrue(value);
    }
  }
  return has_driver && has_path;
}

}  // namespace pelmora::xls
