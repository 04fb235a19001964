// Finding processes by their exact image name, and the server's start, stop and watchdog.
#include "launcher/logic/server_control.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace tarvolin {
namespace {}  // namespace

bool SingleInstanceCheck(ProcessSystem& processes) {
  const uint32_t own_id = processes.CurrentProcessId();
  std::vector<ProcessEntry> list;
  if (!processes.Snapshot(&list)) return false;
  for (const ProcessEntry& process : list) {
    // The snapshot lists this process too, so without the id test every launcher would find itself
    // and take that for a second instance.
    if (process.image_name == kLauncherImageName && process.id != own_id) return true;
  }
  return false;
}

ServerControl::ServerControl(ProcessSystem& processes, std::wstring exe_folder,
                             ServiceSystem* services)
    : processes_(processes), exe_folder_(std::move(exe_folder)), services_(services) {}

void ServerControl::StartServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  StartLocked();
}

void ServerControl::StopServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  StopLocked();
}

void ServerControl::RestartServer() {
  // One lock covers both halves, so a watchdog check waits until the new start has been asked for.
  // The public StopServer and StartServer cannot be called here, because each locks mutex_ itself
  // and a std::mutex must not be locked twice by one thread.
  std::lock_guard<std::mutex> lock(mutex_);
  service_held_ = false;
  StopLocked();
  StartLocked();
}

void ServerControl::StopServerForExit() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the lock: a check already in progress finishes first, and its server is then stopped
  // below, while a later check sees the flag and starts nothing.
  exiting_ = true;
  if (!HasServiceLocked()) StopLocked();
}

// Takes no lock, since StartLocked calls it with mutex_ already held; the services_ pointer never
// changes after construction.
ServiceState ServerControl::ServiceStatus() {
  return services_ != nullptr ? services_->Query() : ServiceState::kMissing;
}

void ServerControl::StartPelmoraService() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!HasServiceLocked()) return;
  service_held_ = false;
  services_->Start();
}

void ServerControl::StopPelmoraService() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!HasServiceLocked()) return;
  service_held_ = true;
  services_->Stop();
}

bool ServerControl::WatchdogCheck() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (services_ != nullptr) {
    const ServiceState state = services_->Query();
    // Any installed state ends the check here, so the process list is not read. Starting, stopping
    // and unknown cause no request; the next check looks again.
    if (state != ServiceState::kMissing) {
      // A second server beside the service could not bind the port: the manager is asked.
      if (state == ServiceState::kStopped && !exiting_ && !service_held_) services_->Start();
      return true;
    }
  }
  std::vector<ProcessEntry> list;
  if (!processes_.Snapshot(&list)) return false;
  if (!exiting_ && FindServerLocked(list) == nullptr) StartLocked();
  return true;
}

std::optional<uint32_t> ServerControl::RunServerCommand(const std::wstring& arguments) {
  std::unique_ptr<ChildProcess> command;
  {
    // Started and noted under the lock, so that no stop or check sees it unnoted.
    std::lock_guard<std::mutex> lock(mutex_);
    command = processes_.StartCommand(exe_folder_, kServerImageName, arguments);
    if (command == nullptr) return std::nullopt;
    commands_.insert(command->id());
  }
  // The wait runs without the lock, so a long report does not hold up a stop, a start or a check.
  const std::optional<uint32_t> status = command->WaitForExitCode();
  std::lock_guard<std::mutex> lock(mutex_);
  // Done even when no exit status came back: Windows reuses process ids, and a stale one would
  // hide a later server from FindServerLocked.
  commands_.erase(command->id());
  return status;
}

// The result points into the caller's list and is valid only as long as that list is. The caller
// holds mutex_, which guards commands_.
const ProcessEntry* ServerControl::FindServerLocked(
    const std::vector<ProcessEntry>& processes) const {
  // Case-sensitive on purpose: "pelmora.exe" is not the server.
  for (const ProcessEntry& process : processes) {
    if (process.image_name == kServerImageName && !commands_.contains(process.id)) return &process;
  }
  return nullptr;
}

bool ServerControl::HasServiceLocked() {
  return services_ != nullptr && services_->Query() != ServiceState::kMissing;
}

void ServerControl::StopLocked() {
  if (HasServiceLocked()) {
    services_->Stop();
    services_->WaitUntilStopped(kServiceStopWaitMs);
    return;
  }
  std::vector<ProcessEntry> list;
  if (!processes_.Snapshot(&list)) return;
  const ProcessEntry* server = FindServerLocked(list);
  if (server == nullptr) return;
  const uint32_t id = server->id;
  // A refused request skips the wait and goes straight to Terminate; an accepted one gets there
  // only after 5000 ms without an exit.
  if (processes_.RequestStop(id) && processes_.WaitForExit(id, kServerStopWaitMs)) return;
  processes_.Terminate(id);
}

void ServerControl::StartLocked() {
  const ServiceState state = ServiceStatus();
  if (state != ServiceState::kMissing) {
    if (state != ServiceState::kRunning) services_->Start();
    return;
  }
  // The result is dropped: if the start fails, the next watchdog check finds no server and tries
  // again.
  processes_.StartHidden(exe_folder_, kServerImageName);
}

bool SleepAndGoOn(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return true;
}

void ServerWatchdog(ServerControl& server, const WatchdogSleep& sleep) {
  // The sleep holds no lock, so other calls wait for a check at most, not for the interval.
  while (sleep(kWatchdogIntervalMs)) {
    if (!server.WatchdogCheck()) return;
  }
}

}  // namespace tarvolin
