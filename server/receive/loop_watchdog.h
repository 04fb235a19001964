// The service manager's watchdog, fed by the receive loop itself: a ping goes out only when
// the loop goes round, so that a loop that hangs (in a write, a lock) misses its pings and
// the service manager restarts the server, even while its other threads carry on.
#pragma once

#include <chrono>

#include "platform/service_notify.h"

namespace pelmora {

class LoopWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Feeds the watchdog of `notifier` (none, or one that watches nothing: the loop pings
  // nobody); the first ping is due half its interval after `start`.
  LoopWatchdog(platform::ServiceNotifier* notifier, Clock::time_point start = Clock::now());

  // The loop went round at `now` (after a receive that timed out, a batch, a failed
  // receive). Pings once half the watchdog's interval has passed since the last ping: often
  // enough that one late turn of the loop costs no restart, and rarely enough that a loop
  // busy with datagrams sends no more than two pings per interval.
  void WentRound(Clock::time_point now = Clock::now());

 private:
  platform::ServiceNotifier* notifier_;
  Clock::duration period_{0};
  Clock::time_point last_;
};

}  // namespace pelmora
