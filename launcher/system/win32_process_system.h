// The process list through Toolhelp snapshots, and process start and stop.
#pragma once

#include "launcher/logic/process_system.h"

namespace tarvolin {

class Win32ProcessSystem : public ProcessSystem {
 public:
  bool Snapshot(std::vector<ProcessEntry>* processes) override;
  uint32_t CurrentProcessId() override;
  // Sets the server's stop event (platform/stop_request.h).
  bool RequestStop(uint32_t id) override;
  bool WaitForExit(uint32_t id, uint32_t milliseconds) override;
  bool Terminate(uint32_t id) override;
  // Starts the program by its full path in `folder`, so that a program of the same name
  // elsewhere on the search path is never started in its place, and returns without
  // waiting for it.
  bool StartHidden(const std::wstring& folder, const std::wstring& name) override;
  // By its full path too; the child holds the process's handle until it is destroyed.
  std::unique_ptr<ChildProcess> StartCommand(const std::wstring& folder, const std::wstring& name,
                                             const std::wstring& arguments) override;
};

}  // namespace tarvolin
