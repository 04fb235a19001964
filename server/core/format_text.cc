// The formatter behind FormatText and FormatTextA, written once for both character types.
#include "server/core/format_text.h"

#include <algorithm>

namespace pelmora {
namespace {

// Expands a format in one pass from left to right: plain stretches are copied, and each %s or %d
// takes the next argument in order. Numbers are turned into digits without their sign, texts are
// cut to the precision, and both then go through the same padding step. The two public functions
// at the end only choose the character type.
template <class Char>
std::basic_string<Char> NumberText(int64_t value) {
  std::basic_string<Char> digits;
  // Negated as an unsigned value, because the lowest int64_t has no positive counterpart; its
  // magnitude, 2^63, still fits here.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The body runs at least once, so that 0 gives "0" and not an empty text. Digits come lowest
  // first, hence the insertion at the front.
  do {
    digits.insert(digits.begin(), static_cast<Char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  return digits;
}

struct Conversion {
  bool left = false;
  bool zero = false;
  size_t width = 0;
  bool has_precision = false;
  size_t precision = 0;
};

// The sign comes apart from the digits so that zeros can go between them. With -42 and width 6 the
// pad is 3: "-00042" with the zero flag, "   -42" without it, "-42   " with the left flag, which
// wins over zero.
template <class Char>
void AppendPadded(std::basic_string<Char>* out, std::basic_string_view<Char> body,
                  std::basic_string_view<Char> sign, const Conversion& conversion, bool numeric) {
  size_t length = sign.size() + body.size();
  size_t pad = conversion.width > length ? conversion.width - length : 0;
  if (conversion.left) {
    out->append(sign);
    out->append(body);
    out->append(pad, static_cast<Char>(' '));
  } else if (conversion.zero && numeric) {
    out->append(sign);
    out->append(pad, static_cast<Char>('0'));
    out->append(body);
  } else {
    out->append(pad, static_cast<Char>(' '));
    out->append(sign);
    out->append(body);
  }
}

template <class Char>
std::basic_string<Char> Format(std::basic_string_view<Char> format,
                               std::initializer_list<BasicFormatArg<Char>> args) {
  std::basic_string<Char> out;
  out.reserve(format.size() + 64);
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    // The text up to the next conversion goes over in one piece.
    const size_t percent = std::min(format.find(static_cast<Char>('%'), i), format.size());
    out.append(format.substr(i, percent - i));
    if (percent == format.size()) break;
    i = percent + 1;
    if (i >= format.size() || format[i] == '%') {
      // "%%", and a '%' that ends the format, stand for themselves.
      out.push_back(static_cast<Char>('%'));
      if (i < format.size()) ++i;
      continue;
    }
    Conversion conversion;
    // Zeros met here are flags, so the width starts at the first other digit: "%05d" is the zero
    // flag and width 5.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
      (format[i] == '-' ? conversion.left : conversion.zero) = true;
    }
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      conversion.width = conversion.width * 10 + static_cast<size_t>(format[i] - '0');
    }
    if (i < format.size() && format[i] == '.') {
      conversion.has_precision = true;
      for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        conversion.precision = conversion.precision * 10 + static_cast<size_t>(format[i] - '0');
      }
    }
    // A format that ends inside a conversion, such as "%5", writes nothing for it.
    if (i >= format.size()) break;
    // The type character is used up even when it is unknown: "%x" writes nothing and leaves the
    // next argument for the conversion after it.
    Char type = format[i++];
    // A missing argument writes nothing: our formats are constants, so this is a slip
    // that tests catch, not something a value can cause.
    if (next == args.end() || (type != 's' && type != 'd')) continue;
    const BasicFormatArg<Char>& arg = *next++;
    // The argument's own type decides, not the letter: a number given to %s is written as a
    // number.
    if (arg.is_text()) {
      std::basic_string_view<Char> text = arg.text();
      // "%.s" has precision 0 and gives an empty text, which is why has_precision is kept apart
      // from the value.
      if (conversion.has_precision && text.size() > conversion.precision)
        text = text.substr(0, conversion.precision);
      AppendPadded<Char>(&out, text, {}, conversion, false);
    } else {
      std::basic_string<Char> digits = NumberText<Char>(arg.number());
      static const Char kMinus[] = {'-', 0};
      std::basic_string_view<Char> sign = arg.number() < 0 ? std::basic_string_view<Char>(kMinus, 1)
                                                           : std::basic_string_view<Char>();
      AppendPadded<Char>(&out, digits, sign, conversion, true);
    }
  }
  return out;
}

}  // namespace

std::wstring FormatText(std::wstring_view format, std::initializer_list<FormatArg> args) {
  return Format<wchar_t>(format, args);
}

std::string FormatTextA(std::string_view format, std::initializer_list<FormatArgA> args) {
  return Format<char>(format, args);
}

}  // namespace pelmora
