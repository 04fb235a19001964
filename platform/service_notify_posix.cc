// systemd's service notifications behind platform/service_notify.h, through libsystemd's
// sd_notify: without NOTIFY_SOCKET in the environment it sends nothing.
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

#include "platform/service_notify.h"

namespace platform {
namespace {

constexpr char kReady[] = "READY=1\nSTATUS=";
constexpr char kStopping[] = "STOPPING=1\nSTATUS=stopping";
constexpr char kAlive[] = "WATCHDOG=1";

class SystemdNotifier : public ServiceNotifier {
 public:
  SystemdNotifier() {
    // WATCHDOG_USEC, and WATCHDOG_PID when given naming this process: a child that
    // inherited the environment is not the one watched.
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) interval_ = std::chrono::microseconds(usec);
  }

  void Ready(std::string_view status) override {
    // A status ends at its first line end: the protocol is one assignment per line.
    Send(std::string(kReady).append(status.substr(0, status.find('\n'))));
  }
  void Stopping() override { Send(kStopping); }
  void Alive() override { Send(kAlive); }
  std::chrono::microseconds WatchdogInterval() const override { return interval_; }

 private:
  // A message that cannot be sent changes nothing for the server: the service manager
  // then acts on what it did not hear (a start that never became ready, a missed ping).
  static void Send(const std::string& message) { sd_notify(0, message.c_str()); }

  std::chrono::microseconds interval_{0};
};

}  // namespace

ServiceNotifier& SystemServiceNotifier() {
  static SystemdNotifier notifier;
  return notifier;
}

}  // namespace platform
