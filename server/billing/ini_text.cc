// The billing files' encoding and lines.
#include "server/billing/ini_text.h"

#include <cstdint>

#include "platform/files.h"
#include "platform/text.h"
#include "server/core/utf8.h"

namespace pelmora::billing {
namespace {

// CR counts as a space so that trimming removes what a CR LF end leaves; 0x3000 is the full-width
// space of Chinese input.
bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == 0x3000; }

// The result points into the caller's text and must not outlive it.
std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::wstring Utf8ToWide(std::string_view bytes) {
  std::wstring wide;
  // Enough for any input: even four bytes of UTF-8 become at most two wide units.
  wide.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    uint32_t code = 0;
    size_t length = DecodeUtf8(bytes, i, &code);
    if (length == 0) {
      wide.push_back(L'?');  // as the GBK conversion does with a bad sequence
      ++i;
      continue;
    }
    if constexpr (sizeof(wchar_t) == 2) {
      // With 16-bit wchar_t, a code beyond 0xFFFF becomes a surrogate pair: 0x20000 less 0x10000
      // is 0x10000, giving 0xD840 and 0xDC00.
      if (code >= 0x10000) {
        code -= 0x10000;
        wide.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
        wide.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
        i += length;
        continue;
      }
    }
    wide.push_back(static_cast<wchar_t>(code));
    i += length;
  }
  return wide;
}

bool IsSeparator(wchar_t c) {
  return c == L' ' || c == L'\t' || c == 0x3000 || c == L',' || c == 0xFF0C || c == 0x3001;
}

}  // namespace

// A run of separators yields no empty word: "8100-8199, 8020" gives two tokens. Without
// commas_separate, a comma stays part of its word.
std::vector<std::wstring> Tokens(std::wstring_view text, bool commas_separate) {
  std::vector<std::wstring> tokens;
  std::wstring token;
  for (wchar_t c : text) {
    bool separates = commas_separate ? IsSeparator(c) : (c == L' ' || c == L'\t' || c == 0x3000);
    if (!separates) {
      token.push_back(c);
    } else if (!token.empty()) {
      tokens.push_back(std::move(token));
      // A moved-from string has no specified content, so it is cleared before the next word.
      token.clear();
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

std::wstring DecodeIniText(std::string_view bytes) {
  std::string_view mark = platform::kUtf8ByteOrderMark;
  if (bytes.substr(0, mark.size()) == mark) return Utf8ToWide(bytes.substr(mark.size()));
  return platform::GbkToWide(bytes);
}

std::vector<IniLine> MeaningfulLines(std::wstring_view text) {
  std::vector<IniLine> lines;
  size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so that problems name the line an editor shows.
    ++number;
    size_t end = text.find(L'\n');
    std::wstring_view line = text.substr(0, end);
    text.remove_prefix(end == std::wstring_view::npos ? text.size() : end + 1);
    // The comment is cut before trimming, at the first mark wherever it stands; a name or value
    // therefore cannot contain ";" or "#".
    line = Trim(line.substr(0, line.find_first_of(L";#")));
    if (!line.empty()) lines.push_back({number, std::wstring(line)});
  }
  return lines;
}

bool SectionName(std::wstring_view line, std::wstring* name) {
  // "[]" passes with an empty name, which the caller must judge. Text after the bracket makes the
  // line no header.
  if (line.size() < 2 || line.front() != L'[' || line.back() != L']') return false;
  *name = Trim(line.substr(1, line.size() - 2));
  return true;
}

bool KeyValue(std::wstring_view line, std::wstring* key, std::wstring* value) {
  // The first "=" divides the line, so the value may hold further ones.
  size_t equals = line.find(L'=');
  if (equals == std::wstring_view::npos) return false;
  key->clear();
  for (wchar_t c : Trim(line.substr(0, equals))) {
    key->push_back(c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c);
  }
  *value = Trim(line.substr(equals + 1));
  return true;
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = static_cast<uint32_t>(text[i]);
    // Joins a surrogate pair into one code, the reverse of Utf8ToWide: 0xD840 and 0xDC00 give
    // 0x20000. A half without its partner becomes "?" below.
    if (sizeof(wchar_t) == 2 && code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
      uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) code = '?';
    AppendUtf8(&out, code);
  }
  return out;
}

std::string Quoted(std::wstring_view text) {
  std::string quoted = "\"";
  quoted += ToUtf8(text);
  quoted += '"';
  return quoted;
}

}  // namespace pelmora::billing
