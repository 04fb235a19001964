// The parameter text is Explorer's: Windows separators on every build.
#include "launcher/logic/records_folder.h"

namespace tarvolin {

std::wstring RecordsFolderParameters(const std::wstring& exe_folder) {
  return exe_folder + L"\\rec\\ ";
}

void OpenRecordsFolder(Shell& shell, const std::wstring& exe_folder) {
  shell.OpenExplorer(exe_folder, RecordsFolderParameters(exe_folder));
}

}  // namespace tarvolin
