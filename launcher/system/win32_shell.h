// Opening Explorer and the monitoring page through the shell.
#pragma once

#include "launcher/logic/records_folder.h"

namespace tarvolin {

class Win32Shell : public Shell {
 public:
  bool OpenExplorer(const std::wstring& current_folder, const std::wstring& parameters) override;
  bool OpenPage(const std::wstring& url) override;
};

}  // namespace tarvolin
