// The receive loop's watchdog pings.
#include "server/receive/loop_watchdog.h"

namespace pelmora {

LoopWatchdog::LoopWatchdog(platform::ServiceNotifier* notifier, Clock::time_point start)
    : notifier_(notifier), last_(start) {
  if (notifier_ != nullptr) {
    period_ = std::chrono::duration_cast<Clock::duration>(notifier_->WatchdogInterval()) / 2;
  }
  // With a zero period WentRound would ping on every turn, so the notifier is dropped instead.
  if (period_ <= Clock::duration::zero()) notifier_ = nullptr;
}

void LoopWatchdog::WentRound(Clock::time_point now) {
  if (notifier_ == nullptr || now - last_ < period_) return;
  notifier_->Alive();
  // Counted from this ping, not from when it was due, so a late turn brings no catch-up pings.
  last_ = now;
}

}  // namespace pelmora
