// The Run value is present or absent; its data does not matter for the state.
#include "launcher/logic/start_at_logon.h"

#include <memory>
#include <utility>

namespace tarvolin {

StartAtLogon::StartAtLogon(RunKeyRegistry& registry, MessageBoxes& boxes,
                           std::wstring executable_path)
    : registry_(registry), boxes_(boxes), executable_path_(std::move(executable_path)) {}

void StartAtLogon::QueryAutostart() {
  autostartOn_ = 0;
  std::unique_ptr<RunKey> key = registry_.OpenRunKey();
  if (key != nullptr && key->HasValue(kRunValueName)) autostartOn_ = 1;
}

void StartAtLogon::SetAutostart(bool remove) {
  std::unique_ptr<RunKey> key = registry_.OpenRunKey();
  if (key == nullptr) return;
  if (remove) {
    // A value that is already absent is left alone, as DeleteValue would count that as a failure.
    if (key->HasValue(kRunValueName)) key->DeleteValue(kRunValueName);
  } else {
    // The quotes keep a path with spaces, such as one under "C:\Program Files", together as one
    // program name.
    key->SetText(kRunValueName, L"\"" + executable_path_ + L"\"");
  }
}

void StartAtLogon::ToggleAutostart() {
  // The flag decides, not the registry: a value added or removed elsewhere since QueryAutostart
  // goes unnoticed, and switching on then simply overwrites it.
  if (autostartOn_ == 0) {
    boxes_.Show(kAutostartSwitchedOnMessage);
    autostartOn_ = 1;
    SetAutostart(false);
  } else {
    boxes_.Show(kAutostartSwitchedOffMessage);
    autostartOn_ = 0;
    SetAutostart(true);
  }
}

}  // namespace tarvolin
