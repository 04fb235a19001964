// The tray icon's identity and its right-click menu, as data the window code shows.
#pragma once

#include <array>
#include <string_view>

namespace tarvolin {

// The private message the tray icon sends to the main window (WM_USER + 11); only a
// right-button release (lParam WM_RBUTTONUP) opens the menu.
inline constexpr unsigned kTrayCallbackMessage = 1035;
inline constexpr unsigned kTrayIconId = 130;
inline constexpr wchar_t kTrayTip[] = L"Pelmora";

// Menu commands; 2 is IDCANCEL, which ends the main dialog.
inline constexpr unsigned kCommandConfigure = 1037;
inline constexpr unsigned kCommandOpenRecordsFolder = 1034;
inline constexpr unsigned kCommandStartAtLogon = 1036;
inline constexpr unsigned kCommandExit = 2;

struct TrayMenuItem {
  unsigned command;
  std::wstring_view text;
};

// The third item's text: "开机自启动" while `autostartOn` is 0, "关闭开机自启动" while 1.
std::wstring_view StartAtLogonMenuText(int autostartOn);

// The menu's four plain items in their order, without separators: configure, open the
// call-record folder, start at logon (or stop it), exit.
std::array<TrayMenuItem, 4> TrayMenuItems(int autostartOn);

}  // namespace tarvolin
