// printf-style formatting with typed arguments: a value is only ever data, never a format.
//
// Understood: %s, %d, the flag '-' (left-align), the flag '0' (zero-pad numbers), a width,
// and a precision for texts (%.2s takes at most two characters). Widths and precisions
// count characters of the text type: wide characters for FormatText, bytes for
// FormatTextA. A value longer than its width is written whole. %% writes one %.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pelmora {

template <class Char>
class BasicFormatArg {
 public:
  BasicFormatArg(int value) : number_(value) {}
  BasicFormatArg(long value) : number_(value) {}
  BasicFormatArg(long long value) : number_(value) {}
  BasicFormatArg(unsigned value) : number_(value) {}
  BasicFormatArg(std::basic_string_view<Char> text) : is_text_(true), text_(text) {}
  BasicFormatArg(const std::basic_string<Char>& text) : is_text_(true), text_(text) {}
  BasicFormatArg(const Char* text) : is_text_(true), text_(text) {}

  bool is_text() const { return is_text_; }
  int64_t number() const { return number_; }
  std::basic_string_view<Char> text() const { return text_; }

 private:
  bool is_text_ = false;
  int64_t number_ = 0;
  std::basic_string_view<Char> text_;
};

using FormatArg = BasicFormatArg<wchar_t>;
using FormatArgA = BasicFormatArg<char>;

std::wstring FormatText(std::wstring_view format, std::initializer_list<FormatArg> args);
std::string FormatTextA(std::string_view format, std::initializer_list<FormatArgA> args);

}  // namespace pelmora
