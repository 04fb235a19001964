// Control characters blanked or escaped.
#include "server/core/control_codes.h"

#include <algorithm>
#include <type_traits>

namespace pelmora {
namespace {

// Finds the control characters of a text, and either overwrites them with blanks in place or
// writes them out as visible escapes in a new text. One test decides for all three operations, and
// the templates give char and wchar_t texts the same treatment.
template <class Char>
bool IsControl(Char c) {
  return IsControlCode(static_cast<std::make_unsigned_t<Char>>(c));
}

template <class Char>
bool HasControl(std::basic_string_view<Char> text) {
  return std::any_of(text.begin(), text.end(), [](Char c) { return IsControl(c); });
}

template <class Char>
void Blank(std::basic_string<Char>* text) {
  for (Char& c : *text) {
    if (IsControl(c)) c = static_cast<Char>(' ');
  }
}

template <class Char>
std::basic_string<Char> Escape(std::basic_string_view<Char> text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::basic_string<Char> escaped;
  // The 8 spare characters cover two escapes, each of which adds 3; further ones only make the
  // string grow.
  escaped.reserve(text.size() + 8);
  for (const Char c : text) {
    if (!IsControl(c)) {
      escaped.push_back(c);
      continue;
    }
    const auto code = static_cast<unsigned>(static_cast<std::make_unsigned_t<Char>>(c));
    escaped.push_back(static_cast<Char>('\\'));
    escaped.push_back(static_cast<Char>('x'));
    // Two digits are enough: IsControl lets through only codes up to 0x7F, so the high digit is at
    // most 7. CR (0x0D) gives "0" and then "D".
    escaped.push_back(static_cast<Char>(kHex[code >> 4]));
    escaped.push_back(static_cast<Char>(kHex[code & 0xF]));
  }
  return escaped;
}

}  // namespace

bool HasControlCode(std::string_view text) { return HasControl(text); }
bool HasControlCode(std::wstring_view text) { return HasControl(text); }
void BlankControlCodes(std::string* text) { Blank(text); }
void BlankControlCodes(std::wstring* text) { Blank(text); }
std::string EscapeControlCodes(std::string_view text) { return Escape(text); }
std::wstring EscapeControlCodes(std::wstring_view text) { return Escape(text); }

}  // namespace pelmora
