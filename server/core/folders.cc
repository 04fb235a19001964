// Folder routines over the platform layer.
#include "server/core/folders.h"

#include "platform/text.h"

namespace pelmora {

std::wstring ExeFolder() { return platform::FolderOf(platform::ExecutablePath()); }

bool EnsureFolderPath(platform::FileSystem& files, const std::wstring& path) {
  return platform::MakeFolderPath(files, path).ok();
}

bool EnsureFolderBelow(platform::FileSystem& files, const std::wstring& root,
                       const std::wstring& path) {
  return platform::MakeFolderPath(files, path, root).ok();
}

void EnsureFolder(platform::FileSystem& files, std::string_view path) {
  EnsureFolder(files, platform::AnsiToWide(path));
}

// Something already there under that name is refused by the call itself.
void EnsureFolder(platform::FileSystem& files, const std::wstring& path) {
  files.MakeFolder(path, {});
}

}  // namespace pelmora
