// The system's preferred random generator behind platform/random.h (Windows Vista and later).
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <climits>

#include "platform/random.h"

namespace platform {

bool FillRandom(void* buffer, size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, at, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    at += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace platform
