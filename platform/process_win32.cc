// Windows process protection behind platform/process.h.
#include <windows.h>

#include "platform/process.h"

namespace platform {

void ProtectProcess() {}

void WipeMemory(void* data, size_t size) {
  if (data != nullptr && size > 0) SecureZeroMemory(data, size);
}

}  // namespace platform
