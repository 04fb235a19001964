// The Windows Firewall objects the launcher uses, one interface per object and one method
// per property or call, so that the Windows implementation is a plain translation of each
// call and a fake can let any single call fail.
//
// Every call returns the system's result code: negative is a failure, anything else
// success. On success an object's out-parameter is set; on failure it stays empty. Objects
// handed out through a std::unique_ptr belong to the caller; destroying one releases the
// system's object exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvolin {

using FwResult = int32_t;
inline constexpr FwResult kFwOk = 0;
inline bool FwSucceeded(FwResult result) { return result >= 0; }

// IP protocol numbers, as the firewall names them.
enum class FwProtocol { kTcp = 6, kUdp = 17 };

// One authorised application (INetFwAuthorizedApplication).
class FwAuthorizedApplication {
 public:
  virtual ~FwAuthorizedApplication() = default;
  virtual FwResult GetEnabled(bool* enabled) = 0;
  virtual FwResult SetProcessImageFileName(const std::wstring& path) = 0;
  virtual FwResult SetName(const std::wstring& name) = 0;
};

// The profile's authorised applications (INetFwAuthorizedApplications).
class FwAuthorizedApplications {
 public:
  virtual ~FwAuthorizedApplications() = default;
  // The entry for the executable at `path`; fails when there is none.
  virtual FwResult Item(const std::wstring& path,
                        std::unique_ptr<FwAuthorizedApplication>* application) = 0;
  // `application` must come from FirewallApi::CreateAuthorizedApplication.
  virtual FwResult Add(FwAuthorizedApplication& application) = 0;
};

// One globally open port (INetFwOpenPort).
class FwOpenPort {
 public:
  virtual ~FwOpenPort() = default;
  virtual FwResult GetEnabled(bool* enabled) = 0;
  virtual FwResult SetPort(int32_t port) = 0;
  virtual FwResult SetProtocol(FwProtocol protocol) = 0;
  virtual FwResult SetName(const std::wstring& name) = 0;
};

// The profile's globally open ports (INetFwOpenPorts).
class FwOpenPorts {
 public:
  virtual ~FwOpenPorts() = default;
  // The entry for this port and protocol; fails when there is none.
  virtual FwResult Item(int32_t port, FwProtocol protocol,
                        std::unique_ptr<FwOpenPort>* port_entry) = 0;
  // `port_entry` must come from FirewallApi::CreateOpenPort.
  virtual FwResult Add(FwOpenPort& port_entry) = 0;
};

// A firewall profile (INetFwProfile).
class FwProfile {
 public:
  virtual ~FwProfile() = default;
  virtual FwResult GetFirewallEnabled(bool* enabled) = 0;
  virtual FwResult GetAuthorizedApplications(
      std::unique_ptr<FwAuthorizedApplications>* applications) = 0;
  virtual FwResult GetGloballyOpenPorts(std::unique_ptr<FwOpenPorts>* ports) = 0;
};

// The local firewall policy (INetFwPolicy).
class FwPolicy {
 public:
  virtual ~FwPolicy() = default;
  virtual FwResult GetCurrentProfile(std::unique_ptr<FwProfile>* profile) = 0;
};

// The firewall manager (INetFwMgr).
class FwManager {
 public:
  virtual ~FwManager() = default;
  virtual FwResult GetLocalPolicy(std::unique_ptr<FwPolicy>* policy) = 0;
};

// The objects that are created rather than reached from another one, each in process.
class FirewallApi {
 public:
  virtual ~FirewallApi() = default;
  // Initialises COM on the calling thread, apartment-threaded, for the rest of the
  // process's life. Calling it again is harmless.
  virtual FwResult InitializeCom() = 0;
  virtual FwResult CreateManager(std::unique_ptr<FwManager>* manager) = 0;
  virtual FwResult CreateAuthorizedApplication(
      std::unique_ptr<FwAuthorizedApplication>* application) = 0;
  virtual FwResult CreateOpenPort(std::unique_ptr<FwOpenPort>* port_entry) = 0;
};

}  // namespace tarvolin
