// Keeping one server process running: the launcher's single-instance test, starting and
// stopping "Pelmora.exe", and the watchdog that starts it again when it has gone.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "launcher/logic/process_system.h"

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

// True when another process named exactly "Tarvolin.exe" (letter case counts) runs; this
// process itself does not count. False when the process list cannot be read.
bool SingleInstanceCheck(ProcessSystem& processes);

// Starts and stops the server that lies in `exe_folder`. Shared by the UI thread (start,
// exit, Save) and the watchdog thread: a check of the watchdog never falls between the stop
// and the start of a restart, and once the launcher exits the watchdog starts nothing more.
class ServerControl {
 public:
  ServerControl(ProcessSystem& processes, std::wstring exe_folder);

  // Starts "Pelmora.exe" from `exe_folder`, window hidden; the outcome is not looked at.
  void StartServer();
  // Stops the first process named exactly "Pelmora.exe": asks it to stop and waits up to
  // kServerStopWaitMs for it to end, so that it files what it has and writes its stop line;
  // ends it (exit code 0) when it takes no stop request or has not ended by then. Nothing
  // happens when there is none or it cannot be ended; a second one is left alone.
  void StopServer();
  // StopServer, then at once StartServer, with no watchdog check in between.
  void RestartServer();
  // The launcher's exit: StopServer, and from now on the watchdog starts no server.
  void StopServerForExit();

  // One check of the watchdog: starts the server when no process named exactly
  // "Pelmora.exe" runs. False when the process list cannot be read: the watchdog then ends.
  bool WatchdogCheck();

 private:
  void StopLocked();
  void StartLocked();

  ProcessSystem& processes_;
  const std::wstring exe_folder_;
  std::mutex mutex_;
  bool exiting_ = false;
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
