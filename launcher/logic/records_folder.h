// Showing the server's records folder, "rec" beside both programs, in Windows Explorer, and
// the shell that opens it (and the monitoring page).
#pragma once

#include <string>

namespace tarvolin {

class Shell {
 public:
  virtual ~Shell() = default;
  // Makes `current_folder` the current directory, then asks the shell to open
  // "Explorer.exe" with `parameters`, shown normally. False when it could not be started.
  virtual bool OpenExplorer(const std::wstring& current_folder, const std::wstring& parameters) = 0;
  // Asks the shell to open `url` with the verb "open", which shows it in the default browser.
  // The caller has checked the address: the shell would as well run a program it was given.
  // False when nothing could be started.
  virtual bool OpenPage(const std::wstring& url) = 0;
};

// Explorer's parameter text for the records folder: `exe_folder`, then "\rec\" and one
// space. Always this folder, also when the server files its records under a PATH folder.
std::wstring RecordsFolderParameters(const std::wstring& exe_folder);

// Menu command 1034. Whether the folder exists and whether Explorer starts is not looked
// at; nothing is shown.
void OpenRecordsFolder(Shell& shell, const std::wstring& exe_folder);

}  // namespace tarvolin
