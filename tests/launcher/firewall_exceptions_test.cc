#include "launcher/logic/firewall_exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/launcher/fake_firewall.h"

namespace tarvolin {
namespace {

using testing::FakeFirewall;
using Added = FakeFirewall::AddedApplication;
using AddedPort = FakeFirewall::AddedPort;

constexpr wchar_t kPath[] = L"D:\\calls\\Tarvolin.exe";
const std::pair<int32_t, FwProtocol> kUdp1809{1809, FwProtocol::kUdp};
const std::pair<int32_t, FwProtocol> kTcp1809{1809, FwProtocol::kTcp};

// Runs the launcher's firewall work as its main dialog does: the profile at construction,
// the exceptions at the dialog's start.
void RunAtStart(FakeFirewall& firewall) {
  FirewallExceptions exceptions(firewall);
  exceptions.FirewallInit();
  exceptions.AddFirewallExceptions(kPath);
}

TEST(FirewallExceptionsTest, AddsWhatIsAbsentOrDisabledAndLeavesWhatIsEnabled) {
  struct Case {
    const char* what;
    std::map<std::wstring, bool> applications;
    std::map<std::pair<int32_t, FwProtocol>, bool> ports;
    bool adds_application;
    bool adds_port;
  };
  const Case cases[] = {
      {"both present and enabled", {{kPath, true}}, {{kUdp1809, true}}, false, false},
      {"both absent", {}, {}, true, true},
      {"both present but disabled", {{kPath, false}}, {{kUdp1809, false}}, true, true},
      // Item(port, protocol) matches both: an open TCP 1809 is not the server's port.
      {"only TCP 1809 open", {{kPath, true}}, {{kTcp1809, true}}, false, true},
      // The launcher moved: the entry of its old folder is not its entry.
      {"an entry for an old folder",
       {{L"C:\\old\\Tarvolin.exe", true}},
       {{kUdp1809, true}},
       true,
       false},
  };
  for (const Case& c : cases) {
    FakeFirewall firewall;
    firewall.applications = c.applications;
    firewall.open_ports = c.ports;
    RunAtStart(firewall);

    std::vector<Added> applications;
    if (c.adds_application) applications.push_back({kPath, L"Pelmora"});
    std::vector<AddedPort> ports;
    if (c.adds_port) ports.push_back({1809, FwProtocol::kUdp, L"Pelmora"});
    EXPECT_EQ(firewall.added_applications, applications) << c.what;
    EXPECT_EQ(firewall.added_ports, ports) << c.what;
    EXPECT_EQ(firewall.live_objects, 0) << c.what << ": an object was not released";
  }
}

TEST(FirewallExceptionsTest, NothingIsAddedWhenTheFirewallIsOffOrUnknown) {
  struct Case {
    const char* what;
    bool firewall_enabled;
    const char* failing;
  };
  const Case cases[] = {
      {"firewall off", false, ""},
      {"its state cannot be read", true, "Profile.FirewallEnabled"},
      {"no COM", true, "CreateManager"},
      {"no local policy", true, "Manager.LocalPolicy"},
      {"no current profile", true, "Policy.CurrentProfile"},
  };
  for (const Case& c : cases) {
    FakeFirewall firewall;
    firewall.firewall_enabled = c.firewall_enabled;
    firewall.failing = {c.failing};
    FirewallExceptions exceptions(firewall);
    exceptions.FirewallInit();
    // Whatever was obtained before the failure is released at once.
    EXPECT_EQ(firewall.live_objects, exceptions.HasProfile() ? 1 : 0) << c.what;
    exceptions.AddFirewallExceptions(kPath);
    EXPECT_TRUE(firewall.added_applications.empty()) << c.what;
    EXPECT_TRUE(firewall.added_ports.empty()) << c.what;
    EXPECT_EQ(std::count(firewall.calls.begin(), firewall.calls.end(), "Profile.GloballyOpenPorts"),
              0)
        << c.what;
  }
}

// Whichever call of the application's step fails, the port's step still runs; and a
// failure in the port's step leaves the application's entry added.
TEST(FirewallExceptionsTest, OneStepsFailureDoesNotStopTheOther) {
  const char* application_calls[] = {
      "Profile.AuthorizedApplications",
      "CreateAuthorizedApplication",
      "Application.ProcessImageFileName",
      "Application.Name",
      "Applications.Add",
  };
  for (const char* call : application_calls) {
    FakeFirewall firewall;
    firewall.failing = {call};
    RunAtStart(firewall);
    EXPECT_TRUE(firewall.added_applications.empty()) << call;
    EXPECT_EQ(firewall.added_ports, std::vector<AddedPort>({{1809, FwProtocol::kUdp, L"Pelmora"}}))
        << call;
    EXPECT_EQ(firewall.live_objects, 0) << call;
  }
  const char* port_calls[] = {
      "Profile.GloballyOpenPorts",
      "CreateOpenPort",
      "Port.Port",
      "Port.Protocol",
      "Port.Name",
      "Ports.Add",
  };
  for (const char* call : port_calls) {
    FakeFirewall firewall;
    firewall.failing = {call};
    RunAtStart(firewall);
    EXPECT_EQ(firewall.added_applications, std::vector<Added>({{kPath, L"Pelmora"}})) << call;
    EXPECT_TRUE(firewall.added_ports.empty()) << call;
    EXPECT_EQ(firewall.live_objects, 0) << call;
  }
}

// When an entry is there but its state cannot be read, the step ends without adding a
// second one; the other step is not affected.
TEST(FirewallExceptionsTest, AnEntryWhoseStateCannotBeReadIsLeftAlone) {
  FakeFirewall firewall;
  firewall.applications = {{kPath, false}};
  firewall.failing = {"Application.Enabled"};
  RunAtStart(firewall);
  EXPECT_TRUE(firewall.added_applications.empty());
  EXPECT_EQ(firewall.added_ports.size(), 1u);

  FakeFirewall ports_failing;
  ports_failing.open_ports = {{kUdp1809, false}};
  ports_failing.failing = {"Port.Enabled"};
  RunAtStart(ports_failing);
  EXPECT_EQ(ports_failing.added_applications.size(), 1u);
  EXPECT_TRUE(ports_failing.added_ports.empty());
}

TEST(FirewallExceptionsTest, TheProfileIsHeldOnceAndReleasedWithTheObject) {
  FakeFirewall firewall;
  {
    FirewallExceptions exceptions(firewall);
    exceptions.FirewallInit();
    exceptions.FirewallInit();
    EXPECT_EQ(std::count(firewall.calls.begin(), firewall.calls.end(), "CreateManager"), 1);
    // The manager and the policy served only to reach the profile.
    EXPECT_EQ(firewall.live_objects, 1);
    exceptions.AddFirewallExceptions(kPath);
    EXPECT_EQ(firewall.live_objects, 1);
  }
  EXPECT_EQ(firewall.live_objects, 0);
  // COM was made sure of before anything was created.
  EXPECT_EQ(firewall.calls.front(), "InitializeCom");
}

// A second start finds the entries that the first one added and adds nothing.
TEST(FirewallExceptionsTest, ASecondStartAddsNoDuplicates) {
  FakeFirewall firewall;
  RunAtStart(firewall);
  RunAtStart(firewall);
  EXPECT_EQ(firewall.added_applications.size(), 1u);
  EXPECT_EQ(firewall.added_ports.size(), 1u);
}

}  // namespace
}  // namespace tarvolin
