// The kernel's random source behind platform/random.h.
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace platform {

bool FillRandom(void* buffer, size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // Blocks only until the kernel's pool was first seeded, early in boot.
    const ssize_t n = getrandom(at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
