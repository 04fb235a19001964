#include "launcher/logic/server_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/launcher/fakes.h"

namespace tarvolin {
namespace {

using testing::Events;
using testing::FakeProcessSystem;

TEST(SingleInstanceCheckTest, RecognisesOnlyAnotherProcessOfTheExactName) {
  struct Case {
    const char* what;
    std::vector<ProcessEntry> processes;
    bool snapshot_fails;
    bool expected;
  };
  const Case cases[] = {
      {"only this one", {{L"explorer.exe", 4}, {L"Tarvolin.exe", 1000}}, false, false},
      {"another one", {{L"Tarvolin.exe", 1000}, {L"Tarvolin.exe", 1200}}, false, true},
      {"another one listed first", {{L"Tarvolin.exe", 900}, {L"Tarvolin.exe", 1000}}, false, true},
      {"letter case differs",
       {{L"tarvolin.exe", 1200}, {L"TARVOLIN.EXE", 1300}, {L"Tarvolin.EXE", 1400}},
       false,
       false},
      {"name is longer or shorter", {{L"Tarvolin.exe ", 1200}, {L"Tarvolin", 1300}}, false, false},
      {"the server is not the launcher", {{L"Pelmora.exe", 1200}}, false, false},
      {"no snapshot", {{L"Tarvolin.exe", 1200}}, true, false},
  };
  for (const Case& c : cases) {
    Events events;
    FakeProcessSystem processes(&events);
    processes.own_id = 1000;
    processes.processes = c.processes;
    processes.snapshot_fails = c.snapshot_fails;
    EXPECT_EQ(SingleInstanceCheck(processes), c.expected) << c.what;
  }
}

class ServerControlTest : public ::testing::Test {
 protected:
  Events events;
  FakeProcessSystem processes{&events};
  ServerControl server{processes, L"D:\\calls"};
};

TEST_F(ServerControlTest, StartRunsTheServerFromTheLauncherFolder) {
  server.StartServer();
  EXPECT_EQ(events, Events({L"start D:\\calls Pelmora.exe"}));
}

TEST_F(ServerControlTest, StopEndsOnlyTheFirstProcessOfTheExactName) {
  processes.processes = {
      {L"pelmora.exe", 10}, {L"Pelmora.exe", 20}, {L"Pelmora.exe", 30}, {L"PELMORA.EXE", 40}};
  server.StopServer();
  EXPECT_EQ(events, Events({L"ask 20 to stop", L"terminate 20"}));
}

// Asked first, so that the server files what it has and writes its stop line; terminated
// only when it takes no request or has not ended within the wait.
TEST_F(ServerControlTest, StopAsksTheServerAndTerminatesOnlyWhenItHasNotEnded) {
  using StopRequest = FakeProcessSystem::StopRequest;
  struct Case {
    const char* what;
    StopRequest stop_request;
    Events expected;
  };
  const Case cases[] = {
      {"ends when asked", StopRequest::kEnds, {L"ask 20 to stop", L"wait 5000 ms for 20"}},
      {"still runs after the wait",
       StopRequest::kIgnored,
       {L"ask 20 to stop", L"wait 5000 ms for 20", L"terminate 20"}},
      {"takes no stop request", StopRequest::kRefused, {L"ask 20 to stop", L"terminate 20"}},
  };
  for (const Case& c : cases) {
    events.clear();
    processes.processes = {{L"Pelmora.exe", 20}, {L"Pelmora.exe", 30}};
    processes.stop_request = c.stop_request;
    server.StopServer();
    EXPECT_EQ(events, c.expected) << c.what;
    // The second server is never touched.
    EXPECT_EQ(processes.processes.back().id, 30u) << c.what;
  }
}

TEST_F(ServerControlTest, RestartAfterACleanStopStartsOneServer) {
  processes.processes = {{L"Pelmora.exe", 20}};
  processes.stop_request = FakeProcessSystem::StopRequest::kEnds;
  server.RestartServer();
  EXPECT_EQ(events,
            Events({L"ask 20 to stop", L"wait 5000 ms for 20", L"start D:\\calls Pelmora.exe"}));
  ASSERT_EQ(processes.processes.size(), 1u);
  EXPECT_EQ(processes.processes[0].id, 5000u);
}

TEST_F(ServerControlTest, StopWithoutServerOrSnapshotDoesNothing) {
  processes.processes = {{L"Pelmora.ex", 10}};
  server.StopServer();
  processes.processes = {{L"Pelmora.exe", 20}};
  processes.snapshot_fails = true;
  server.StopServer();
  EXPECT_TRUE(events.empty());
}

TEST_F(ServerControlTest, RestartStopsThenStartsAlsoWhenTheStopFails) {
  processes.processes = {{L"Pelmora.exe", 20}};
  processes.terminate_fails = true;
  server.RestartServer();
  EXPECT_EQ(events, Events({L"ask 20 to stop", L"terminate 20", L"start D:\\calls Pelmora.exe"}));
}

// The watchdog thread checks while the UI thread restarts the server. Were the check to
// run between the stop and the start, it would find no server and start a second one.
TEST_F(ServerControlTest, AWatchdogCheckNeverFallsBetweenTheStopAndTheStartOfARestart) {
  processes.processes = {{L"Pelmora.exe", 20}};
  std::promise<void> checked;
  std::future<void> check_done = checked.get_future();
  std::thread watchdog;
  processes.on_terminate = [&] {
    watchdog = std::thread([&] {
      server.WatchdogCheck();
      checked.set_value();
    });
    // Gives the check every chance to run now; it has to wait for the restart instead.
    check_done.wait_for(std::chrono::milliseconds(200));
  };
  server.RestartServer();
  watchdog.join();
  EXPECT_EQ(events, Events({L"ask 20 to stop", L"terminate 20", L"start D:\\calls Pelmora.exe"}));
}

// The watchdog's sleep: records each wait and runs the test's step for that round;
// ends the loop after `rounds` waits.
struct ScriptedSleep {
  std::vector<uint32_t> waits;
  std::vector<std::function<void()>> rounds;
  bool operator()(uint32_t ms) {
    waits.push_back(ms);
    if (waits.size() > rounds.size()) return false;
    rounds[waits.size() - 1]();
    return true;
  }
};

TEST_F(ServerControlTest, WatchdogChecksEveryMinuteAndStartsAMissingServer) {
  ScriptedSleep sleep;
  sleep.rounds = {
      // The first check comes only after the first wait.
      [&] { EXPECT_EQ(processes.snapshots, 0); },
      // The server ends from outside; a process of another letter case does not count.
      [&] {
        processes.processes = {{L"pelmora.exe", 7}};
      },
      // Started in the round before: nothing to do.
      [&] {},
  };
  ServerWatchdog(server, [&sleep](uint32_t ms) { return sleep(ms); });

  EXPECT_EQ(sleep.waits, std::vector<uint32_t>(4, 60000));
  // Round 1: no server at all, round 2: only the wrong case (the one started in round 1 is
  // gone with the list the test set), round 3: the one started in round 2 runs.
  EXPECT_EQ(events, Events({L"start D:\\calls Pelmora.exe", L"start D:\\calls Pelmora.exe"}));
}

TEST_F(ServerControlTest, WatchdogKeepsTryingAServerThatDoesNotStart) {
  processes.start_fails = true;
  ScriptedSleep sleep;
  sleep.rounds = {[] {}, [] {}, [] {}};
  ServerWatchdog(server, [&sleep](uint32_t ms) { return sleep(ms); });
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(ServerControlTest, WatchdogEndsForGoodWhenTheProcessListCannotBeRead) {
  processes.processes = {{L"Pelmora.exe", 20}};
  ScriptedSleep sleep;
  sleep.rounds = {[] {}, [&] { processes.snapshot_fails = true; }, [] {}, [] {}};
  ServerWatchdog(server, [&sleep](uint32_t ms) { return sleep(ms); });
  // Two waits with their checks; the second check failed and no third wait followed.
  EXPECT_EQ(sleep.waits.size(), 2u);
  EXPECT_TRUE(events.empty());
}

TEST_F(ServerControlTest, AfterExitTheWatchdogStartsNothing) {
  processes.processes = {{L"Pelmora.exe", 20}};
  server.StopServerForExit();
  EXPECT_TRUE(server.WatchdogCheck());
  EXPECT_EQ(events, Events({L"ask 20 to stop", L"terminate 20"}));
  EXPECT_TRUE(processes.processes.empty());
}

// A report is a Pelmora.exe too, listed before the server: while it runs, a stop (Save, the
// exit) still ends the server, never the report, and the watchdog still starts a server
// that has gone.
TEST_F(ServerControlTest, ACommandRunsBesideTheServerAndIsNeverTakenForIt) {
  processes.processes = {{L"Pelmora.exe", 20}};
  processes.command_status = 3;
  processes.while_command_runs = [this] {
    server.StopServer();
    EXPECT_TRUE(server.WatchdogCheck());
  };
  EXPECT_EQ(server.RunServerCommand(L"--report 2024-12"), 3u);
  EXPECT_EQ(events,
            Events({L"run D:\\calls \"Pelmora.exe\" --report 2024-12", L"ask 20 to stop",
                    L"terminate 20", L"start D:\\calls Pelmora.exe", L"command 5000 ends"}));
  // The report has ended: the server started by the watchdog is the one left.
  EXPECT_EQ(processes.processes.size(), 1u);
  EXPECT_EQ(processes.processes[0].id, 5001u);
}

TEST_F(ServerControlTest, ACommandThatCannotStartHasNoStatus) {
  processes.start_fails = true;
  EXPECT_EQ(server.RunServerCommand(L"--report 2024-12"), std::nullopt);
  EXPECT_EQ(events, Events({L"run D:\\calls \"Pelmora.exe\" --report 2024-12"}));
}

}  // namespace
}  // namespace tarvolin

namespace tarvolin {
namespace {

using testing::Events;
using testing::FakeProcessSystem;
using testing::FakeServiceSystem;

// With the Windows service installed, the launcher's starts, stops and checks go to the
// service manager; its own process start would make a second server that cannot bind.
class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() {
    processes.stop_request = FakeProcessSystem::StopRequest::kEnds;
    services.state = ServiceState::kRunning;
  }
  Events events;
  FakeProcessSystem processes{&events};
  FakeServiceSystem services{&events};
  ServerControl server{processes, L"D:\\calls", &services};
};

TEST_F(ServiceControlTest, EachActionGoesToTheServiceManagerWhileTheServiceIsInstalled) {
  struct Case {
    const char* what;
    ServiceState before;
    std::function<void(ServerControl&)> action;
    Events expected;
    ServiceState after;
  };
  const Case cases[] = {
      {"start while it runs",
       ServiceState::kRunning,
       [](ServerControl& s) { s.StartServer(); },
       {},
       ServiceState::kRunning},
      {"start while it is stopped",
       ServiceState::kStopped,
       [](ServerControl& s) { s.StartServer(); },
       {L"service start"},
       ServiceState::kRunning},
      {"Save restarts it",
       ServiceState::kRunning,
       [](ServerControl& s) { s.RestartServer(); },
       {L"service stop", L"service wait 30000 ms", L"service start"},
       ServiceState::kRunning},
      {"Save starts a stopped one",
       ServiceState::kStopped,
       [](ServerControl& s) { s.RestartServer(); },
       {L"service stop", L"service wait 30000 ms", L"service start"},
       ServiceState::kRunning},
      {"exit leaves it running",
       ServiceState::kRunning,
       [](ServerControl& s) { s.StopServerForExit(); },
       {},
       ServiceState::kRunning},
      {"the menu stops it without waiting",
       ServiceState::kRunning,
       [](ServerControl& s) { s.StopPelmoraService(); },
       {L"service stop"},
       ServiceState::kStopped},
      {"the menu starts it",
       ServiceState::kStopped,
       [](ServerControl& s) { s.StartPelmoraService(); },
       {L"service start"},
       ServiceState::kRunning},
      {"the watchdog starts a stopped one",
       ServiceState::kStopped,
       [](ServerControl& s) { EXPECT_TRUE(s.WatchdogCheck()); },
       {L"service start"},
       ServiceState::kRunning},
      {"the watchdog leaves a running one",
       ServiceState::kRunning,
       [](ServerControl& s) { EXPECT_TRUE(s.WatchdogCheck()); },
       {},
       ServiceState::kRunning},
      {"the watchdog leaves one that is starting",
       ServiceState::kStarting,
       [](ServerControl& s) { EXPECT_TRUE(s.WatchdogCheck()); },
       {},
       ServiceState::kStarting},
      {"the watchdog leaves one whose state is unknown",
       ServiceState::kUnknown,
       [](ServerControl& s) { EXPECT_TRUE(s.WatchdogCheck()); },
       {},
       ServiceState::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events events;
    FakeProcessSystem processes(&events);
    // A server process of the launcher's (an older one) is never touched while the
    // service is there, nor is the process list read.
    processes.processes = {{L"Pelmora.exe", 20}};
    FakeServiceSystem services(&events);
    services.state = c.before;
    ServerControl server(processes, L"D:\\calls", &services);
    c.action(server);
    EXPECT_EQ(events, c.expected);
    EXPECT_EQ(services.state, c.after);
    EXPECT_EQ(processes.snapshots, 0);
  }
}

TEST_F(ServiceControlTest, AServiceStoppedFromTheMenuStaysStoppedUntilStartedAgain) {
  server.StopPelmoraService();
  EXPECT_TRUE(server.WatchdogCheck());
  EXPECT_TRUE(server.WatchdogCheck());
  EXPECT_EQ(services.state, ServiceState::kStopped);
  // Stopped from outside (net stop) after a start from the menu: the watchdog starts it.
  server.StartPelmoraService();
  services.state = ServiceState::kStopped;
  EXPECT_TRUE(server.WatchdogCheck());
  EXPECT_EQ(events, Events({L"service stop", L"service start", L"service start"}));
  // Save runs it again also after a stop from the menu, and the watchdog keeps it running.
  server.StopPelmoraService();
  server.RestartServer();
  services.state = ServiceState::kStopped;
  EXPECT_TRUE(server.WatchdogCheck());
  EXPECT_EQ(services.state, ServiceState::kRunning);
}

TEST_F(ServiceControlTest, ARestartWhoseStopHangsStartsNothingUntilTheServiceHasStopped) {
  services.stop_hangs = true;
  server.RestartServer();
  EXPECT_EQ(events, Events({L"service stop", L"service wait 30000 ms", L"service start"}));
  // The start was refused by the manager while it stopped; once stopped, the watchdog
  // starts it.
  services.state = ServiceState::kStopped;
  EXPECT_TRUE(server.WatchdogCheck());
  EXPECT_EQ(services.state, ServiceState::kRunning);
}

TEST_F(ServiceControlTest, AfterExitTheWatchdogStartsNoService) {
  server.StopServerForExit();
  services.state = ServiceState::kStopped;
  EXPECT_TRUE(server.WatchdogCheck());
  EXPECT_TRUE(events.empty());
}

TEST_F(ServiceControlTest, WithoutTheServiceTheLauncherKeepsItsOwnProcess) {
  // Not installed, or removed while the launcher runs: the launcher's own server again.
  services.state = ServiceState::kMissing;
  server.StartServer();
  EXPECT_TRUE(server.WatchdogCheck());
  server.RestartServer();
  server.StartPelmoraService();
  server.StopPelmoraService();
  server.StopServerForExit();
  EXPECT_EQ(events, Events({L"start D:\\calls Pelmora.exe", L"ask 5000 to stop",
                            L"wait 5000 ms for 5000", L"start D:\\calls Pelmora.exe",
                            L"ask 5001 to stop", L"wait 5000 ms for 5001"}));
  EXPECT_EQ(server.ServiceStatus(), ServiceState::kMissing);
}

}  // namespace
}  // namespace tarvolin
