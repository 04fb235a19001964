// A whole gatewaysim run: sets up the simulated gateways the options ask for, runs them side
// by side and sums up what happened.
#pragma once

#include <string>
#include <vector>

#include "tools/gatewaysim/channel.h"
#include "tools/gatewaysim/gateway.h"
#include "tools/gatewaysim/options.h"

namespace pelmora::gatewaysim {

// Runs the gateways for `options`: one sending `given_records` when records were given, or
// --devices gateways sending generated ones. Returns false with `error` set when the gateways'
// sockets cannot be had; otherwise fills `total`.
bool Simulate(const Options& options, const std::vector<std::string>& given_records,
              const Channel& channel, Notes& notes, Tally* total, std::string* error);

// The one-line report, e.g. "sent 100 acknowledged 100 resent 0 lost 0 latency p50 0.182 ms
// p99 0.911 ms max 1.203 ms". Latencies read "-" when nothing was acknowledged.
std::string FormatSummary(Tally tally);

}  // namespace pelmora::gatewaysim
