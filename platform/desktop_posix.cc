// The POSIX stand-in for a message box: a line on stderr.
#include <cstdio>

#include "platform/desktop.h"
#include "platform/text.h"

namespace platform {

bool ShowMessageBox(std::wstring_view caption, std::wstring_view text, BoxKind) {
  std::string line = WideToAnsi(caption) + ": " + WideToAnsi(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return false;
}

}  // namespace platform
