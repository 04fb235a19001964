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

class Win32ChildProcess : public ChildProcess {
 public:
  Win32ChildProcess(HANDLE process, uint32_t id) : process_(process), id_(id) {}
  uint32_t id() const override { return id_; }
  std::optional<uint32_t> WaitForExitCode() override {
    DWORD code = 0;
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_.get(), &code)) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(code);
  }

 private:
  Handle process_;
  const uint32_t id_;
};

// Starts `folder`\`name` with `arguments` in `folder`, window hidden; the thread's handle
// is closed, the process's is handed to the caller (who closes it). False when it did not
// start.
bool StartInFolder(const std::wstring& folder, const std::wstring& name,
                   const std::wstring& arguments, PROCESS_INFORMATION* started) {
  const std::wstring program = folder + L"\\" + name;
  std::wstring command_line = CommandLineFor(program, arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &startup, started)) {
    return false;
  }
  CloseHandle(started->hThread);
  return true;
}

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
  PROCESS_INFORMATION started{};
  if (!StartInFolder(folder, name, std::wstring(), &started)) return false;
  CloseHandle(started.hProcess);
  return true;
}

std::unique_ptr<ChildProcess> Win32ProcessSystem::StartCommand(const std::wstring& folder,
                                                               const std::wstring& name,
                                                               const std::wstring& arguments) {
  PROCESS_INFORMATION started{};
  if (!StartInFolder(folder, name, arguments, &started)) return nullptr;
  return std::make_unique<Win32ChildProcess>(started.hProcess, started.dwProcessId);
}

}  // namespace tarvolin
