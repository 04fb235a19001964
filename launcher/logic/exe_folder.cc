// The executable's folder comes from the platform layer, which also knows the separator.
#include "launcher/logic/exe_folder.h"

#include "platform/files.h"

namespace tarvolin {

std::wstring ExeFolder() { return platform::FolderOf(platform::ExecutablePath()); }

std::wstring ConfigFilePath(const std::wstring& exe_folder) {
  return platform::JoinPath(exe_folder, kConfigFileName);
}

}  // namespace tarvolin
