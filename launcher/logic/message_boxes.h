// The launcher's message boxes, as its logic sees them: a text shown until the operator
// closes it.
#pragma once

#include <string_view>

namespace tarvolin {

// The program's name: the caption of every message box the launcher shows.
inline constexpr wchar_t kLauncherCaption[] = L"Tarvolin";

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows `text` in a modal box with one OK button, captioned kLauncherCaption and owned by
  // the launcher's main window, and returns once the operator has closed it.
  virtual void Show(std::wstring_view text) = 0;
};

}  // namespace tarvolin
