// Drives each Windows adapter of the launcher once on the machine it runs on and prints
// what it saw; the exit status is the number of failed checks. Meant for Wine, where it
// takes a second or two:
//   tarvolin_system_smoke.exe [--add-firewall-entries]
// checks the process list, starting and ending a program, a value of its own in the Run
// key, and the firewall steps (Wine's firewall is a stub that reads "off"). With the
// option it also adds firewall entries for itself through every call of the adapter: on a
// real PC that leaves entries named "Pelmora" behind.
// A copy of this program named Pelmora.exe stands in for the server: started so, it only
// waits to be ended.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/logic/exe_folder.h"
#include "launcher/logic/firewall_exceptions.h"
#include "launcher/logic/server_control.h"
#include "launcher/system/win32_firewall.h"
#include "launcher/system/win32_process_system.h"
#include "launcher/system/win32_run_key.h"
#include "platform/files.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

// Counts the processes named exactly `name`.
int CountNamed(tarvolin::ProcessSystem& processes, const std::wstring& name) {
  std::vector<tarvolin::ProcessEntry> list;
  if (!processes.Snapshot(&list)) return -1;
  int count = 0;
  for (const auto& process : list) count += process.image_name == name ? 1 : 0;
  return count;
}

// Waits up to five seconds for `count` processes named "Pelmora.exe".
bool WaitForServers(tarvolin::ProcessSystem& processes, int count) {
  for (int round = 0; round < 50; ++round) {
    if (CountNamed(processes, tarvolin::kServerImageName) == count) return true;
    Sleep(100);
  }
  return false;
}

void ProcessChecks() {
  tarvolin::Win32ProcessSystem processes;
  std::vector<tarvolin::ProcessEntry> list;
  Check(processes.Snapshot(&list) && !list.empty(), "the process list can be read");
  const std::wstring own_name =
      std::filesystem::path(platform::ExecutablePath()).filename().wstring();
  bool found_self = false;
  for (const auto& process : list) {
    found_self |= process.image_name == own_name && process.id == processes.CurrentProcessId();
  }
  Check(found_self, "this program is listed under its image name and process id");
  Check(!tarvolin::SingleInstanceCheck(processes), "no launcher runs");

  // A stand-in server in a folder of its own.
  const std::filesystem::path folder =
      std::filesystem::path(tarvolin::ExeFolder()) / "smoke-server";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::filesystem::remove(folder / "Pelmora.exe", error);
  std::filesystem::copy_file(platform::ExecutablePath(), folder / "Pelmora.exe",
                             std::filesystem::copy_options::overwrite_existing, error);
  Check(!error, "a stand-in Pelmora.exe is in place");
  Check(WaitForServers(processes, 0), "no server runs before the start");

  tarvolin::ServerControl server(processes, folder.wstring());
  server.StartServer();
  Check(WaitForServers(processes, 1), "StartServer starts Pelmora.exe");
  Check(server.WatchdogCheck() && WaitForServers(processes, 1),
        "the watchdog leaves a running server alone");
  server.StopServer();
  Check(WaitForServers(processes, 0), "StopServer ends it");
  Check(server.WatchdogCheck() && WaitForServers(processes, 1),
        "the watchdog starts a missing server");
  server.StopServerForExit();
  Check(WaitForServers(processes, 0), "the exit ends it");
  Check(processes.StartHidden(folder.wstring(), L"Missing.exe") == false,
        "a missing program is not started from elsewhere");
}

void RunKeyChecks() {
  // A value of its own, so that the launcher's value is never touched.
  const std::wstring name = L"TarvolinSmokeCheck";
  tarvolin::Win32RunKeyRegistry registry;
  std::unique_ptr<tarvolin::RunKey> key = registry.OpenRunKey();
  Check(key != nullptr, "the Run key opens for reading and writing");
  if (key == nullptr) return;
  Check(!key->HasValue(name), "the check's value is absent at first");
  Check(key->SetText(name, L"\"C:\\x y\\Tarvolin.exe\"") && key->HasValue(name),
        "a text value is written and found");
  Check(key->SetText(name, L"") && key->HasValue(name), "an empty value counts as present");
  Check(key->DeleteValue(name) && !key->HasValue(name), "the value is deleted");
  Check(!key->DeleteValue(name), "deleting an absent value fails");
}

void FirewallChecks(bool add_firewall_entries) {
  tarvolin::Win32FirewallApi api;
  // Each step's result, for telling where a missing profile comes from.
  std::printf("     COM 0x%08lx", static_cast<unsigned long>(api.InitializeCom()));
  std::unique_ptr<tarvolin::FwManager> manager;
  std::unique_ptr<tarvolin::FwPolicy> policy;
  std::unique_ptr<tarvolin::FwProfile> profile;
  tarvolin::FwResult result = api.CreateManager(&manager);
  std::printf(", manager 0x%08lx", static_cast<unsigned long>(result));
  if (manager != nullptr) {
    result = manager->GetLocalPolicy(&policy);
    std::printf(", policy 0x%08lx", static_cast<unsigned long>(result));
  }
  if (policy != nullptr) {
    result = policy->GetCurrentProfile(&profile);
    std::printf(", profile 0x%08lx", static_cast<unsigned long>(result));
  }
  std::printf("\n");
  tarvolin::FirewallExceptions exceptions(api);
  exceptions.FirewallInit();
  std::printf("     firewall profile: %s\n", exceptions.HasProfile() ? "present" : "none");
  exceptions.AddFirewallExceptions(platform::ExecutablePath());
  Check(true, "the firewall steps ran to their end");
  if (!add_firewall_entries || !exceptions.HasProfile()) return;

  // Every call of the adapter once, with the stand-in names of this program.
  bool present = false;
  tarvolin::FwResult asked = exceptions.IsAppAuthorized(platform::ExecutablePath(), &present);
  std::printf("     application entry: 0x%08lx, %s\n", static_cast<unsigned long>(asked),
              present ? "present and enabled" : "absent or disabled");
  Check(tarvolin::FwSucceeded(exceptions.AuthorizeApp(platform::ExecutablePath())),
        "an application entry is made and added");
  asked = exceptions.IsPortOpen(&present);
  std::printf("     port entry: 0x%08lx, %s\n", static_cast<unsigned long>(asked),
              present ? "present and enabled" : "absent or disabled");
  Check(tarvolin::FwSucceeded(exceptions.OpenPort()), "a port entry is made and added");
}

}  // namespace

int main(int argc, char** argv) {
  if (std::filesystem::path(platform::ExecutablePath()).filename() == "Pelmora.exe") {
    Sleep(60000);  // the stand-in server: wait to be ended
    return 0;
  }
  ProcessChecks();
  RunKeyChecks();
  FirewallChecks(argc > 1 && std::string(argv[1]) == "--add-firewall-entries");
  std::printf("%d failed\n", failures);
  return failures;
}
