// One simulated gateway: sends its records one at a time over its own socket, waits for each
// acknowledgement and resends on time-out, as the real devices do; or, with a window, keeps
// several records unanswered at once (a load that does not wait).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tools/gatewaysim/channel.h"

namespace pelmora::gatewaysim {

struct GatewaySettings {
  platform::SocketAddress server;
  std::chrono::milliseconds timeout{1000};
  int retries = 3;
  double rate = 0;  // Records per second; 0 sends each as soon as the previous one is settled.
  int window = 1;   // Records unanswered at once.
};

// What one gateway sends: `count` records, made on demand so that long runs hold none of them.
struct GatewayPlan {
  std::string name;
  int64_t count = 0;
  std::function<std::string(int64_t index)> record;
};

struct Tally {
  int64_t sent = 0;  // Records, each counted once however often it went out.
  int64_t acknowledged = 0;
  int64_t resent = 0;  // Datagrams beyond the first for a record.
  int64_t lost = 0;
  // From the last send of each acknowledged record to its acknowledgement.
  std::vector<std::chrono::nanoseconds> latencies;

  void Add(const Tally& other);
};

// Remarks made while a run goes on (resends, losses); several gateway threads share one.
class Notes {
 public:
  // Remarks go to `out`, or nowhere when it is null.
  explicit Notes(std::ostream* out) : out_(out) {}
  void Say(const std::string& line);

 private:
  std::mutex mutex_;
  std::ostream* out_;
};

// Sends everything in `plan` from `socket`, which must be open and bound.
Tally RunGateway(const GatewayPlan& plan, const GatewaySettings& settings, const Channel& channel,
                 platform::DatagramSocket& socket, Notes& notes);

}  // namespace pelmora::gatewaysim
