// What the server tells the service manager that runs it: that it is ready, that it is
// stopping, and, while it serves, that it is alive (the watchdog). Linux: systemd's
// notification socket through libsystemd, when the unit gives one (NOTIFY_SOCKET, as a
// Type=notify unit does); Windows: the service manager, when the server runs as the service
// "Pelmora" (platform/windows_service.h), without a watchdog; otherwise nothing is sent.
#pragma once

#include <chrono>
#include <string_view>

namespace platform {

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;

  // The server serves from now on (its record port is bound); `status` is the one line the
  // service manager shows for it ("systemctl status").
  virtual void Ready(std::string_view status) = 0;
  // The server has begun to stop.
  virtual void Stopping() = 0;
  // The server is alive: a watchdog ping, due at least once per WatchdogInterval.
  virtual void Alive() = 0;
  // The time within which the service manager expects the next Alive, counted from the
  // last one; zero when it watches nothing. Fixed for the life of the process.
  virtual std::chrono::microseconds WatchdogInterval() const = 0;
};

// The notifier of this process, with the settings the service manager gave it at start.
ServiceNotifier& SystemServiceNotifier();

}  // namespace platform
