// Windows process protection behind platform/process.h.
#include <windows.h>

#include "platform/process.h"

namespace platform {

// Answers the process calls through the Windows API, with empty bodies where nothing is done.
void ProtectProcess() {}

void WipeMemory(void* data, size_t size) {
  if (data != nullptr && size > 0) SecureZeroMemory(data, size);
}

std::string ComputerName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return std::string();
  // On success `size` has become the name's length without its final zero.
  return std::string(name, size);
}

void NameThisThread(const char*) {}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode fails for a file or pipe.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace platform
