// POSIX stop requests behind platform/stop_request.h: SIGTERM and SIGINT.
#include <signal.h>
#include <sys/types.h>

#include <atomic>

#include "platform/stop_request.h"

namespace platform {
namespace {

// Set from a signal handler: a lock-free atomic is safe there.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int) { stop_requested.store(true, std::memory_order_relaxed); }

}  // namespace

bool ListenForStopRequests() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: a call that the signal meets in another thread (the page's accept, the
  // store's connection) carries on; the receive loop sees the request within its receive
  // time-out. SA_RESETHAND: the second signal has its default action and ends the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

bool StopRequested() { return stop_requested.load(std::memory_order_relaxed); }

void RequestStop() { stop_requested.store(true, std::memory_order_relaxed); }

bool AskProcessToStop(uint32_t process_id) {
  return process_id != 0 && kill(static_cast<pid_t>(process_id), SIGTERM) == 0;
}

}  // namespace platform
