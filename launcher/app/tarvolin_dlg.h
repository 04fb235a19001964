// The launcher's main window (dialog 102): hidden as soon as it paints, it owns the tray
// icon and its menu, starts the server and its watchdog, and stops the server on exit.
#pragma once

#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <string>

#include "launcher/app/owned_message_boxes.h"
#include "launcher/framework/dialog.h"
#include "launcher/logic/firewall_exceptions.h"
#include "launcher/logic/server_control.h"
#include "launcher/logic/start_at_logon.h"
#include "launcher/system/win32_firewall.h"
#include "launcher/system/win32_run_key.h"
#include "launcher/system/win32_shell.h"

namespace tarvolin {

class CTarvolinDlg : public ui::Dialog {
 public:
  // Loads `appIcon` and takes the firewall's current profile. `server` must outlive the
  // process's threads: the watchdog started by the dialog keeps using it.
  CTarvolinDlg(const std::wstring& exe_folder, ServerControl& server);
  // Releases the firewall profile.
  ~CTarvolinDlg() override;

 protected:
  // The exit: stops the server for good and removes the tray icon.
  bool DestroyWindow() override;
  // The dialog's start: system menu, icons, firewall, start-at-logon state, tray icon, the
  // server (or first the configuration dialog), the watchdog.
  bool OnInitDialog() override;

 private:
  LRESULT OnSysCommand(WPARAM command, LPARAM lparam);
  LRESULT OnPaint();
  LRESULT OnTrayCallback(LPARAM mouse_message);
  void ShowTrayMenu();
  void OpenConfiguration();
  void AddAboutItem();

  const std::wstring exeFolder;
  const std::wstring executablePath;
  ServerControl& server;
  HICON appIcon;
  Win32FirewallApi firewallApi;
  // Holds `fwProfile`.
  FirewallExceptions firewall;
  OwnedMessageBoxes boxes;
  Win32RunKeyRegistry runKeys;
  // Holds `autostartOn`, which names the tray menu's third item.
  StartAtLogon startAtLogon;
  Win32Shell shell;
  NOTIFYICONDATAW trayIcon;
};

}  // namespace tarvolin
