// The launcher's message boxes on the desktop: one OK button, the program's name as caption,
// owned by the main window.
#pragma once

#include <string_view>

#include "launcher/framework/window.h"
#include "launcher/logic/message_boxes.h"

namespace tarvolin {

class OwnedMessageBoxes : public MessageBoxes {
 public:
  // `main_window` is read at every Show, so the object may be made before the window exists.
  explicit OwnedMessageBoxes(const ui::Window& main_window) : main_window_(main_window) {}

  // The box belongs to the main window or, while the main window runs a dialog of its own
  // (the configuration dialog), to that dialog, so that the window the operator works in
  // waits until the box is closed.
  void Show(std::wstring_view text) override;

 private:
  const ui::Window& main_window_;
};

}  // namespace tarvolin
