// The main window's handlers; the work behind each of them lives in launcher/logic.
#include "launcher/app/tarvolin_dlg.h"

#include <algorithm>

#include "launcher/app/about_dlg.h"
#include "launcher/app/config_dlg.h"
#include "launcher/framework/desktop.h"
#include "launcher/logic/area_code.h"
#include "launcher/logic/exe_folder.h"
#include "launcher/logic/records_folder.h"
#include "launcher/logic/tray_menu.h"
#include "launcher/res/resource.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace tarvolin {
namespace {

// The system menu's commands carry flags in their low four bits.
constexpr WPARAM kSysCommandMask = 0xFFF0;

// The tip follows the status file, which the server rewrites at most every 2 seconds.
constexpr UINT_PTR kTipTimerId = 1;
constexpr UINT kTipRefreshMs = 2000;

// Posted by the report's worker thread when Pelmora.exe --report has ended: wParam is its
// exit status, lParam 1 (0 when it could not be run).
constexpr UINT kReportDoneMessage = WM_APP + 1;

// What the report's worker thread needs; it deletes it.
struct ReportJob {
  ServerControl* server;
  HWND window;
  std::wstring arguments;
};

// The report's worker thread: runs the report and posts its outcome to the main window.
void RunReportJob(void* job_address) {
  ReportJob* job = static_cast<ReportJob*>(job_address);
  const std::optional<uint32_t> status = job->server->RunServerCommand(job->arguments);
  PostMessageW(job->window, kReportDoneMessage, status.value_or(0), status ? 1 : 0);
  delete job;
}

// The local day now, as the status file's `date=` gives it.
std::string Today() {
  platform::CivilTime now;
  if (!platform::ToLocalTime(platform::SystemClock().Now(), &now)) return std::string();
  return StatusDateText(now);
}

// The watchdog thread's routine; its argument is the ServerControl.
void RunServerWatchdog(void* server) {
  ServerWatchdog(*static_cast<ServerControl*>(server), SleepAndGoOn);
}

}  // namespace

CTarvolinDlg::CTarvolinDlg(const std::wstring& exe_folder, ServerControl& server)
    : ui::Dialog(IDD_MAIN),
      exeFolder(exe_folder),
      executablePath(platform::ExecutablePath()),
      server(server),
      appIcon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_MAIN))),
      firewall(firewallApi),
      boxes(*this),
      startAtLogon(runKeys, boxes, executablePath),
      tipTexts{ui::ResourceString(IDS_TIP_RECORDS),
               ui::ResourceString(IDS_TIP_LAST),
               ui::ResourceString(IDS_TIP_SERVICE_RUNNING),
               ui::ResourceString(IDS_TIP_SERVICE_STOPPED),
               ui::ResourceString(IDS_TIP_SERVICE_STARTING),
               ui::ResourceString(IDS_TIP_SERVICE_STOPPING)},
      reportTexts{ui::ResourceString(IDS_REPORT_WRITTEN), ui::ResourceString(IDS_REPORT_BAD_FILES),
                  ui::ResourceString(IDS_REPORT_FAILED),
                  ui::ResourceString(IDS_REPORT_NOT_STARTED)},
      trayIcon{} {
  firewall.FirewallInit();

  MapMessage(WM_SYSCOMMAND,
             [this](WPARAM wparam, LPARAM lparam) { return OnSysCommand(wparam, lparam); });
  MapMessage(WM_PAINT, [this](WPARAM, LPARAM) { return OnPaint(); });
  MapMessage(WM_QUERYDRAGICON,
             [this](WPARAM, LPARAM) { return reinterpret_cast<LRESULT>(appIcon); });
  MapMessage(kTrayCallbackMessage,
             [this](WPARAM, LPARAM lparam) { return OnTrayCallback(lparam); });
  MapMessage(WM_TIMER, [this](WPARAM wparam, LPARAM) { return OnTimer(wparam); });
  MapMessage(kReportDoneMessage,
             [this](WPARAM wparam, LPARAM lparam) { return OnReportDone(wparam, lparam); });
  MapCommand(kCommandConfigure, [this] { OpenConfiguration(); });
  MapCommand(kCommandOpenRecordsFolder, [this] { OpenRecordsFolder(shell, exeFolder); });
  MapCommand(kCommandStartAtLogon, [this] { startAtLogon.ToggleAutostart(); });
  MapCommand(kCommandService, [this] { SwitchService(); });
  MapCommand(kCommandLastMonthReport, [this] { StartLastMonthReport(); });
  MapCommand(kCommandOpenPage,
             [this] { OpenServerPage(shell, platform::DefaultFileSystem(), exeFolder, Today()); });
  // Exit (IDCANCEL) has no handler: the framework's default ends the dialog, and the exit
  // itself runs in DestroyWindow.
}

CTarvolinDlg::~CTarvolinDlg() = default;

bool CTarvolinDlg::OnInitDialog() {
  ui::Dialog::OnInitDialog();
  AddAboutItem();
  SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(appIcon));
  SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(appIcon));

  firewall.AddFirewallExceptions(executablePath);
  startAtLogon.QueryAutostart();

  trayIcon.cbSize = sizeof(trayIcon);
  trayIcon.hWnd = hwnd();
  trayIcon.uID = kTrayIconId;
  trayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  trayIcon.uCallbackMessage = kTrayCallbackMessage;
  trayIcon.hIcon = appIcon;
  SetTipText(TrayTipText(ReadStatus(), tipTexts, server.ServiceStatus()));
  Shell_NotifyIconW(NIM_ADD, &trayIcon);
  // No timer procedure: the tick arrives as WM_TIMER through the dialog's message table.
  SetTimer(hwnd(), kTipTimerId, kTipRefreshMs, nullptr);

  if (AreaCodeStartAction(platform::DefaultFileSystem(), ConfigFilePath(exeFolder)) ==
      StartAction::kStartServer) {
    server.StartServer();
  } else {
    // No area code yet: ask for one now. A Save starts the server, Cancel starts nothing.
    OpenConfiguration();
  }
  // Only after a configuration dialog of the start has closed.
  ui::StartWorkerThread(RunServerWatchdog, &server);
  return true;
}

