// Windows behind platform/service_notify.h: a server running as the Windows service tells the
// service manager that it runs and that it stops (platform/windows_service.h); the manager
// keeps no watchdog. Started any other way, nobody is told.
#include "platform/service_notify.h"
#include "platform/windows_service.h"

namespace platform {
namespace {

class ServiceManagerNotifier : public ServiceNotifier {
 public:
  void Ready(std::string_view) override { ReportServiceRunning(); }
  void Stopping() override { ReportServiceStopping(); }
  void Alive() override {}
  std::chrono::microseconds WatchdogInterval() const override {
    return std::chrono::microseconds(0);
  }
};

}  // namespace

ServiceNotifier& SystemServiceNotifier() {
  static ServiceManagerNotifier notifier;
  return notifier;
}

}  // namespace platform
