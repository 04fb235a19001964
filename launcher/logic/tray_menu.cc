// The menu is built anew for every right click, so the third item follows the flag.
#include "launcher/logic/tray_menu.h"

namespace tarvolin {
namespace {

constexpr wchar_t kConfigureText[] = L"配置";
constexpr wchar_t kOpenRecordsFolderText[] = L"打开通话记录目录";
constexpr wchar_t kStartAtLogonText[] = L"开机自启动";
constexpr wchar_t kStopStartAtLogonText[] = L"关闭开机自启动";
constexpr wchar_t kExitText[] = L"退出";

}  // namespace

std::wstring_view StartAtLogonMenuText(int autostartOn) {
  return autostartOn == 0 ? kStartAtLogonText : kStopStartAtLogonText;
}

std::array<TrayMenuItem, 4> TrayMenuItems(int autostartOn) {
  return {{{kCommandConfigure, kConfigureText},
           {kCommandOpenRecordsFolder, kOpenRecordsFolderText},
           {kCommandStartAtLogon, StartAtLogonMenuText(autostartOn)},
           {kCommandExit, kExitText}}};
}

}  // namespace tarvolin
