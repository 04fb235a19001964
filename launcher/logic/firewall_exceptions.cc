// Each step asks first and adds only what is missing or disabled, so a second start adds
// no duplicates. The manager and the policy are needed only to reach the profile.
#include "launcher/logic/firewall_exceptions.h"

namespace tarvolin {

FirewallExceptions::FirewallExceptions(FirewallApi& api) : api_(api) {}

void FirewallExceptions::FirewallInit() {
  api_.InitializeCom();
  if (fwProfile != nullptr) return;
  std::unique_ptr<FwManager> manager;
  if (!FwSucceeded(api_.CreateManager(&manager))) return;
  std::unique_ptr<FwPolicy> policy;
  if (!FwSucceeded(manager->GetLocalPolicy(&policy))) return;
  std::unique_ptr<FwProfile> profile;
  if (!FwSucceeded(policy->GetCurrentProfile(&profile))) return;
  fwProfile = std::move(profile);
}

void FirewallExceptions::AddFirewallExceptions(const std::wstring& app_path) {
  if (fwProfile == nullptr) return;
  bool enabled = false;
  if (!FwSucceeded(fwProfile->GetFirewallEnabled(&enabled)) || !enabled) return;

  bool authorized = false;
  if (FwSucceeded(IsAppAuthorized(app_path, &authorized)) && !authorized) AuthorizeApp(app_path);

  bool open = false;
  if (FwSucceeded(IsPortOpen(&open)) && !open) OpenPort();
}

FwResult FirewallExceptions::IsAppAuthorized(const std::wstring& path, bool* authorized) {
  *authorized = false;
  std::unique_ptr<FwAuthorizedApplications> applications;
  FwResult result = fwProfile->GetAuthorizedApplications(&applications);
  if (!FwSucceeded(result)) return result;
  std::unique_ptr<FwAuthorizedApplication> application;
  // Item fails when there is no entry for the path: that is an answer, not a failure.
  if (!FwSucceeded(applications->Item(path, &application))) return kFwOk;
  bool enabled = false;
  result = application->GetEnabled(&enabled);
  if (!FwSucceeded(result)) return result;
  *authorized = enabled;
  return kFwOk;
}

FwResult FirewallExceptions::AuthorizeApp(const std::wstring& path) {
  std::unique_ptr<FwAuthorizedApplications> applications;
  FwResult result = fwProfile->GetAuthorizedApplications(&applications);
  if (!FwSucceeded(result)) return result;
  std::unique_ptr<FwAuthorizedApplication> application;
  result = api_.CreateAuthorizedApplication(&application);
  if (!FwSucceeded(result)) return result;
  result = application->SetProcessImageFileName(path);
  if (!FwSucceeded(result)) return result;
  result = application->SetName(kFirewallEntryName);
  if (!FwSucceeded(result)) return result;
  return applications->Add(*application);
}

FwResult FirewallExceptions::IsPortOpen(bool* open) {
  *open = false;
  std::unique_ptr<FwOpenPorts> ports;
  FwResult result = fwProfile->GetGloballyOpenPorts(&ports);
  if (!FwSucceeded(result)) return result;
  std::unique_ptr<FwOpenPort> port;
  // Item matches port and protocol together: an open TCP 1809 is not the server's port.
  if (!FwSucceeded(ports->Item(kServerPort, FwProtocol::kUdp, &port))) return kFwOk;
  bool enabled = false;
  result = port->GetEnabled(&enabled);
  if (!FwSucceeded(result)) return result;
  *open = enabled;
  return kFwOk;
}

FwResult FirewallExceptions::OpenPort() {
  std::unique_ptr<FwOpenPorts> ports;
  FwResult result = fwProfile->GetGloballyOpenPorts(&ports);
  if (!FwSucceeded(result)) return result;
  std::unique_ptr<FwOpenPort> port;
  result = api_.CreateOpenPort(&port);
  if (!FwSucceeded(result)) return result;
  result = port->SetPort(kServerPort);
  if (!FwSucceeded(result)) return result;
  result = port->SetProtocol(FwProtocol::kUdp);
  if (!FwSucceeded(result)) return result;
  result = port->SetName(kFirewallEntryName);
  if (!FwSucceeded(result)) return result;
  return ports->Add(*port);
}

}  // namespace tarvolin
