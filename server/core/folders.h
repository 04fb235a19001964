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

// Creates the one folder `path` (an 8-bit ANSI path) when nothing exists under that name;
// its parent must exist. Reports nothing.
void EnsureFolder(std::string_view path);
void EnsureFolder(const std::wstring& path);

}  // namespace pelmora
