// POSIX behind platform/windows_service.h: no process is a Windows service.
#include "platform/windows_service.h"

namespace platform {

bool RunAsServiceIfStartedByServiceManager(const std::function<int()>&, int*) { return false; }

bool RunningAsService() { return false; }

void ReportServiceRunning() {}

void ReportServiceStopping() {}

}  // namespace platform
