// The tray icon's identity, its tip and its right-click menu, as data the window code shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/logic/server_status.h"
#include "launcher/logic/service_system.h"

namespace tarvolin {

// The private message the tray icon sends to the main window (WM_USER + 11); only a
// right-button release (lParam WM_RBUTTONUP) opens the menu.
inline constexpr unsigned kTrayCallbackMessage = 1035;
inline constexpr unsigned kTrayIconId = 130;
inline constexpr wchar_t kTrayTip[] = L"Pelmora";
// The tip's room (NOTIFYICONDATA's szTip), its closing zero included.
inline constexpr size_t kTrayTipCapacity = 128;

// Menu commands; 2 is IDCANCEL, which ends the main dialog.
inline constexpr unsigned kCommandConfigure = 1037;
inline constexpr unsigned kCommandOpenRecordsFolder = 1034;
inline constexpr unsigned kCommandStartAtLogon = 1036;
inline constexpr unsigned kCommandOpenPage = 1038;
inline constexpr unsigned kCommandService = 1039;
inline constexpr unsigned kCommandLastMonthReport = 1040;
inline constexpr unsigned kCommandExit = 2;

struct TrayMenuItem {
  unsigned command;
  std::wstring_view text;
  bool enabled = true;  // grayed out otherwise
};

// The third item's text: "开机自启动" while `autostartOn` is 0, "关闭开机自启动" while 1.
std::wstring_view StartAtLogonMenuText(int autostartOn);

// The menu's items in their order, without separators: configure, open the call-record
// folder, start at logon (or stop it), open the monitoring page (grayed out unless
// `pageOn`: the status file names a page that PageUrl accepts), make last month's report
// (grayed out while `reportRunning`), exit. With the Windows service installed (`service`
// not kMissing) one more item before exit starts or stops it: "停止服务" while it runs,
// otherwise "启动服务"; grayed out while the service starts or stops or its state is unknown.
std::vector<TrayMenuItem> TrayMenuItems(int autostartOn, bool pageOn,
                                        ServiceState service = ServiceState::kMissing,
                                        bool reportRunning = false);

// The tip's lines, from the resources: "%1" in each stands for the value.
struct TrayTipTexts {
  std::wstring records;  // today's total
  std::wstring last;     // the time of today's last record
  // The Windows service's state, one line for each (no value).
  std::wstring service_running = {};
  std::wstring service_stopped = {};
  std::wstring service_starting = {};
  std::wstring service_stopping = {};
};

// "Pelmora", then with the Windows service installed a line with its state (none while its
// state is unknown), then with a status one line with today's total and, when there was a
// record today, one with the time of the last one (HH:MM:SS); lines joined by LF. Without
// either "Pelmora" alone. A line left empty by the resources, or one that would take the tip
// past kTrayTipCapacity - 1 characters, is left out.
std::wstring TrayTipText(const std::optional<ServerStatus>& status, const TrayTipTexts& texts,
                         ServiceState service = ServiceState::kMissing);

}  // namespace tarvolin
