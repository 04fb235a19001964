// The formatter behind FormatText and FormatTextA, written once for both character types.
#include "server/core/format_text.h"

namespace pelmora {
namespace {

template <class Char>
std::basic_string<Char> NumberText(int64_t value) {
  std::basic_string<Char> digits;
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits.insert(digits.begin(), static_cast<Char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  return digits;
}

struct Spec {
  bool left = false;
  bool zero = false;
  size_t width = 0;
  bool has_precision = false;
  size_t precision = 0;
};

template <class Char>
void AppendPadded(std::basic_string<Char>* out, std::basic_string_view<Char> body,
                  std::basic_string_view<Char> sign, const Spec& spec, bool numeric) {
  size_t length = sign.size() + body.size();
  size_t pad = spec.width > length ? spec.width - length : 0;
  if (spec.left) {
    out->append(sign);
    out->append(body);
    out->append(pad, static_cast<Char>(' '));
  } else if (spec.zero && numeric) {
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
    Char c = format[i++];
    if (c != '%' || i >= format.size()) {
      out.push_back(c);
      continue;
    }
    if (format[i] == '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    Spec spec;
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
      (format[i] == '-' ? spec.left : spec.zero) = true;
    }
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      spec.width = spec.width * 10 + static_cast<size_t>(format[i] - '0');
    }
    if (i < format.size() && format[i] == '.') {
      spec.has_precision = true;
      for (++i; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        spec.precision = spec.precision * 10 + static_cast<size_t>(format[i] - '0');
      }
    }
    if (i >= format.size()) break;
    Char conversion = format[i++];
    // A missing argument writes nothing: our formats are constants, so this is a slip
    // that tests catch, not something a value can cause.
    if (next == args.end() || (conversion != 's' && conversion != 'd')) continue;
    const BasicFormatArg<Char>& arg = *next++;
    if (arg.is_text()) {
      std::basic_string_view<Char> text = arg.text();
      if (spec.has_precision && text.size() > spec.precision) text = text.substr(0, spec.precision);
      AppendPadded<Char>(&out, text, {}, spec, false);
    } else {
      std::basic_string<Char> digits = NumberText<Char>(arg.number());
      static const Char kMinus[] = {'-', 0};
      std::basic_string_view<Char> sign = arg.number() < 0 ? std::basic_string_view<Char>(kMinus, 1)
                                                           : std::basic_string_view<Char>();
      AppendPadded<Char>(&out, digits, sign, spec, true);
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
