// Whether Windows starts the launcher at logon: the value "Tarvolin" in the Run key, and
// the launcher's idea of it, `autostartOn`, which names the third tray menu item.
#pragma once

#include <string>
#include <string_view>

#include "launcher/logic/message_boxes.h"
#include "launcher/logic/run_key.h"

namespace tarvolin {

inline constexpr wchar_t kRunValueName[] = L"Tarvolin";
inline constexpr wchar_t kAutostartSwitchedOnMessage[] = L"开机自启动已打开";
inline constexpr wchar_t kAutostartSwitchedOffMessage[] = L"开机自启动已关闭";

class StartAtLogon {
 public:
  // `executable_path`: the launcher's full path as the system reports it for the running
  // process; the Run value holds it in double quotes.
  StartAtLogon(RunKeyRegistry& registry, MessageBoxes& boxes, std::wstring executable_path);

  // At the launcher's start: `autostartOn` becomes 0, then 1 when the value exists. A key
  // that cannot be opened leaves it 0.
  void QueryAutostart();
  // Deletes the value (`remove`) or writes it with the quoted path, overwriting what is
  // there. Silent: a key that cannot be opened or a failing write changes nothing.
  void SetAutostart(bool remove);
  // Menu command 1036: shows what is being switched, flips `autostartOn` once the operator
  // has closed the message, then changes the registry. The flag flips whatever the
  // registry's outcome.
  void ToggleAutostart();

  int autostartOn() const { return autostartOn_; }

 private:
  RunKeyRegistry& registry_;
  MessageBoxes& boxes_;
  const std::wstring executable_path_;
  int autostartOn_ = 0;
};

}  // namespace tarvolin
