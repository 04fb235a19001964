// Runs the real server binary in a folder of its own, as an operator would, for the
// end-to-end tests. POSIX only: the tests drive the server from the Linux side, the Windows
// build through Wine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::testing {

// A server program and how it is started: a Linux binary as it is, Pelmora.exe through a
// launcher such as "wine".
struct ServerBuild {
  std::filesystem::path binary;
  std::vector<std::string> launcher;

  // A Windows program, which sees Linux folders as drive Z: and whose ANSI code page is 936
  // (the tests start it as a Chinese Windows would).
  bool windows() const;
  // `path` as the server names it: "Z:\tmp\..." under Wine.
  std::wstring PathOf(const std::filesystem::path& path) const;
  // `text` in the server's ANSI code page: GBK under Wine, UTF-8 on Linux.
  std::string Ansi(std::wstring_view text) const;
};

// $PELMORA_BINARY started by $PELMORA_LAUNCHER (words split at blanks) when set, else the
// server built beside the tests.
ServerBuild BuildUnderTest();
// $PELMORA_REFERENCE_BINARY, a Linux server whose files the build under test must match.
std::optional<ServerBuild> ReferenceBuild();

// The server binary under test (BuildUnderTest().binary) and the Linux gatewaysim built
// beside the tests.
std::filesystem::path ServerBinary();
std::filesystem::path GatewaysimBinary();
// The command that runs gatewaysim: $PELMORA_GATEWAYSIM_BINARY through the launcher when
// set, else GatewaysimBinary().
std::vector<std::string> GatewaysimCommand();

class ServerProcess {
 public:
  // Copies the server binary into `folder` (the server keeps its files beside itself).
  explicit ServerProcess(std::filesystem::path folder, ServerBuild build = BuildUnderTest());
  ~ServerProcess();

  // Starts the copy with TZ=Europe/Berlin. False when it could not be started.
  bool Start();
  // Where the next Start sends the server's stderr (a file made anew); empty: the test's own.
  void set_error_file(std::filesystem::path file) { error_file_ = std::move(file); }
  // Variables ("NAME=value") that the next Start puts into the server's environment besides
  // the time zone and the code pages.
  void set_environment(std::vector<std::string> variables) { environment_ = std::move(variables); }
  // Waits until UDP port 1809 is taken (by the server, we assume) or `limit` passes. The
  // limits leave room for a Windows build's first start in a fresh Wine prefix; they and
  // the other waits here are Patient ones.
  bool WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for the process to end by itself; its exit status, or -1 when it did not end.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Ends the process from outside, as the launcher does.
  void Kill();
  // Sends `signal` to the process (a Linux build's: under Wine it would reach Wine, not the
  // program). False when it is not running or the signal could not be sent.
  bool Signal(int signal);
  bool running() const { return pid_ > 0; }
  const ServerBuild& build() const { return build_; }
  // The file name of the server's copy ("pelmora", "Pelmora.exe").
  std::string file_name() const { return build_.binary.filename().string(); }

 private:
  std::filesystem::path folder_;
  ServerBuild build_;
  std::filesystem::path error_file_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
};

// `usual` times $PELMORA_TEST_TIME_SCALE, a whole number (1 when unset): every wait of the
// end-to-end tests goes through here, so that a build run under an emulator, whose programs
// take minutes to start, gets waits to match without making them long for everyone.
std::chrono::milliseconds Patient(std::chrono::milliseconds usual);

// True when a socket can not bind 0.0.0.0:1809 right now.
bool RecordPortTaken();

// Waits at most `limit` for port 1809 to be free; true when it is. A Windows build under
// Wine lets its socket go only once the wineserver has noticed the process's end, a moment
// after the process itself is gone.
bool WaitRecordPortFree(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a program to its end and returns its exit status (-1 when it could not run);
// `output` gets what it wrote to stdout.
int RunProgram(const std::vector<std::string>& args, std::string* output);

}  // namespace pelmora::testing
