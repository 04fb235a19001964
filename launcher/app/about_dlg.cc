// No handlers of its own: OK and the close item end it through the framework's defaults.
#include "launcher/app/about_dlg.h"

#include "launcher/res/resource.h"

namespace tarvolin {

CAboutDlg::CAboutDlg(HWND owner) : ui::Dialog(IDD_ABOUT, owner) {}

}  // namespace tarvolin
