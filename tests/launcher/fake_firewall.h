// A fake of the Windows Firewall objects: a profile with its applications and open ports,
// any single call made to fail by its name, and a count of the objects not yet released.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "launcher/logic/firewall_api.h"

namespace tarvolin::testing {

// Hands objects out along a chain, from manager to policy to profile to the two collections, and
// each object keeps a raw pointer back to this fake, so the fake has to outlive them. A call on
// any of them goes through Call, which logs the name before it decides on failure. A test sets the
// profile's state and the failing names, runs the code, then reads the added lists, the log and
// live_objects. Created entries stay loose until an Add copies their values into the maps, where a
// later Item finds them.
class FakeFirewall : public FirewallApi {
 public:
  static constexpr FwResult kFail = static_cast<FwResult>(0x80004005u);  // E_FAIL

  struct AddedApplication {
    std::wstring path;
    std::wstring name;
    bool operator==(const AddedApplication&) const = default;
  };
  struct AddedPort {
    int32_t port;
    FwProtocol protocol;
    std::wstring name;
    bool operator==(const AddedPort&) const = default;
  };

  // The profile's state.
  bool firewall_enabled = true;
  // A missing key and a false value differ: Item fails for the first, but hands out an entry that
  // reports itself disabled for the second. Paths are compared exactly, upper and lower case
  // included.
  std::map<std::wstring, bool> applications;                  // path: enabled
  // The protocol is part of the key, so TCP 1809 and UDP 1809 are two separate entries.
  std::map<std::pair<int32_t, FwProtocol>, bool> open_ports;  // port and protocol: enabled
  // Calls named here fail, e.g. "Applications.Add".
  std::set<std::string> failing;

  // What happened.
  std::vector<std::string> calls;
  // Grows with every successful Add. Adding one path twice gives two elements here but still one
  // key in applications, which is how a test can notice duplicates.
  std::vector<AddedApplication> added_applications;
  std::vector<AddedPort> added_ports;
  int live_objects = 0;

  FwResult InitializeCom() override { return Call("InitializeCom"); }
  FwResult CreateManager(std::unique_ptr<FwManager>* manager) override {
    return Make<Manager>("CreateManager", manager);
  }
  FwResult CreateAuthorizedApplication(
      std::unique_ptr<FwAuthorizedApplication>* application) override {
    return Make<Application>("CreateAuthorizedApplication", application);
  }
  FwResult CreateOpenPort(std::unique_ptr<FwOpenPort>* port_entry) override {
    return Make<Port>("CreateOpenPort", port_entry);
  }

 private:
  // The name is logged first, so failed calls appear in calls too. Names must match in full; an
  // empty string in failing matches no call.
  FwResult Call(const std::string& name) {
    calls.push_back(name);
    return failing.contains(name) ? kFail : kFwOk;
  }
  // Fake comes first because callers name it, while Interface is deduced from out. On failure *out
  // keeps what it held.
  template <class Fake, class Interface>
  FwResult Make(const std::string& name, std::unique_ptr<Interface>* out) {
    FwResult result = Call(name);
    if (FwSucceeded(result)) *out = std::make_unique<Fake>(this);
    return result;
  }

  // Counts itself among the live objects while it exists.
  class Tracked {
   public:
    explicit Tracked(FakeFirewall* firewall) : firewall_(firewall) { ++firewall_->live_objects; }
    ~Tracked() { --firewall_->live_objects; }
    // A copy would be destroyed without having been counted, and live_objects would drop below the
    // true number.
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   protected:
    FakeFirewall* firewall_;
  };

  class Application : public FwAuthorizedApplication, public Tracked {
   public:
    // The defaults serve Make, which passes only the firewall. Since a fresh entry is enabled,
    // adding one over a disabled entry turns that path on.
    explicit Application(FakeFirewall* firewall, std::wstring path = L"", bool enabled = true)
        : Tracked(firewall), path_(std::move(path)), enabled_(enabled) {}
    FwResult GetEnabled(bool* enabled) override {
      FwResult result = firewall_->Call("Application.Enabled");
      if (FwSucceeded(result)) *enabled = enabled_;
      return result;
    }
    FwResult SetProcessImageFileName(const std::wstring& path) override {
      FwResult result = firewall_->Call("Application.ProcessImageFileName");
      if (FwSucceeded(result)) path_ = path;
      return result;
    }
    FwResult SetName(const std::wstring& name) override {
      FwResult result = firewall_->Call("Application.Name");
      if (FwSucceeded(result)) name_ = name;
      return result;
    }
    std::wstring path_;
    std::wstring name_;
    bool enabled_;
  };

