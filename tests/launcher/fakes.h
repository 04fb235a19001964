// Fakes of the launcher's system interfaces. They write what is done to them into one
// shared list of events, so that tests can check the order across fakes.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/logic/message_boxes.h"
#include "launcher/logic/process_system.h"
#include "launcher/logic/records_folder.h"
#include "launcher/logic/run_key.h"
#include "launcher/logic/service_system.h"

namespace tarvolin::testing {

using Events = std::vector<std::wstring>;

class FakeMessageBoxes : public MessageBoxes {
 public:
  explicit FakeMessageBoxes(Events* events) : events_(events) {}
  void Show(std::wstring_view text) override {
    shown.emplace_back(text);
    events_->push_back(L"box " + std::wstring(text));
  }
  std::vector<std::wstring> shown;

 private:
  Events* events_;
};

// A process list that a test sets; a started server appears in it, a terminated process
// leaves it.
class FakeProcessSystem : public ProcessSystem {
 public:
  explicit FakeProcessSystem(Events* events) : events_(events) {}

  bool Snapshot(std::vector<ProcessEntry>* list) override {
    ++snapshots;
    list->clear();
    if (snapshot_fails) return false;
    *list = processes;
    return true;
  }
  uint32_t CurrentProcessId() override { return own_id; }
  bool RequestStop(uint32_t id) override {
    events_->push_back(L"ask " + std::to_wstring(id) + L" to stop");
    if (stop_request == StopRequest::kRefused) return false;
    if (stop_request == StopRequest::kEnds) {
      std::erase_if(processes, [id](const ProcessEntry& p) { return p.id == id; });
    }
    return true;
  }
  bool WaitForExit(uint32_t id, uint32_t milliseconds) override {
    events_->push_back(L"wait " + std::to_wstring(milliseconds) + L" ms for " +
                       std::to_wstring(id));
    return std::none_of(processes.begin(), processes.end(),
                        [id](const ProcessEntry& p) { return p.id == id; });
  }
  bool Terminate(uint32_t id) override {
    events_->push_back(L"terminate " + std::to_wstring(id));
    if (terminate_fails) return false;
    std::erase_if(processes, [id](const ProcessEntry& p) { return p.id == id; });
    if (on_terminate) on_terminate();
    return true;
  }
  bool StartHidden(const std::wstring& folder, const std::wstring& name) override {
    events_->push_back(L"start " + folder + L" " + name);
    if (start_fails) return false;
    processes.push_back({name, next_id++});
    return true;
  }
  // The command appears in the process list until its wait ends; the wait first runs
  // `while_command_runs`, then gives `command_status`.
  std::unique_ptr<ChildProcess> StartCommand(const std::wstring& folder, const std::wstring& name,
                                             const std::wstring& arguments) override {
    events_->push_back(L"run " + folder + L" " + CommandLineFor(name, arguments));
    if (start_fails) return nullptr;
    // Listed first, as the system may list a new process before an older one.
    processes.insert(processes.begin(), {name, next_id});
    return std::make_unique<Command>(this, next_id++);
  }

  // What a server does when asked to stop: takes no such request (an older server), ends
  // by itself, or keeps running (it hangs).
  enum class StopRequest { kRefused, kEnds, kIgnored };
  StopRequest stop_request = StopRequest::kRefused;
  std::vector<ProcessEntry> processes;
  uint32_t own_id = 1000;
  uint32_t next_id = 5000;
  bool snapshot_fails = false;
  bool terminate_fails = false;
  bool start_fails = false;
  int snapshots = 0;
  // Runs after a process has been ended.
  std::function<void()> on_terminate;
  std::function<void()> while_command_runs;
  std::optional<uint32_t> command_status = 0;

 private:
  class Command : public ChildProcess {
   public:
    Command(FakeProcessSystem* system, uint32_t id) : system_(system), id_(id) {}
    uint32_t id() const override { return id_; }
    std::optional<uint32_t> WaitForExitCode() override {
      if (system_->while_command_runs) system_->while_command_runs();
      std::erase_if(system_->processes, [this](const ProcessEntry& p) { return p.id == id_; });
      system_->events_->push_back(L"command " + std::to_wstring(id_) + L" ends");
      return system_->command_status;
    }

   private:
    FakeProcessSystem* system_;
    uint32_t id_;
  };

  Events* events_;
};

// The service manager with one service whose state a test sets; a start makes it run, a
// stop makes it stopped (or stopping, for a service that hangs in its stop).
class FakeServiceSystem : public ServiceSystem {
 public:
  explicit FakeServiceSystem(Events* events) : events_(events) {}

  ServiceState Query() override {
    ++queries;
    return state;
  }
  bool Start() override {
    events_->push_back(L"service start");
    if (state == ServiceState::kMissing || start_fails) return false;
    state = ServiceState::kRunning;
    return true;
  }
  bool Stop() override {
    events_->push_back(L"service stop");
    if (state == ServiceState::kMissing) return false;
    state = stop_hangs ? ServiceState::kStopping : ServiceState::kStopped;
    return true;
  }
  bool WaitUntilStopped(uint32_t milliseconds) override {
    events_->push_back(L"service wait " + std::to_wstring(milliseconds) + L" ms");
    return state == ServiceState::kStopped || state == ServiceState::kMissing;
  }

  ServiceState state = ServiceState::kMissing;
  bool start_fails = false;
  bool stop_hangs = false;
  int queries = 0;

 private:
  Events* events_;
};

// The Run key as a map of value names to text.
class FakeRunKeyRegistry : public RunKeyRegistry {
 public:
  explicit FakeRunKeyRegistry(Events* events) : events_(events) {}

  std::unique_ptr<RunKey> OpenRunKey() override {
    if (!can_open) return nullptr;
    return std::make_unique<Key>(this);
  }

  std::map<std::wstring, std::wstring> values;
  bool can_open = true;
  bool writes_fail = false;
  int open_keys = 0;

 private:
  class Key : public RunKey {
   public:
    explicit Key(FakeRunKeyRegistry* registry) : registry_(registry) { ++registry_->open_keys; }
    ~Key() override { --registry_->open_keys; }
    bool HasValue(const std::wstring& name) override { return registry_->values.contains(name); }
    bool SetText(const std::wstring& name, const std::wstring& data) override {
      registry_->events_->push_back(L"set " + name + L"=" + data);
      if (registry_->writes_fail) return false;
      registry_->values[name] = data;
      return true;
    }
    bool DeleteValue(const std::wstring& name) override {
      registry_->events_->push_back(L"delete " + name);
      if (registry_->writes_fail) return false;
      return registry_->values.erase(name) == 1;
    }

   private:
    FakeRunKeyRegistry* registry_;
  };

  Events* events_;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(Events* events) : events_(events) {}
  bool OpenExplorer(const std::wstring& current_folder, const std::wstring& parameters) override {
    events_->push_back(L"explorer [" + current_folder + L"] [" + parameters + L"]");
    return true;
  }
  bool OpenPage(const std::wstring& url) override {
    events_->push_back(L"open [" + url + L"]");
    return true;
  }

 private:
  Events* events_;
};

}  // namespace tarvolin::testing
