// Windows behind platform/service_notify.h: the server has no service manager to tell.
#include "platform/service_notify.h"

namespace platform {
namespace {

class SilentNotifier : public ServiceNotifier {
 public:
  void Ready(std::string_view) override {}
  void Stopping() override {}
  void Alive() override {}
  std::chrono::microseconds WatchdogInterval() const override {
    return std::chrono::microseconds(0);
  }
};

}  // namespace

ServiceNotifier& SystemServiceNotifier() {
  static SilentNotifier notifier;
  return notifier;
}

}  // namespace platform
