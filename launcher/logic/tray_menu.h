// The tray icon's identity, its tip and its right-click menu, as data the window code shows.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/logic/server_status.h"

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
// `pageOn`: the status file names a page that PageUrl accepts), exit.
std::array<TrayMenuItem, 5> TrayMenuItems(int autostartOn, bool pageOn);

// The tip's lines, from the resources: "%1" in each stands for the value.
struct TrayTipTexts {
  std::wstring records;  // today's total
  std::wstring last;     // the time of today's last record
};

// "Pelmora", then with a status one line with today's total and, when there was a record
// today, one with the time of the last one (HH:MM:SS); lines joined by LF. Without a status
// "Pelmora" alone. A line left empty by the resources, or one that would take the tip past
// kTrayTipCapacity - 1 characters, is left out.
std::wstring TrayTipText(const std::optional<ServerStatus>& status, const TrayTipTexts& texts);

}  // namespace tarvolin
