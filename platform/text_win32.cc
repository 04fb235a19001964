// WideCharToMultiByte and MultiByteToWideChar behind platform/text.h: GBK (936) and the
// system's ANSI and OEM code pages. wchar_t is UTF-16 here.
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/text.h"

namespace platform {
namespace {

constexpr UINT kGbk = 936;
constexpr char kReplacement = '?';

bool IsUtf(UINT code_page) { return code_page == CP_UTF8 || code_page == CP_UTF7; }

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A character beyond the 16-bit range takes two UTF-16 units; for a code page that lacks it
// they become one '?', as the one character does on POSIX.
std::wstring WithoutPairs(std::wstring_view text) {
  std::wstring result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    bool pair = IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
    result.push_back(pair ? static_cast<wchar_t>(kReplacement) : text[i]);
    if (pair) ++i;
  }
  return result;
}

std::string FromWide(UINT code_page, std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return std::string();
  std::wstring single;
  if (!IsUtf(code_page) && std::any_of(text.begin(), text.end(), IsHighSurrogate)) {
    single = WithoutPairs(text);
    text = single;
  }
  // No best-fit mapping: a character the code page lacks becomes '?' instead of a
  // look-alike, as it does on POSIX. The UTF code pages take neither flag nor default.
  const DWORD flags = IsUtf(code_page) ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* fallback = IsUtf(code_page) ? nullptr : "?";
  const int length = static_cast<int>(text.size());
  int size =
      WideCharToMultiByte(code_page, flags, text.data(), length, nullptr, 0, fallback, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(code_page, flags, text.data(), length, result.data(), size, fallback,
                      nullptr);
  return result;
}

// Converts `size` bytes that hold only valid sequences; false when one is invalid.
bool DecodeStrictly(UINT code_page, const char* data, int size, std::wstring* out) {
  int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, data, size, nullptr, 0);
  if (length <= 0) return false;
  size_t at = out->size();
  out->resize(at + static_cast<size_t>(length));
  MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, data, size, out->data() + at, length);
  return true;
}

// The byte count of the character that begins with `lead`, by the code page's rules.
int SequenceLength(UINT code_page, const CPINFO& info, unsigned char lead) {
  if (code_page == CP_UTF8) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
  }
  return info.MaxCharSize == 2 && IsDBCSLeadByteEx(code_page, lead) ? 2 : 1;
}

std::wstring ToWide(UINT code_page, std::string_view text) {
  std::wstring result;
  if (text.empty() || text.size() > INT_MAX) return result;
  if (DecodeStrictly(code_page, text.data(), static_cast<int>(text.size()), &result)) {
    return result;
  }
  // Windows would map an invalid sequence to a character of its own choosing, or swallow
  // the byte after a lone lead byte. Here each character is tried alone and a bad one
  // costs one byte and gives '?', which is what the POSIX build does too.
  CPINFO info{};
  GetCPInfo(code_page, &info);
  result.clear();
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    size_t length =
        static_cast<size_t>(SequenceLength(code_page, info, static_cast<unsigned char>(text[at])));
    if (at + length <= text.size() &&
        DecodeStrictly(code_page, text.data() + at, static_cast<int>(length), &result)) {
      at += length;
      continue;
    }
    result.push_back(static_cast<wchar_t>(kReplacement));
    ++at;
  }
  return result;
}

}  // namespace

std::string WideToGbk(std::wstring_view text) { return FromWide(kGbk, text); }
std::wstring GbkToWide(std::string_view text) { return ToWide(kGbk, text); }
std::string WideToAnsi(std::wstring_view text) { return FromWide(GetACP(), text); }
std::wstring AnsiToWide(std::string_view text) { return ToWide(GetACP(), text); }
std::string WideToOem(std::wstring_view text) { return FromWide(GetOEMCP(), text); }

}  // namespace platform
