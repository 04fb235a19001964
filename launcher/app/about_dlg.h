// The about box (dialog 100): the program's name and version, closed with its OK button.
#pragma once

#include <windows.h>

#include "launcher/framework/dialog.h"

namespace tarvolin {

class CAboutDlg : public ui::Dialog {
 public:
  explicit CAboutDlg(HWND owner);
};

}  // namespace tarvolin
