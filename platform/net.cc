// What both platforms share of platform/net.h: address texts.
#include "platform/net.h"

namespace platform {

// Address texts are made and read here rather than by the socket library: on Windows
// inet_ntoa and inet_addr need a started library, and inet_addr takes forms ("1", "0x7f.1")
// that inet_pton refuses. Both builds take four decimal numbers of 0 to 255 without leading
// zeros.
std::string AddressText(uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) text += '.';
  }
  return text;
}

bool ParseAddress(std::string_view text, uint32_t* address) {
  text = text.substr(0, text.find('\0'));  // a C string ends there
  uint32_t value = 0;
  int parts = 0;
  size_t at = 0;
  while (parts < 4) {
    size_t start = at;
    uint32_t part = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      part = part * 10 + static_cast<uint32_t>(text[at++] - '0');
    }
    const size_t digits = at - start;
    if (digits == 0 || part > 255 || (digits > 1 && text[start] == '0')) return false;
    value = (value << 8) | part;
    if (++parts < 4) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
  }
  if (at != text.size()) return false;
  *address = value;
  return true;
}

}  // namespace platform
