// The HTTP endpoint: the operator's page, its JSON, and the metrics, served on threads of
// its own from the counters and the day files (read only).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/monitor/counters.h"
#include "server/storage/record_store.h"

namespace pelmora {

class HttpEndpoint {
 public:
  // `token`: when given, every request but the login form's must carry it as a bearer token
  // or come with the session cookie that a sign-in with it set. Wrong tokens are counted by
  // client address; the event log says when an address is refused, under `storage_lock`.
  HttpEndpoint(RecordStore& store, Counters& counters, std::mutex& storage_lock, bool encrypted,
               std::optional<std::string> token);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Binds `host`:`port` and serves on a thread of its own. False when it cannot bind.
  bool Start(const std::string& host, int port);
  // Start on a port that the system chooses; returns it, or -1 when it cannot bind.
  int StartOnAnyPort(const std::string& host);
  void Stop();

  // Whether `presented` equals the token, in a time that does not tell how much of it did.
  static bool SameToken(std::string_view presented, std::string_view token);

 private:
  void WaitUntilListening();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace pelmora
