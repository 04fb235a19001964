// Windows stop requests behind platform/stop_request.h: a named event per process.
#include <windows.h>

#include <atomic>

#include "platform/stop_request.h"

namespace platform {
namespace {

std::atomic<bool> stop_requested{false};
// The process's stop event, open for the life of the process; null before
// ListenForStopRequests or when it could not be made.
HANDLE stop_event = nullptr;

}  // namespace

bool ListenForStopRequests() {
  if (stop_event != nullptr) return true;
  // Manual reset: once set, it stays set. The default security lets the process's own
  // account (the launcher runs as it) and administrators set it, as they may end it.
  stop_event = CreateEventW(nullptr, TRUE, FALSE, StopEventName(GetCurrentProcessId()).c_str());
  return stop_event != nullptr;
}

bool StopRequested() {
  if (stop_requested.load(std::memory_order_relaxed)) return true;
  if (stop_event == nullptr || WaitForSingleObject(stop_event, 0) != WAIT_OBJECT_0) return false;
  stop_requested.store(true, std::memory_order_relaxed);
  return true;
}

void RequestStop() { stop_requested.store(true, std::memory_order_relaxed); }

bool AskProcessToStop(uint32_t process_id) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, StopEventName(process_id).c_str());
  if (event == nullptr) return false;
  const bool set = SetEvent(event) != 0;
  CloseHandle(event);
  return set;
}

}  // namespace platform
