// Keeping one server running: the launcher's single-instance test, starting and stopping
// "Pelmora.exe", and the watchdog that starts it again when it has gone. Where the Windows
// service "Pelmora" is installed, the server is that service: the launcher asks the service
// manager to start and stop it instead of running a process of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/logic/process_system.h"
#include "launcher/logic/service_system.h"

namespace tarvolin {

inline constexpr wchar_t kServerImageName[] = L"Pelmora.exe";
inline constexpr wchar_t kLauncherImageName[] = L"Tarvolin.exe";
// Shown when another launcher runs; this one then ends without opening its window.
inline constexpr wchar_t kAlreadyRunningMessage[] = L"Pelmora is running!";

// The time between two checks of the watchdog, the first one included.
inline constexpr uint32_t kWatchdogIntervalMs = 60000;
// How long a server asked to stop has to end by itself before it is terminated. A stop
// takes a batch and a few lines (well under a second); the rest is for a slow disk, and for
// a forwarder whose transaction in hand the stop waits for.
inline constexpr uint32_t kServerStopWaitMs = 5000;
// How long a restart waits for the service to have stopped before it asks for the start.
// The service tells the manager it needs up to 20 s to stop; a little more is allowed here.
inline constexpr uint32_t kServiceStopWaitMs = 30000;

// True when another process named exactly "Tarvolin.exe" (letter case counts) runs; this
// process itself does not count. False when the process list cannot be read.
bool SingleInstanceCheck(ProcessSystem& processes);

// Starts and stops the server that lies in `exe_folder`. Shared by the UI thread (start,
// exit, Save, the service's menu item) and the watchdog thread: a check of the watchdog
// never falls between the stop and the start of a restart, and once the launcher exits the
// watchdog starts nothing more.
//
// Each call first asks `services` (when given) whether the service is installed: with the
// service every start and stop goes to the service manager, without it to the process.
class ServerControl {
 public:
  ServerControl(ProcessSystem& processes, std::wstring exe_folder,
                ServiceSystem* services = nullptr);

  // Service: asks the manager to start it unless it runs. Otherwise starts "Pelmora.exe"
  // from `exe_folder`, window hidden. The outcome is not looked at.
  void StartServer();
  // Service: asks the manager to stop it and waits up to kServiceStopWaitMs for it to have
  // stopped. Otherwise stops the first process named exactly "Pelmora.exe" that is not a
  // command (RunServerCommand): asks it to stop
  // and waits up to kServerStopWaitMs for it to end, so that it files what it has and writes
  // its stop line; ends it (exit code 0) when it takes no stop request or has not ended by
  // then. Nothing happens when there is none or it cannot be ended; a second one is left alone.
  void StopServer();
  // StopServer, then at once StartServer, with no watchdog check in between (Save). The
  // service runs afterwards also when the operator had stopped it from the menu.
  void RestartServer();
  // The launcher's exit: from now on the watchdog starts no server. The launcher's own server
  // process is stopped; the service is left running, since it serves without the launcher.
  void StopServerForExit();

  // The service's state (kMissing without the service or without `services`).
  ServiceState ServiceStatus();
  // The service's menu item: asks the manager to start the service, and the watchdog keeps
  // it running again. Nothing without the service.
  void StartPelmoraService();
  // The service's menu item: asks the manager to stop the service without waiting, and the
  // watchdog leaves it stopped until it is started again (the menu, Save). Nothing without
  // the service.
  void StopPelmoraService();

  // One check of the watchdog. Service: asks the manager to start it when it is stopped and
  // the operator did not stop it from the menu. Otherwise: starts the server when no process
  // named exactly "Pelmora.exe" runs but commands; false when the process list cannot be
  // read, and the watchdog then ends.
  bool WatchdogCheck();

  // Runs "Pelmora.exe" from `exe_folder` with `arguments` as a command that ends by itself
  // (a month's report), window hidden, and waits for it to end, without holding up the
  // other calls: returns its exit status, none when it could not be started or waited for.
  // Meanwhile its process is no server: the stops and the watchdog look past it.
  std::optional<uint32_t> RunServerCommand(const std::wstring& arguments);

 private:
  bool HasServiceLocked();
  // The first process named exactly "Pelmora.exe" that is not a command, or nullptr.
  const ProcessEntry* FindServerLocked(const std::vector<ProcessEntry>& processes) const;
  void StopLocked();
  void StartLocked();

  ProcessSystem& processes_;
  const std::wstring exe_folder_;
  ServiceSystem* const services_;
  std::mutex mutex_;
  bool exiting_ = false;
  // The operator stopped the service from the menu: the watchdog does not start it again.
  bool service_held_ = false;
  // The processes of the commands running now.
  std::set<uint32_t> commands_;
};

// Sleeps `milliseconds`. Returns false when the watchdog is to end instead: the launcher's
// sleep always returns true, tests bound the loop with it.
using WatchdogSleep = std::function<bool(uint32_t milliseconds)>;

// The launcher's WatchdogSleep: sleeps the whole time and returns true.
bool SleepAndGoOn(uint32_t milliseconds);

// The watchdog thread's routine: every kWatchdogIntervalMs, the first time that long after
// it starts, a WatchdogCheck. Ends when a check cannot read the process list (for good: no
// later check, no message) or when `sleep` says so.
void ServerWatchdog(ServerControl& server, const WatchdogSleep& sleep);

}  // namespace tarvolin
