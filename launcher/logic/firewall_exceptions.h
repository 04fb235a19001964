// The firewall exceptions that let the gateways' records in: an authorised-application
// entry for the launcher's executable and a globally open UDP port 1809, both named
// "Pelmora". Everything here runs on the UI thread; every failure is silent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "launcher/logic/firewall_api.h"

namespace tarvolin {

inline constexpr wchar_t kFirewallEntryName[] = L"Pelmora";
inline constexpr int32_t kServerPort = 1809;

class FirewallExceptions {
 public:
  explicit FirewallExceptions(FirewallApi& api);
  // Releases the profile, when one is held, exactly once.
  ~FirewallExceptions() = default;
  FirewallExceptions(const FirewallExceptions&) = delete;
  FirewallExceptions& operator=(const FirewallExceptions&) = delete;

  // At the main dialog's construction: initialises COM and takes the current profile of the
  // local policy. Without one (COM or the firewall service unavailable) the firewall counts
  // as off. A second call keeps the profile it has.
  void FirewallInit();

  // At the dialog's start: when there is a profile and its firewall is on, makes sure of the
  // application entry for `app_path` and then, whatever that achieved, of the port entry.
  // An entry that is there and enabled is left alone; an absent or disabled one is added.
  void AddFirewallExceptions(const std::wstring& app_path);

  bool HasProfile() const { return fwProfile != nullptr; }

  // The steps, each returning the first failing result or success.
  FwResult IsAppAuthorized(const std::wstring& path, bool* authorized);
  FwResult AuthorizeApp(const std::wstring& path);
  FwResult IsPortOpen(bool* open);
  FwResult OpenPort();

 private:
  FirewallApi& api_;
  std::unique_ptr<FwProfile> fwProfile;
};

}  // namespace tarvolin
