// Time helpers shared by the storage paths and the receive loops.
#pragma once

#include <cstdint>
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

}  // namespace pelmora
