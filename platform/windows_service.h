// The server as the Windows service "Pelmora": when the service manager started the process,
// the server runs inside the service's main routine and tells the manager how it goes
// (starting, running, stopping, stopped); started any other way (the launcher, a double
// click, a console) it runs as it always has. On POSIX no process is such a service.
#pragma once

#include <functional>

namespace platform {

// The service's name, as the installer registers it and the launcher looks it up.
inline constexpr wchar_t kWindowsServiceName[] = L"Pelmora";

// When the service manager started this process: runs `serve` as the service and returns
// true once the service has stopped, with `serve`'s result in `exit_code`. The manager hears
// "start pending" before `serve` runs, "running" from ReportServiceRunning, "stop pending"
// from a stop or shutdown request (which becomes RequestStop, platform/stop_request.h) or
// ReportServiceStopping, and "stopped" with the exit code at the end (0 a clean stop,
// anything else a failure, after which the manager's recovery actions apply). False at once,
// `serve` not called, when the process was started any other way. Call once, from the
// entry point's thread, before anything slow: the manager waits 30 s for the call.
bool RunAsServiceIfStartedByServiceManager(const std::function<int()>& serve, int* exit_code);

// True inside `serve` of a service (above). A service has no desktop anybody sees: message
// boxes are not shown (platform/desktop.h).
bool RunningAsService();

// The service serves from now on; nothing when the process is no service.
void ReportServiceRunning();
// The service has begun to stop; repeated calls tell the manager that the stop goes on.
// Nothing when the process is no service.
void ReportServiceStopping();

}  // namespace platform
