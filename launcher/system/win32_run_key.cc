// RegOpenKeyExW with KEY_READ | KEY_WRITE, RegQueryValueExW for presence, RegSetValueExW
// with REG_SZ and RegDeleteValueW; the key is closed with its object.
#include "launcher/system/win32_run_key.h"

#include <windows.h>

namespace tarvolin {
namespace {

constexpr wchar_t kRunKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class Win32RunKey : public RunKey {
 public:
  explicit Win32RunKey(HKEY key) : key_(key) {}
  ~Win32RunKey() override { RegCloseKey(key_); }
  Win32RunKey(const Win32RunKey&) = delete;
  Win32RunKey& operator=(const Win32RunKey&) = delete;

  bool HasValue(const std::wstring& name) override {
    // Without a buffer the call only asks whether the value is there, whatever its size.
    return RegQueryValueExW(key_, name.c_str(), nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
  }
  bool SetText(const std::wstring& name, const std::wstring& data) override {
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key_, name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()), bytes) == ERROR_SUCCESS;
  }
  bool DeleteValue(const std::wstring& name) override {
    return RegDeleteValueW(key_, name.c_str()) == ERROR_SUCCESS;
  }

 private:
  HKEY key_;
};

}  // namespace

std::unique_ptr<RunKey> Win32RunKeyRegistry::OpenRunKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunKeyPath, 0, KEY_READ | KEY_WRITE, &key) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return std::make_unique<Win32RunKey>(key);
}

}  // namespace tarvolin
