// The Windows Firewall through its COM interfaces (INetFwMgr and the objects reached from
// it), every object created in process.
#pragma once

#include "launcher/logic/firewall_api.h"

namespace tarvolin {

class Win32FirewallApi : public FirewallApi {
 public:
  // CoInitializeEx, apartment-threaded. COM then stays initialised on this thread for the
  // rest of the process's life: the profile may be released at any time before it ends.
  FwResult InitializeCom() override;
  FwResult CreateManager(std::unique_ptr<FwManager>* manager) override;
  FwResult CreateAuthorizedApplication(
      std::unique_ptr<FwAuthorizedApplication>* application) override;
  FwResult CreateOpenPort(std::unique_ptr<FwOpenPort>* port_entry) override;
};

}  // namespace tarvolin
