// The start-up order matters: a second launcher must end before it touches the tray, the
// firewall or the server of the first one.
#include "launcher/app/tarvolin_app.h"

#include "launcher/app/tarvolin_dlg.h"
#include "launcher/framework/desktop.h"
#include "launcher/logic/exe_folder.h"
#include "launcher/logic/server_control.h"
#include "launcher/res/resource.h"
#include "launcher/system/win32_process_system.h"
#include "launcher/system/win32_service_system.h"

namespace tarvolin {
namespace {

// The watchdog thread uses the server's control until the process ends, also after the
// main window and the application object are gone, so it is made once and never destroyed.
ServerControl& LauncherServer(const std::wstring& exe_folder) {
  static ServerControl* server =
      new ServerControl(*new Win32ProcessSystem, exe_folder, new Win32ServiceSystem);
  return *server;
}

}  // namespace

bool CTarvolinApp::InitInstance() {
  InitCommonControls();
  // Registers the program for restart by the system.
  ui::Application::InitInstance();
  if (!StartSockets()) {
    ui::ShowMessage(ui::ResourceString(IDS_SOCKETS_FAILED));
    return false;
  }
  Win32ProcessSystem processes;
  if (SingleInstanceCheck(processes)) {
    ui::ShowMessage(kAlreadyRunningMessage);
    return false;
  }
  const std::wstring exe_folder = ExeFolder();
  CTarvolinDlg dialog(exe_folder, LauncherServer(exe_folder));
  dialog.DoModal();
  return false;
}

}  // namespace tarvolin
