// Folder routines over the platform layer.
#include "server/core/folders.h"

#include "platform/text.h"

namespace pelmora {

// Finds the executable's folder, creates folders and opens files for appending, leaving the work
// itself to the platform layer. The folder path routines reduce its result to a bool, and the
// append routine falls back on them when its first open fails.
std::wstring ExeFolder() { return platform::FolderOf(platform::ExecutablePath()); }

bool EnsureFolderPath(platform::FileSystem& files, const std::wstring& path) {
  return platform::MakeFolderPath(files, path).ok();
}

bool EnsureFolderBelow(platform::FileSystem& files, const std::wstring& root,
                       const std::wstring& path) {
  return platform::MakeFolderPath(files, path, root).ok();
}

platform::FileResult OpenForAppendIn(platform::FileSystem& files, const std::wstring& root,
                                     const std::wstring& folder, const std::wstring& path,
                                     std::unique_ptr<platform::WritableFile>* file) {
  platform::FileResult result = files.OpenForAppend(path, root, file);
  if (result.ok()) return result;
  // The outcome is not looked at here: the second open is tried in either case, and its result
  // tells the caller.
  EnsureFolderBelow(files, root, folder);
  return files.OpenForAppend(path, root, file);
}

void EnsureFolder(platform::FileSystem& files, std::string_view path) {
  EnsureFolder(files, platform::AnsiToWide(path));
}

// Something already there under that name is refused by the call itself.
void EnsureFolder(platform::FileSystem& files, const std::wstring& path) {
  files.MakeFolder(path, {});
}

}  // namespace pelmora
