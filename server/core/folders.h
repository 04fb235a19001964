// Folder routines shared by the whole server.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// The folder of the running executable, without trailing separator.
std::wstring ExeFolder();

// Creates `path` with every missing parent. Returns true when the folder exists afterwards;
// on failure `*error` (when given) gets the cause, platform::kErrorAlreadyExists when a
// file stands in the way.
bool EnsureFolderPath(const std::wstring& path, int* error = nullptr);
// The same for a folder of a tree of our own below `root` (the server's folder, or PATH):
// no level below the root may be a link (platform/files.h).
bool EnsureFolderBelow(const std::wstring& root, const std::wstring& path);

// Creates the one folder `path` (an 8-bit ANSI path) when nothing exists under that name;
// its parent must exist. Reports nothing.
void EnsureFolder(std::string_view path);
void EnsureFolder(const std::wstring& path);

}  // namespace pelmora
