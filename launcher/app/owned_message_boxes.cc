// GetLastActivePopup names the main window itself when no dialog of it is open.
#include "launcher/app/owned_message_boxes.h"

#include <windows.h>

#include "launcher/framework/desktop.h"

namespace tarvolin {

void OwnedMessageBoxes::Show(std::wstring_view text) {
  HWND owner = main_window_.hwnd();
  if (owner != nullptr) {
    HWND popup = GetLastActivePopup(owner);
    if (popup != nullptr && IsWindowVisible(popup) && IsWindowEnabled(popup)) owner = popup;
  }
  ui::ShowMessage(text, owner);
}

}  // namespace tarvolin
