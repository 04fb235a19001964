// The launcher's main window (dialog 102): hidden as soon as it paints, it owns the tray
// icon with its tip and menu, starts the server and its watchdog, and stops the server on
// exit (the Windows service, where installed, runs on).
#pragma once

#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <optional>
#include <string>

#include "launcher/app/owned_message_boxes.h"
#include "launcher/framework/dialog.h"
#include "launcher/logic/firewall_exceptions.h"
#include "launcher/logic/last_month_report.h"
#include "launcher/logic/server_control.h"
#include "launcher/logic/server_status.h"
#include "launcher/logic/start_at_logon.h"
#include "launcher/logic/tray_menu.h"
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
  // The exit: stops the server for good, stops the tip's timer and removes the tray icon.
  bool DestroyWindow() override;
  // The dialog's start: system menu, icons, firewall, start-at-logon state, tray icon, the
  // server (or first the configuration dialog), the watchdog, the tip's timer.
  bool OnInitDialog() override;

 private:
  LRESULT OnSysCommand(WPARAM command, LPARAM lparam);
  LRESULT OnPaint();
  LRESULT OnTrayCallback(LPARAM mouse_message);
  LRESULT OnTimer(WPARAM timer_id);
  void ShowTrayMenu();
  // The server's status file as it is now; none when it is missing, not today's or garbled.
  std::optional<ServerStatus> ReadStatus() const;
  // Shows the tip for the status file as it is now; the shell hears of it only on a change.
  void RefreshTrayTip();
  void SetTipText(const std::wstring& tip);
  // The service's menu item: stops the service when it runs, otherwise starts it.
  void SwitchService();
  void OpenConfiguration();
  // The menu's "生成上月报表": runs the report of the month before today's on a worker
  // thread, which posts its outcome back (OnReportDone); one report at a time.
  void StartLastMonthReport();
  // Shows the outcome of the report in a message box: `status` is the exit status when
  // `ran` is not 0.
  LRESULT OnReportDone(WPARAM status, LPARAM ran);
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
  // The tip's lines, from the resources.
  const TrayTipTexts tipTexts;
  // The report's outcomes, from the resources.
  const ReportOutcomeTexts reportTexts;
  // The month of the report that runs now; none while none runs.
  std::optional<ReportMonth> reportInHand;
  // Its szTip is the tip that the shell shows.
  NOTIFYICONDATAW trayIcon;
};

}  // namespace tarvolin
