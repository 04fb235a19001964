// Folder routines over the platform layer.
#include "server/core/folders.h"

#include "platform/files.h"
#include "platform/text.h"

namespace pelmora {

std::wstring ExeFolder() { return platform::FolderOf(platform::ExecutablePath()); }

bool EnsureFolderPath(const std::wstring& path, int* error) {
  int code = 0;
  bool made = platform::MakeFolderPath(path, &code);
  if (error != nullptr) *error = code;
  return made;
}

bool EnsureFolderBelow(const std::wstring& root, const std::wstring& path) {
  int code = 0;
  return platform::MakeFolderPath(path, &code, root);
}

void EnsureFolder(std::string_view path) { EnsureFolder(platform::AnsiToWide(path)); }

void EnsureFolder(const std::wstring& path) {
  if (!platform::PathExists(path)) platform::MakeFolder(path);
}

}  // namespace pelmora
