// Time helpers shared by the storage paths and the receive loops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace pelmora {

// The point in time `t` moved by `seconds`.
inline platform::Seconds AddSeconds(platform::Seconds t, int64_t seconds) { return t + seconds; }

// Reads a decimal integer the way atoi does: leading white space, an optional sign, then
// digits up to the first other character; no digits gives 0. The value is held within
// +-999,999,999 so that no sum with it can overflow.
int64_t ReadLeadingInteger(std::basic_string_view<char> text);
int64_t ReadLeadingInteger(std::basic_string_view<wchar_t> text);

// Appends `value` (0 or more) in decimal, with zeros in front up to `width` digits: the
// parts of a date or a time, written without a format for texts made per record.
template <class Char>
void AppendNumber(std::basic_string<Char>* out, int value, int width) {
  Char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<Char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i) out->push_back('0');
  while (count > 0) out->push_back(digits[--count]);
}

}  // namespace pelmora
