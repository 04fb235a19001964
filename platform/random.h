// Unpredictable bytes from the system's cryptographic source, for secrets such as the HTTP
// endpoint's session values.
#pragma once

#include <cstddef>

namespace platform {

// Fills `size` bytes at `buffer` (Linux: getrandom; Windows: BCryptGenRandom with the
// system's preferred generator). False when the source failed; the bytes are then not to
// be used.
bool FillRandom(void* buffer, size_t size);

}  // namespace platform
