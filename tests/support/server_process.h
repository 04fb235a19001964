// Runs the real server binary in a folder of its own, as an operator would, for the
// end-to-end tests. POSIX only: the tests drive the server from the Linux side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmora::testing {

// The server binary under test: $PELMORA_BINARY when set, else the one built beside the tests.
std::filesystem::path ServerBinary();
std::filesystem::path GatewaysimBinary();

class ServerProcess {
 public:
  // Copies the server binary into `folder` (the server keeps its files beside itself).
  explicit ServerProcess(std::filesystem::path folder);
  ~ServerProcess();

  // Starts the copy with TZ=Europe/Berlin. False when it could not be started.
  bool Start();
  // Waits until UDP port 1809 is taken (by the server, we assume) or `limit` passes.
  bool WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end by itself; its exit status, or -1 when it did not end.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Ends the process from outside, as the launcher does.
  void Kill();
  bool running() const { return pid_ > 0; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

// True when a socket can not bind 0.0.0.0:1809 right now.
bool RecordPortTaken();

// Runs a program to its end and returns its exit status (-1 when it could not run);
// `output` gets what it wrote to stdout.
int RunProgram(const std::vector<std::string>& args, std::string* output);

}  // namespace pelmora::testing
