// Each call opens the manager and the service anew and closes them again: the service may be
// installed or removed while the launcher runs, and a handle kept open would outlive that.
#include "launcher/system/win32_service_system.h"

#include <windows.h>

#include "platform/windows_service.h"

namespace tarvolin {
namespace {

constexpr DWORD kWaitStepMs = 250;

// A service-manager handle, closed when it goes.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// The manager, for connecting only: enough to open a service by name.
ServiceHandle OpenManager() {
  return ServiceHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
}

ServiceState StateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::kStopped;
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      return ServiceState::kStarting;
    case SERVICE_RUNNING:
      return ServiceState::kRunning;
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
    case SERVICE_PAUSED:
      return ServiceState::kStopping;
    default:
      return ServiceState::kUnknown;
  }
}

}  // namespace

ServiceState Win32ServiceSystem::Query() {
  ServiceHandle manager = OpenManager();
  // Without the manager nothing says that a service is there.
  if (manager.get() == nullptr) return ServiceState::kMissing;
  ServiceHandle service(
      OpenServiceW(manager.get(), platform::kWindowsServiceName, SERVICE_QUERY_STATUS));
  if (service.get() == nullptr) {
    return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ServiceState::kMissing
                                                          : ServiceState::kUnknown;
  }
  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(service.get(), &status)) return ServiceState::kUnknown;
  return StateOf(status.dwCurrentState);
}

bool Win32ServiceSystem::Start() {
  ServiceHandle manager = OpenManager();
  if (manager.get() == nullptr) return false;
  ServiceHandle service(OpenServiceW(manager.get(), platform::kWindowsServiceName, SERVICE_START));
  if (service.get() == nullptr) return false;
  return StartServiceW(service.get(), 0, nullptr) ||
         GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
}

bool Win32ServiceSystem::Stop() {
  ServiceHandle manager = OpenManager();
  if (manager.get() == nullptr) return false;
  ServiceHandle service(OpenServiceW(manager.get(), platform::kWindowsServiceName, SERVICE_STOP));
  if (service.get() == nullptr) return false;
  SERVICE_STATUS status = {};
  return ControlService(service.get(), SERVICE_CONTROL_STOP, &status) ||
         GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
}

bool Win32ServiceSystem::WaitUntilStopped(uint32_t milliseconds) {
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    const ServiceState state = Query();
    if (state == ServiceState::kStopped || state == ServiceState::kMissing) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(kWaitStepMs);
  }
}

}  // namespace tarvolin