bool CTarvolinDlg::DestroyWindow() {
  server.StopServerForExit();
  KillTimer(hwnd(), kTipTimerId);
  Shell_NotifyIconW(NIM_DELETE, &trayIcon);
  return ui::Dialog::DestroyWindow();
}

void CTarvolinDlg::AddAboutItem() {
  const std::wstring about_item = ui::ResourceString(IDS_ABOUT_ITEM);
  HMENU system_menu = GetSystemMenu(hwnd(), FALSE);
  if (about_item.empty() || system_menu == nullptr) return;
  AppendMenuW(system_menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(system_menu, MF_STRING, IDM_ABOUT, about_item.c_str());
}

LRESULT CTarvolinDlg::OnSysCommand(WPARAM command, LPARAM lparam) {
  if ((command & kSysCommandMask) == IDM_ABOUT) {
    CAboutDlg about(hwnd());
    about.DoModal();
    return 0;
  }
  return Default(WM_SYSCOMMAND, command, lparam);
}

LRESULT CTarvolinDlg::OnPaint() {
  if (IsIconic(hwnd())) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd(), &paint);
    SendMessageW(hwnd(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(hwnd(), &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, appIcon);
    EndPaint(hwnd(), &paint);
  } else {
    Default(WM_PAINT, 0, 0);
  }
  // The tray icon is the launcher's only surface.
  ShowWindow(hwnd(), SW_HIDE);
  return 0;
}

LRESULT CTarvolinDlg::OnTrayCallback(LPARAM mouse_message) {
  // Left clicks, double clicks and mouse moves do nothing.
  if (mouse_message == WM_RBUTTONUP) ShowTrayMenu();
  return 0;
}

LRESULT CTarvolinDlg::OnTimer(WPARAM timer_id) {
  if (timer_id == kTipTimerId) RefreshTrayTip();
  return 0;
}

std::optional<ServerStatus> CTarvolinDlg::ReadStatus() const {
  return ReadServerStatus(platform::DefaultFileSystem(), exeFolder, Today());
}

void CTarvolinDlg::RefreshTrayTip() {
  const std::wstring tip = TrayTipText(ReadStatus(), tipTexts, server.ServiceStatus());
  if (tip == trayIcon.szTip) return;
  SetTipText(tip);
  NOTIFYICONDATAW change = trayIcon;
  change.uFlags = NIF_TIP;
  Shell_NotifyIconW(NIM_MODIFY, &change);
}

void CTarvolinDlg::SetTipText(const std::wstring& tip) {
  static_assert(sizeof(trayIcon.szTip) / sizeof(trayIcon.szTip[0]) == kTrayTipCapacity);
  const size_t length = std::min(tip.size(), kTrayTipCapacity - 1);
  tip.copy(trayIcon.szTip, length);
  trayIcon.szTip[length] = L'\0';
}

void CTarvolinDlg::ShowTrayMenu() {
  POINT cursor = {};
  GetCursorPos(&cursor);
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  // Built anew each time, so the third item follows `autostartOn`, the fourth the status
  // file and the service's item the service manager.
  const bool page_on = !PageUrl(ReadStatus()).empty();
  for (const TrayMenuItem& item : TrayMenuItems(startAtLogon.autostartOn(), page_on,
                                                server.ServiceStatus(), reportInHand.has_value())) {
    const std::wstring text(item.text);
    const UINT state = item.enabled ? MF_ENABLED : MF_GRAYED;
    AppendMenuW(menu, MF_STRING | state, item.command, text.c_str());
  }
  // Without the foreground the menu would not close when the operator clicks elsewhere.
  SetForegroundWindow(hwnd());
  TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_LEFTBUTTON, cursor.x, cursor.y, 0, hwnd(), nullptr);
  DestroyMenu(menu);
}

void CTarvolinDlg::SwitchService() {
  // The item names what it does for the state the menu was built with; the state is read
  // again, since the service may have changed since.
  if (server.ServiceStatus() == ServiceState::kRunning) {
    server.StopPelmoraService();
  } else {
    server.StartPelmoraService();
  }
  RefreshTrayTip();
}

void CTarvolinDlg::StartLastMonthReport() {
  if (reportInHand) return;
  platform::CivilTime today;
  if (!platform::ToLocalTime(platform::SystemClock().Now(), &today)) return;
  const ReportMonth month = MonthBefore(today);
  ReportJob* job = new ReportJob{&server, hwnd(), ReportArguments(month)};
  if (!ui::StartWorkerThread(RunReportJob, job)) {
    delete job;
    boxes.Show(ReportOutcomeText(reportTexts, exeFolder, month, std::nullopt));
    return;
  }
  reportInHand = month;
}

LRESULT CTarvolinDlg::OnReportDone(WPARAM status, LPARAM ran) {
  if (!reportInHand) return 0;
  const ReportMonth month = *reportInHand;
  reportInHand.reset();
  const std::optional<uint32_t> outcome =
      ran != 0 ? std::optional<uint32_t>(static_cast<uint32_t>(status)) : std::nullopt;
  boxes.Show(ReportOutcomeText(reportTexts, exeFolder, month, outcome));
  return 0;
}

void CTarvolinDlg::OpenConfiguration() {
  configDlg dialog(hwnd(), exeFolder, boxes, server);
  dialog.DoModal();
}

}  // namespace tarvolin
