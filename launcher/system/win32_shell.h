// Opening Explorer through the shell.
#pragma once

#include "launcher/logic/records_folder.h"

namespace tarvolin {

class Win32Shell : public Shell {
 public:
  bool OpenExplorer(const std::wstring& current_folder, const std::wstring& parameters) override;
};

}  // namespace tarvolin
