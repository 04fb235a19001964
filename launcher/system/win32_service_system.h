// The Windows service "Pelmora" through the service manager (OpenSCManager, OpenService,
// QueryServiceStatus, StartService, ControlService).
#pragma once

#include "launcher/logic/service_system.h"

namespace tarvolin {

class Win32ServiceSystem : public ServiceSystem {
 public:
  ServiceState Query() override;
  bool Start() override;
  bool Stop() override;
  // Asks the manager for the state every quarter of a second.
  bool WaitUntilStopped(uint32_t milliseconds) override;
};

}  // namespace tarvolin
