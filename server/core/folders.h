// Folder routines shared by the whole server.
#pragma once

#include <memory>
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

// Opens `path`, a file in `folder` below `root`, for appending. Nearly always it opens at
// once; when it does not, `folder` is made (it may be new, or have been moved away) and the
// open tried again, whose result is returned.
platform::FileResult OpenForAppendIn(platform::FileSystem& files, const std::wstring& root,
                                     const std::wstring& folder, const std::wstring& path,
                                     std::unique_ptr<platform::WritableFile>* file);

// Creates the one folder `path` (an 8-bit ANSI path) when nothing exists under that name;
// its parent must exist. Reports nothing.
void EnsureFolder(platform::FileSystem& files, std::string_view path);
void EnsureFolder(platform::FileSystem& files, const std::wstring& path);

}  // namespace pelmora
