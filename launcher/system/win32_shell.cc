// ShellExecuteW with the verb "open", no owner window and no working directory.
#include "launcher/system/win32_shell.h"

#include <windows.h>
// Needs the types of <windows.h>.
#include <shellapi.h>

namespace tarvolin {

bool Win32Shell::OpenExplorer(const std::wstring& current_folder, const std::wstring& parameters) {
  SetCurrentDirectoryW(current_folder.c_str());
  HINSTANCE result =
      ShellExecuteW(nullptr, L"open", L"Explorer.exe", parameters.c_str(), nullptr, SW_SHOWNORMAL);
  // The result is a number that the shell returns in a handle's type; above 32 is success.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool Win32Shell::OpenPage(const std::wstring& url) {
  HINSTANCE result = ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace tarvolin
