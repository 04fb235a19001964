// The application object on plain Win32.
#include "launcher/framework/application.h"

#include <winsock2.h>
// <winsock2.h> before <windows.h>; <commctrl.h> after it, since it needs its types.
#include <commctrl.h>
#include <windows.h>

namespace tarvolin::ui {

namespace {

// The version granted, low byte major, high byte minor: only 1.1 is accepted.
bool IsVersion11(WORD version) { return LOBYTE(version) == 1 && HIBYTE(version) == 1; }

}  // namespace

Application::~Application() {
  if (sockets_started_) WSACleanup();
}

int Application::Run() {
  if (!started_) {
    started_ = true;
    InitInstance();
  }
  return exit_code_;
}

bool Application::InitInstance() { return RegisterForRestart(); }

bool Application::InitCommonControls() {
  INITCOMMONCONTROLSEX controls = {};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_WIN95_CLASSES;
  return InitCommonControlsEx(&controls) != FALSE;
}

bool Application::RegisterForRestart() {
  // No command line of its own (the program takes no arguments) and no flags: restart in
  // every case the system offers.
  return SUCCEEDED(RegisterApplicationRestart(nullptr, 0));
}

bool Application::StartSockets() {
  if (sockets_started_) return true;
  WSADATA data = {};
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  if (!IsVersion11(data.wVersion)) {
    WSACleanup();
    return false;
  }
  sockets_started_ = true;
  return true;
}

}  // namespace tarvolin::ui
