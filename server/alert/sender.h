// Delivery of alerts: a queue and a thread per target (the webhook, the mail), so that the
// server's threads only hand a message over and go on, and a target that hangs holds up
// nobody but itself. A failed delivery is tried again after a wait that doubles each time;
// messages to one target keep their order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "server/alert/alert_settings.h"
#include "server/alert/message.h"

namespace pelmora::alert {

// What carries the bytes (libcurl in the server, a fake in tests). Both calls block until
// the target answered, failed, or `cancelled` returned true (checked now and then).
class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs `json`; true on a 2xx answer that does not report an error in its body.
  virtual bool Post(const std::string& url, const std::string& json, const std::string& ca_file,
                    const std::function<bool()>& cancelled, std::string* error) = 0;
  // Sends `text` (a whole mail) from `from` to `to`, with STARTTLS on smtp://.
  virtual bool SendMail(const std::string& url, const std::string& from,
                        const std::vector<std::string>& to, const std::string& text,
                        const std::string& ca_file, const std::function<bool()>& cancelled,
                        std::string* error) = 0;
};
// libcurl with the system's certificates (and `ca_file` besides); verification always on.
std::unique_ptr<Transport> MakeCurlTransport();

// The wait before attempt `attempt` (2 for the first retry): 5 s, doubling, at most 10 min.
int RetryWaitSeconds(int attempt);

struct SenderOptions {
  std::string site;  // in every text
  std::string ca_file;
  // Waits scaled by this (tests shorten them).
  double wait_scale = 1.0;
  // A message still not delivered after this long is given up.
  platform::Seconds give_up_after = 86400;
  // The most messages waiting per target; beyond it the oldest is given up.
  size_t most_waiting = 1000;
};

class Sender {
 public:
  // `log` takes one event-log line (without line end) and is called from the sender's
  // threads; `clock` dates the mails and the waits.
  Sender(const AlertSettings& settings, std::unique_ptr<Transport> transport, SenderOptions options,
         const platform::Clock& clock, std::function<void(const std::string&)> log);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Hands the message to every target; returns at once.
  void Send(const Message& message);
  // Ends the threads; a delivery under way is cancelled.
  void Stop();

 private:
  struct Target;
  void Run(Target& target);
  bool Deliver(Target& target, const Message& message, std::string* error);

  const AlertSettings settings_;
  std::unique_ptr<Transport> transport_;
  const SenderOptions options_;
  const platform::Clock& clock_;
  std::function<void(const std::string&)> log_;
  std::vector<std::unique_ptr<Target>> targets_;
};

}  // namespace pelmora::alert
