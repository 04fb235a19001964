// The server process: its tables, the start-up sequence and the choice of receive loop.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/service_notify.h"
#include "server/alert/alerter.h"
#include "server/core/duplicate_filter.h"
#include "server/core/settings.h"
#include "server/forward/forwarder.h"
#include "server/forward/outbox.h"
#include "server/monitor/counters.h"
#include "server/monitor/monitor.h"
#include "server/storage/record_store.h"

namespace pelmora {

// Everything that lives for the whole server process. Tests make one of their own with a
// folder, a clock and a file system of their choice.
class Server {
 public:
  Server(std::wstring exe_folder, const platform::Clock& clock, platform::FileSystem& files);

  // The start-up sequence; returns when the receive loop's set-up failed or a stop was
  // requested (platform/stop_request.h).
  void StartUp();
  // The end after StartUp returned: the service manager hears that the server stops, the
  // forwarder ends (after the transaction in hand) and the outbox is closed, the monitor's
  // threads end, then the day's totals and the stop line are written, the stop line last.
  void ShutDown();

  // The service manager to tell when the receive loop serves, when it goes round (its
  // watchdog) and when the server stops (none: nobody is told).
  void set_service(platform::ServiceNotifier* notifier) { service_ = notifier; }

  ServerSettings& settings() { return settings_; }
  RecordStore& store() { return store_; }
  DuplicateFilter& duplicates() { return duplicates_; }
  Counters& counters() { return counters_; }

 private:
  // Start-up up to the receive loop: folders, special-number list, settings, log lines.
  void Prepare();
  // Pelmora.ini holds secrets: when accounts besides the server's may read it, says so in
  // the event log and on stderr, with the command that makes it the server's alone.
  void WarnIfReadableByOthers(const std::wstring& config_file);
  // With a STORE line: the outbox opened and the forwarder started; false (with a line in
  // the event log) when forwarding cannot start.
  bool StartForwarding();
  // With an ALERTURL or ALERTMAIL line: the alerter started, its settings logged.
  void StartAlerts();

  const platform::Clock& clock_;
  ServerSettings settings_;
  DuplicateFilter duplicates_;
  RecordStore store_;
  Counters counters_;
  // Held by the receive loop while it handles a batch: the monitor writes to the event log
  // only between batches.
  std::mutex storage_lock_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<forward::Outbox> outbox_;
  std::unique_ptr<forward::Forwarder> forwarder_;
  std::unique_ptr<alert::Alerter> alerter_;
  // The previous run ended without its stop line (a crash or a power cut).
  bool ended_without_stop_line_ = false;
  platform::ServiceNotifier* service_ = nullptr;

  friend class ServerTestPeer;
};

}  // namespace pelmora
