// Windows behind platform/windows_service.h: the service control dispatcher on the entry
// point's thread, the service's main routine on the thread the dispatcher gives it, and the
// control handler, which runs on the dispatcher's thread. The callbacks are WINAPI, as the
// service manager calls them (stdcall on 32-bit Windows).
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/stop_request.h"
#include "platform/windows_service.h"

namespace platform {
namespace {

// How long the manager is to wait before it takes a service that says nothing more for hung.
// Start-up reads the day's records back for the duplicate filter and the counters; a stop
// finishes the batch in hand and waits for the forwarder's transaction (its own bound is
// 10 s), then writes the totals and the stop line.
constexpr DWORD kStartWaitHintMs = 30000;
constexpr DWORD kStopWaitHintMs = 20000;

// The service's state, shared by the main routine's thread and the handler's.
class ServiceState {
 public:
  void Begin(SERVICE_STATUS_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = handle;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    SetLocked(SERVICE_START_PENDING, 0, kStartWaitHintMs);
  }
  void Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once stopping, the service never says "running" again.
    if (handle_ == nullptr || status_.dwCurrentState != SERVICE_START_PENDING) return;
    SetLocked(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  }
  void Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == nullptr || status_.dwCurrentState == SERVICE_STOPPED) return;
    SetLocked(SERVICE_STOP_PENDING, 0, kStopWaitHintMs);
  }
  void Stopped(int exit_code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == nullptr) return;
    if (exit_code != 0) {
      status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status_.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
    }
    SetLocked(SERVICE_STOPPED, 0, 0);
    // The handle needs no closing; nothing is reported after "stopped".
    handle_ = nullptr;
  }

 private:
  void SetLocked(DWORD state, DWORD accepted, DWORD wait_hint_ms) {
    // A pending state counts its reports up, so that the manager sees it move on.
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending && state == status_.dwCurrentState ? status_.dwCheckPoint + 1
                           : pending                                  ? 1
                                                                      : 0;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    status_.dwWaitHint = wait_hint_ms;
    SetServiceStatus(handle_, &status_);
  }

  std::mutex mutex_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_ = {};
};

ServiceState service_state;
std::atomic<bool> as_service{false};
// The routine that serves and its result, for the main routine; set before the dispatcher
// starts and read only on the main routine's thread.
const std::function<int()>* service_serve = nullptr;
int service_exit_code = 0;

// The image name of the process `id` in `snapshot`; empty when it is not listed.
std::wstring ImageNameOf(HANDLE snapshot, DWORD id) {
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == id) return entry.szExeFile;
  }
  return std::wstring();
}

// True when the process that started this one is the service manager, services.exe: the
// only one that starts a service. Asked before the dispatcher, which in a process that the
// manager did not start fails at once on Windows but only after some 10 s under Wine.
bool StartedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // Without the list, the dispatcher decides.
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  const std::wstring parent_name = found ? ImageNameOf(snapshot, parent) : std::wstring();
  CloseHandle(snapshot);
  if (!found) return true;
  return lstrcmpiW(parent_name.c_str(), L"services.exe") == 0;
}

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      service_state.Stopping();
      RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(kWindowsServiceName, ServiceControlHandler, nullptr);
  // Without a handle the manager cannot be told anything; it ends the service on its own.
  if (handle == nullptr) return;
  as_service.store(true);
  service_state.Begin(handle);
  service_exit_code = (*service_serve)();
  service_state.Stopped(service_exit_code);
}

}  // namespace

bool RunAsServiceIfStartedByServiceManager(const std::function<int()>& serve, int* exit_code) {
  if (!StartedByServiceManager()) return false;
  service_serve = &serve;
  wchar_t name[] = L"Pelmora";
  static_assert(sizeof name == sizeof kWindowsServiceName);
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped. It fails at once with
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in a process that the manager did not start; any
  // other failure also means: serve as a program.
  if (!StartServiceCtrlDispatcherW(table)) {
    service_serve = nullptr;
    return false;
  }
  service_serve = nullptr;
  if (exit_code != nullptr) *exit_code = service_exit_code;
  return true;
}

bool RunningAsService() { return as_service.load(); }

void ReportServiceRunning() { service_state.Running(); }

void ReportServiceStopping() { service_state.Stopping(); }

}  // namespace platform
