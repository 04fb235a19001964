// The system's process list and process start and stop, as the launcher uses them to find
// itself and the server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvolin {

struct ProcessEntry {
  // The image name as the system lists it, e.g. "Pelmora.exe" (no folder).
  std::wstring image_name;
  uint32_t id = 0;
};

// A program started by ProcessSystem::StartCommand, held until it has ended: its id is not
// given to another process while the object lives.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual uint32_t id() const = 0;
  // Waits until the program has ended and returns its exit code; none when it cannot be
  // waited for.
  virtual std::optional<uint32_t> WaitForExitCode() = 0;
};

// The command line that starts the program at `path` with `arguments`: the path in quotes,
// so that a folder with spaces stays one argument (a Windows path holds no quote), then the
// arguments after a space when there are any.
inline std::wstring CommandLineFor(const std::wstring& path, const std::wstring& arguments) {
  std::wstring line = L"\"" + path + L"\"";
  if (!arguments.empty()) line += L" " + arguments;
  return line;
}

// Every method may be called from the UI thread and the watchdog thread at the same time.
class ProcessSystem {
 public:
  virtual ~ProcessSystem() = default;

  // Fills `processes` with the processes running now, in the system's order. False when no
  // snapshot could be taken; `processes` is then empty.
  virtual bool Snapshot(std::vector<ProcessEntry>* processes) = 0;
  virtual uint32_t CurrentProcessId() = 0;
  // Asks the server process `id` to stop by itself (its stop request) and returns without
  // waiting. False when it takes no stop requests (a server of an older version) or could
  // not be asked.
  virtual bool RequestStop(uint32_t id) = 0;
  // Waits at most `milliseconds` for the process `id` to end. True when it has ended (or is
  // gone already), false when it still runs.
  virtual bool WaitForExit(uint32_t id, uint32_t milliseconds) = 0;
  // Ends the process `id` with exit code 0 and returns without waiting for it to go. False
  // when it could not be opened or ended.
  virtual bool Terminate(uint32_t id) = 0;
  // Makes `folder` the current directory and starts the program `name` that lies in it,
  // without arguments and with its window hidden. False when it could not be started.
  virtual bool StartHidden(const std::wstring& folder, const std::wstring& name) = 0;
  // Starts the program `name` that lies in `folder` with `arguments` (CommandLineFor), with
  // `folder` as its current directory and its window hidden, and returns without waiting.
  // None when it could not be started.
  virtual std::unique_ptr<ChildProcess> StartCommand(const std::wstring& folder,
                                                     const std::wstring& name,
                                                     const std::wstring& arguments) = 0;
};

}  // namespace tarvolin
