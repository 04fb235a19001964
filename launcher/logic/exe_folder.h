// The folder that the launcher and the server share, and the configuration file in it.
#pragma once

#include <string>

namespace tarvolin {

inline constexpr wchar_t kConfigFileName[] = L"Pelmora.ini";

// The folder of the running executable, without a trailing separator; empty when the
// system does not say where the executable lies.
std::wstring ExeFolder();

// "Pelmora.ini" in `exe_folder`.
std::wstring ConfigFilePath(const std::wstring& exe_folder);

}  // namespace tarvolin
