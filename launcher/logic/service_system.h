// The Windows service "Pelmora" as the launcher sees it through the service manager: whether
// it is installed, whether it runs, and asking the manager to start or stop it.
#pragma once

#include <cstdint>

namespace tarvolin {

enum class ServiceState {
  kMissing,  // no service of that name: the launcher keeps its own server process
  kStopped,
  kStarting,  // start pending
  kRunning,
  kStopping,  // stop pending
  kUnknown,   // installed, but its state could not be read
};

// Every method may be called from the UI thread and the watchdog thread at the same time.
class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;

  // The service's state now; kMissing when it is not installed.
  virtual ServiceState Query() = 0;
  // Asks the manager to start the service and returns without waiting for it to run. True
  // when the manager took the request (or it runs already).
  virtual bool Start() = 0;
  // Asks the manager to stop the service (the server's clean stop) and returns without
  // waiting. True when the manager took the request (or it is stopped already).
  virtual bool Stop() = 0;
  // Waits at most `milliseconds` for the service to be stopped. True when it is (or is gone).
  virtual bool WaitUntilStopped(uint32_t milliseconds) = 0;
};

}  // namespace tarvolin
