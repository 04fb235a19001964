// The operator's view of the running server, beside the receive loop: the status file the
// launcher reads, the totals line of the event log every five minutes, and the HTTP
// endpoint with the page when Pelmora.ini asks for it. It runs on threads of its own and
// never writes a record file; it writes to the event log only under the storage lock that
// the receive loop holds while it handles a batch.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/monitor/counters.h"
#include "server/storage/record_store.h"

namespace pelmora {

class HttpEndpoint;

// ADDRESS:PORT of the HTTP line: an IPv4 address (or "localhost") and a port 1-65535.
struct HttpAddress {
  std::string host;
  int port = 0;
  bool loopback = false;
};
bool ParseHttpAddress(std::wstring_view text, HttpAddress* address);

class Monitor {
 public:
  // Every how many seconds the totals line is written (on the multiples of it, local time).
  static constexpr platform::Seconds kTotalsEvery = 300;
  // The status file is replaced at most this often, and only when it would change.
  static constexpr int kStatusEveryMs = 2000;

  Monitor(RecordStore& store, Counters& counters, std::mutex& storage_lock, bool encrypted);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the endpoint when the settings ask for it (logging why when it cannot) and the
  // thread that keeps the status file and writes the totals lines. Called with the storage
  // lock free.
  void Start();
  // Stops both; the totals line of the stop is the caller's (WriteTotalsLine).
  void Stop();

  // Writes the day's totals into the event log, under the storage lock.
  void WriteTotalsLine();
  // The page's address while the endpoint listens, else empty.
  const std::string& page_url() const { return page_url_; }

 private:
  void StartEndpoint();
  void Loop();
  // True when the file was replaced.
  bool WriteStatusFile(const std::string& text);

  RecordStore& store_;
  Counters& counters_;
  std::mutex& storage_lock_;
  const bool encrypted_;
  std::unique_ptr<HttpEndpoint> endpoint_;
  std::string page_url_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace pelmora
