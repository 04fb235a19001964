// The registry key whose values Windows starts at every user's logon, as the launcher uses
// it: HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run.
#pragma once

#include <memory>
#include <string>

namespace tarvolin {

// The Run key, open for reading and writing; closed when the object goes.
class RunKey {
 public:
  virtual ~RunKey() = default;
  // True when a value of this name exists, whatever its type and data.
  virtual bool HasValue(const std::wstring& name) = 0;
  // Creates or overwrites the value `name` as text (REG_SZ). False on failure.
  virtual bool SetText(const std::wstring& name, const std::wstring& data) = 0;
  // False on failure, also when there is no such value.
  virtual bool DeleteValue(const std::wstring& name) = 0;
};

class RunKeyRegistry {
 public:
  virtual ~RunKeyRegistry() = default;
  // Opens the Run key with read and write access; nullptr when it cannot be opened (for
  // example without administrator rights).
  virtual std::unique_ptr<RunKey> OpenRunKey() = 0;
};

}  // namespace tarvolin
