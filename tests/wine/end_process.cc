// end_process NAME
// Ends every process whose image name is NAME (letter case aside), as the launcher ends a
// server: found in a Toolhelp snapshot, ended with TerminateProcess. Wine's taskkill finds
// processes by reading their memory, which fails for programs run under a user-mode
// emulator; the snapshot comes from the wineserver. Exit status 0 when one was ended, 1 when
// none was found or none could be ended.
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count != 2) {
    std::fputs("usage: end_process NAME\n", stderr);
    return 2;
  }
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  bool ended = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (lstrcmpiW(entry.szExeFile, args[1]) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    if (TerminateProcess(process, 1)) {
      WaitForSingleObject(process, 10000);
      ended = true;
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return ended ? 0 : 1;
}
