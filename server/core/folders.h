// Folder routines shared by the whole server.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace pelmora {

// The folder of the running executable, without trailing separator.
std::wstring ExeFolder();

// Creates `path` with every missing parent. Returns true when the folder exists afterwards.
bool EnsureFolderPath(platform::FileSystem& files, const std::wstring& path);
// The same for a folder of a tree of our own below `root` (the server's folder, or PATH):
// no level below the root may be a link (platform/files.h).
bool EnsureFolderBelow(platform::FileSystem& files, const std::wstring& root,
                       const std::wstring& path);

// Creates the one folder `path` (an 8-bit ANSI path) when nothing exists under that name;
// its parent must exist. Reports nothing.
void EnsureFolder(platform::FileSystem& files, std::string_view path);
void EnsureFolder(platform::FileSystem& files, const std::wstring& path);

}  // namespace pelmora
