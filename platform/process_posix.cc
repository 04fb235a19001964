// POSIX process protection behind platform/process.h.
#include <string.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include "platform/process.h"

namespace platform {

// Shields the process's files and memory through system calls and answers small questions about
// its host, threads and terminal; umask 027 turns a requested file mode of 0666 into 0640.
void ProtectProcess() {
  umask(027);
#if defined(__linux__)
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void WipeMemory(void* data, size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

std::string ComputerName() {
  char name[256] = {};
  // Holding back one byte keeps a final zero even if the name is cut.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace platform
