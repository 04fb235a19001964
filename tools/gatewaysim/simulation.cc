// Sets up, runs and sums up the simulated gateways of one gatewaysim run.
#include "tools/gatewaysim/simulation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "tools/gatewaysim/records.h"

namespace pelmora::gatewaysim {
namespace {

using SocketList = std::vector<std::unique_ptr<platform::DatagramSocket>>;

// One plan, so a single gateway sends all given records in order. The plan refers to the caller's
// vector instead of copying it, so that vector must outlive the run.
std::vector<GatewayPlan> PlanGivenRecords(const std::vector<std::string>& records) {
  GatewayPlan plan{"gateway", static_cast<int64_t>(records.size()),
                   [&records](int64_t index) { return records[index]; }};
  return {plan};
}

// All gateways share one key base and take adjoining ranges: with 100 records each, gateway 1 uses
// base to base+99 and gateway 2 base+100 to base+199.
std::vector<GatewayPlan> PlanGeneratedRecords(int devices, int64_t per_device, int segments) {
  const uint64_t key_base = RandomCallKeyBase();
  std::vector<GatewayPlan> plans;
  for (int device = 1; device <= devices; ++device) {
    // Captures by value, because the function runs after this loop and its variables are gone.
    // Each call reads the clock, so a record carries the time it was built, not the time it was
    // planned.
    auto record = [=](int64_t index) {
      const int64_t sequence = index + 1;
      return GenerateCall(device, sequence, CallKey(key_base, device, sequence, per_device),
                          LocalTimeStamp(platform::SystemClock().Now()), segments);
    };
    plans.push_back({"gateway " + DeviceMac(device), per_device, record});
  }
  return plans;
}

bool OpenSockets(size_t count, SocketList* sockets, std::string* error) {
  for (size_t i = 0; i < count; ++i) {
    auto socket = std::make_unique<platform::DatagramSocket>();
    // Port 0 lets the system pick a free port for each gateway.
    if (!socket->Open() || !socket->Bind(platform::kAnyAddress, 0)) {
      *error = "cannot open a UDP socket for gateway " + std::to_string(i + 1) + " of " +
               std::to_string(count);
      return false;
    }
    sockets->push_back(std::move(socket));
  }
  return true;
}

std::vector<Tally> RunAll(const std::vector<GatewayPlan>& plans, const GatewaySettings& settings,
                          const Channel& channel, const SocketList& sockets, Notes& notes) {
  // Sized up front so that each thread writes only its own element and needs no lock; tallies[i],
  // plans[i] and sockets[i] belong together.
  std::vector<Tally> tallies(plans.size());
  if (plans.size() == 1) {
    tallies[0] = RunGateway(plans[0], settings, channel, *sockets[0], notes);
    return tallies;
  }
  {
    // jthread so that gateways already running are still waited for should a later thread
    // fail to start.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < plans.size(); ++i) {
      // The index is captured by value because the loop changes it while threads run.
      threads.emplace_back(
          [&, i] { tallies[i] = RunGateway(plans[i], settings, channel, *sockets[i], notes); });
    }
  }
  // The threads were joined when the block above closed, so every tally is complete here.
  return tallies;
}

// Nearest-rank percentile of sorted, non-empty `values`, in milliseconds.
double PercentileMs(const std::vector<std::chrono::nanoseconds>& sorted, double percent) {
  // With 10 values, the 50th percentile has rank 5 and index 4; the 99th rounds 9.9 up to rank 10,
  // the largest value.
  size_t rank = static_cast<size_t>(std::ceil(percent / 100 * static_cast<double>(sorted.size())));
  size_t index = std::clamp<size_t>(rank, 1, sorted.size()) - 1;
  return std::chrono::duration<double, std::milli>(sorted[index]).count();
}

std::string Milliseconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

bool Simulate(const Options& options, const std::vector<std::string>& given_records,
              const Channel& channel, Notes& notes, Tally* total, std::string* error) {
  std::vector<GatewayPlan> plans =
      options.generate > 0
          ? PlanGeneratedRecords(options.devices, options.generate, options.segments)
          : PlanGivenRecords(given_records);
  SocketList sockets;
  // All sockets are opened before any gateway starts, so a failure here means nothing was sent.
  if (!OpenSockets(plans.size(), &sockets, error)) return false;
  GatewaySettings settings{{options.host, options.port},
                           std::chrono::milliseconds(options.timeout_ms),
                           options.retries,
                           options.rate,
                           options.window};
  // Tallies are added to whatever *total already holds; it is not reset here.
  for (const Tally& tally : RunAll(plans, settings, channel, sockets, notes)) total->Add(tally);
  return true;
}

// Takes the tally by value so that sorting the latencies leaves the caller's copy in its order.
std::string FormatSummary(Tally tally) {
  std::string line = "sent " + std::to_string(tally.sent) + " acknowledged " +
                     std::to_string(tally.acknowledged) + " resent " +
                     std::to_string(tally.resent) + " lost " + std::to_string(tally.lost);
  std::vector<std::chrono::nanoseconds>& sorted = tally.latencies;
  // PercentileMs needs at least one value, so the empty case returns first.
  if (sorted.empty()) return line + " latency p50 - ms p99 - ms max - ms";
  std::sort(sorted.begin(), sorted.end());
  return line + " latency p50 " + Milliseconds(PercentileMs(sorted, 50)) + " ms p99 " +
         Milliseconds(PercentileMs(sorted, 99)) + " ms max " +
         Milliseconds(PercentileMs(sorted, 100)) + " ms";
}

}  // namespace pelmora::gatewaysim
