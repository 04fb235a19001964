// Toolhelp, the server's stop event, OpenProcess + TerminateProcess and CreateProcessW. Stateless,
// so the UI thread and the watchdog thread may use one object at the same time.
#include "launcher/system/win32_process_system.h"

#include <windows.h>
// Needs the types of <windows.h>.
#include <tlhelp32.h>

#include "platform/stop_request.h"

namespace tarvolin {
namespace {

// A kernel handle closed with its owner.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

bool Win32ProcessSystem::Snapshot(std::vector<ProcessEntry>* processes) {
  processes->clear();
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    processes->push_back({entry.szExeFile, entry.th32ProcessID});
  }
  return true;
}

uint32_t Win32ProcessSystem::CurrentProcessId() { return GetCurrentProcessId(); }

bool Win32ProcessSystem::RequestStop(uint32_t id) { return platform::AskProcessToStop(id); }

bool Win32ProcessSystem::WaitForExit(uint32_t id, uint32_t milliseconds) {
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, id));
  // No process of that id any more: it has ended.
  if (!process.valid()) return GetLastError() == ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

bool Win32ProcessSystem::Terminate(uint32_t id) {
  // Ending the process is the only right needed.
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
  return process.valid() && TerminateProcess(process.get(), 0) != 0;
}

bool Win32ProcessSystem::StartHidden(const std::wstring& folder, const std::wstring& name) {
  SetCurrentDirectoryW(folder.c_str());
  const std::wstring program = folder + L"\\" + name;
  std::wstring command_line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &startup, &started)) {
    return false;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

}  // namespace tarvolin
