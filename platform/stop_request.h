// The operator's request that the server stop: SIGTERM or SIGINT on POSIX (systemctl stop,
// Ctrl-C), on Windows an event of the process that the launcher sets. The server's receive
// loop asks for it between batches; nothing here ends the process.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// From now on the process takes stop requests. POSIX: SIGTERM and SIGINT set the request;
// a second one ends the process at once, as the signal would without this (an operator's
// second Ctrl-C when a stop hangs). Windows: creates the event StopEventName of this process.
// Call once, from the entry point. False when the process cannot take them (no event).
bool ListenForStopRequests();

// True once a stop was requested of this process. Cheap: the receive loop asks it before
// every receive.
bool StopRequested();

// Requests the stop from inside the process, as a signal or the event would.
void RequestStop();

// The name of the event by which another process asks the server process `process_id` to
// stop (Windows). Per process, not per folder: the launcher knows the process it found in
// the process list, and stops that one.
std::wstring StopEventName(uint32_t process_id);

// Asks the process `process_id` to stop. Windows: sets its stop event; POSIX: sends
// SIGTERM. False when it takes no stop requests (Windows: it has no such event, as a server
// of an older version has not) or the request could not be made.
bool AskProcessToStop(uint32_t process_id);

}  // namespace platform
