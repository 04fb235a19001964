// The Run key of HKEY_LOCAL_MACHINE through the registry functions.
#pragma once

#include "launcher/logic/run_key.h"

namespace tarvolin {

class Win32RunKeyRegistry : public RunKeyRegistry {
 public:
  std::unique_ptr<RunKey> OpenRunKey() override;
};

}  // namespace tarvolin