  class Applications : public FwAuthorizedApplications, public Tracked {
   public:
    using Tracked::Tracked;
    // A path that is not listed and a call made to fail give the same kFail, so the caller cannot
    // tell them apart; application is left untouched in both cases.
    FwResult Item(const std::wstring& path,
                  std::unique_ptr<FwAuthorizedApplication>* application) override {
      FwResult result = firewall_->Call("Applications.Item");
      if (!FwSucceeded(result)) return result;
      auto found = firewall_->applications.find(path);
      if (found == firewall_->applications.end()) return kFail;
      *application = std::make_unique<Application>(firewall_, path, found->second);
      return kFwOk;
    }
    // Copies the values and takes no ownership: changing the entry afterwards does not alter the
    // profile.
    FwResult Add(FwAuthorizedApplication& application) override {
      FwResult result = firewall_->Call("Applications.Add");
      if (!FwSucceeded(result)) return result;
      // Throws std::bad_cast if the entry is not this fake's own Application.
      auto& added = dynamic_cast<Application&>(application);
      firewall_->added_applications.push_back({added.path_, added.name_});
      // Replaces an existing value, so a path stored as false becomes true when a fresh entry is
      // added.
      firewall_->applications[added.path_] = added.enabled_;
      return kFwOk;
    }
  };

  class Port : public FwOpenPort, public Tracked {
   public:
    // Port 0 with TCP is only the starting state; Ports::Add stores whatever the setters left, so
    // a skipped SetProtocol shows up as TCP in added_ports.
    explicit Port(FakeFirewall* firewall, int32_t port = 0, FwProtocol protocol = FwProtocol::kTcp,
                  bool enabled = true)
        : Tracked(firewall), port_(port), protocol_(protocol), enabled_(enabled) {}
    FwResult GetEnabled(bool* enabled) override {
      FwResult result = firewall_->Call("Port.Enabled");
      if (FwSucceeded(result)) *enabled = enabled_;
      return result;
    }
    FwResult SetPort(int32_t port) override {
      FwResult result = firewall_->Call("Port.Port");
      if (FwSucceeded(result)) port_ = port;
      return result;
    }
    FwResult SetProtocol(FwProtocol protocol) override {
      FwResult result = firewall_->Call("Port.Protocol");
      if (FwSucceeded(result)) protocol_ = protocol;
      return result;
    }
    FwResult SetName(const std::wstring& name) override {
      FwResult result = firewall_->Call("Port.Name");
      if (FwSucceeded(result)) name_ = name;
      return result;
    }
    int32_t port_;
    FwProtocol protocol_;
    std::wstring name_;
    bool enabled_;
  };

  class Ports : public FwOpenPorts, public Tracked {
   public:
    using Tracked::Tracked;
    FwResult Item(int32_t port, FwProtocol protocol,
                  std::unique_ptr<FwOpenPort>* port_entry) override {
      FwResult result = firewall_->Call("Ports.Item");
      if (!FwSucceeded(result)) return result;
      // Both halves must match: with only TCP 1809 stored, asking for UDP 1809 ends in kFail.
      auto found = firewall_->open_ports.find({port, protocol});
      if (found == firewall_->open_ports.end()) return kFail;
      *port_entry = std::make_unique<Port>(firewall_, port, protocol, found->second);
      return kFwOk;
    }
    FwResult Add(FwOpenPort& port_entry) override {
      FwResult result = firewall_->Call("Ports.Add");
      if (!FwSucceeded(result)) return result;
      auto& added = dynamic_cast<Port&>(port_entry);
      firewall_->added_ports.push_back({added.port_, added.protocol_, added.name_});
      firewall_->open_ports[{added.port_, added.protocol_}] = added.enabled_;
      return kFwOk;
    }
  };

  class Profile : public FwProfile, public Tracked {
   public:
    using Tracked::Tracked;
    FwResult GetFirewallEnabled(bool* enabled) override {
      // Even a failing read gives a value here: only the result may decide.
      *enabled = firewall_->firewall_enabled;
      // Called after the value is written, so a failing read still leaves the profile's real
      // setting in *enabled.
      return firewall_->Call("Profile.FirewallEnabled");
    }
    FwResult GetAuthorizedApplications(
        std::unique_ptr<FwAuthorizedApplications>* applications) override {
      return firewall_->Make<Applications>("Profile.AuthorizedApplications", applications);
    }
    FwResult GetGloballyOpenPorts(std::unique_ptr<FwOpenPorts>* ports) override {
      return firewall_->Make<Ports>("Profile.GloballyOpenPorts", ports);
    }
  };

  class Policy : public FwPolicy, public Tracked {
   public:
    using Tracked::Tracked;
    FwResult GetCurrentProfile(std::unique_ptr<FwProfile>* profile) override {
      return firewall_->Make<Profile>("Policy.CurrentProfile", profile);
    }
  };

  class Manager : public FwManager, public Tracked {
   public:
    using Tracked::Tracked;
    FwResult GetLocalPolicy(std::unique_ptr<FwPolicy>* policy) override {
      return firewall_->Make<Policy>("Manager.LocalPolicy", policy);
    }
  };
};

}  // namespace tarvolin::testing
