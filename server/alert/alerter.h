// The alerter: every few seconds it reads the counters, the records' disk and the store's
// state, evaluates the conditions, writes each change to the event log and hands the
// messages to the sender. It runs on a thread of its own and never holds up the receive
// loop: it takes the storage lock only to write a log line.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "server/alert/alert_settings.h"
#include "server/alert/conditions.h"
#include "server/alert/sender.h"
#include "server/monitor/counters.h"
#include "server/storage/record_store.h"

namespace pelmora::alert {

// The central store as the forwarder knows it.
struct StoreState {
  platform::Seconds away_since = 0;      // 0: reached, or nothing forwarded
  std::optional<double> outbox_percent;  // of OUTBOXMAX; none: no outbox
};

struct AlerterOptions {
  int evaluate_every_ms = 5000;
  std::string site;  // UTF-8
  // The folder whose disk holds the records (the PATH folder or rec).
  std::wstring records_folder;
  SenderOptions sender;
};

class Alerter {
 public:
  // `store`, `counters` and `storage_lock` must outlive the alerter.
  Alerter(RecordStore& store, Counters& counters, std::mutex& storage_lock,
          const AlertSettings& settings, std::unique_ptr<Transport> transport,
          AlerterOptions options);
  ~Alerter();
  Alerter(const Alerter&) = delete;
  Alerter& operator=(const Alerter&) = delete;

  // Where the central store's state comes from (none: no store).
  void set_store_state(std::function<StoreState()> state) { store_state_ = std::move(state); }
  // The previous run ended without its stop line.
  void NoteUncleanEnd();
  // A gateway's last record before this run, so that it is watched for silence.
  void NoteSeen(const std::string& device, platform::Seconds last_seen);

  void Start();
  void Stop();
  // One evaluation, as the thread does it.
  void EvaluateOnce();

  // The conditions that hold now, for the page.
  std::vector<Active> active() const;

 private:
  void Run();
  Readings Read();
  void Log(const std::string& utf8_line);

  RecordStore& store_;
  Counters& counters_;
  std::mutex& storage_lock_;
  const AlerterOptions options_;
  mutable std::mutex conditions_mutex_;
  Conditions conditions_;
  std::unique_ptr<Sender> sender_;
  std::function<StoreState()> store_state_;
  std::thread thread_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// Whether the server's last run, as the newest event logs in `log_folder` tell it, ended
// without its stop line: the last of the lines that hold `start_text` or `stop_text` is a
// start line. False without any such line (a first start).
bool EndedWithoutStopLine(platform::FileSystem& files, const std::wstring& log_folder,
                          std::string_view start_text, std::string_view stop_text);

// The gateways that the records tree below `root` holds day files of, dated within `days`
// days before `now`, each with the end of its newest such day (at most `now`): the time of
// its last record is not kept, but it came before then. Device folders only (names of six
// hex pairs with "-"); day files of the `new` folder ("CDR_20yy_mm_dd.txt"). A gateway with
// a clock ahead files into days to come: such days count as today.
std::vector<std::pair<std::string, platform::Seconds>> GatewaysInRecordsTree(
    platform::FileSystem& files, const std::wstring& root, platform::Seconds now, int days);

// The share of the disk that holds `folder` still free, in percent; none when unknown.
std::optional<double> FreeDiskPercent(const std::wstring& folder);

}  // namespace pelmora::alert
