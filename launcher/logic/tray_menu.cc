// The menu is built anew for every right click, so the third item follows the flag, the
// fourth the status file, the fifth the report in hand and the service's item the service
// manager.
#include "launcher/logic/tray_menu.h"

namespace tarvolin {
namespace {

constexpr wchar_t kConfigureText[] = L"配置";
constexpr wchar_t kOpenRecordsFolderText[] = L"打开通话记录目录";
constexpr wchar_t kStartAtLogonText[] = L"开机自启动";
constexpr wchar_t kStopStartAtLogonText[] = L"关闭开机自启动";
constexpr wchar_t kOpenPageText[] = L"打开监控页面";
constexpr wchar_t kLastMonthReportText[] = L"生成上月报表";
constexpr wchar_t kExitText[] = L"退出";
constexpr wchar_t kStartServiceText[] = L"启动服务";
constexpr wchar_t kStopServiceText[] = L"停止服务";
constexpr std::wstring_view kValueMark = L"%1";
// "YYYY-MM-DD HH:MM:SS": the time of day starts after the date and its space.
constexpr size_t kTimeOfDayAt = 11;

// `pattern` with its first "%1" replaced by `value`; the pattern is never read as a format.
std::wstring FillIn(std::wstring_view pattern, std::wstring_view value) {
  std::wstring text(pattern);
  const size_t at = text.find(kValueMark);
  if (at != std::wstring::npos) text.replace(at, kValueMark.size(), value);
  return text;
}

std::wstring Widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

void AddLine(std::wstring* tip, const std::wstring& line) {
  if (line.empty() || tip->size() + 1 + line.size() > kTrayTipCapacity - 1) return;
  *tip += L'\n';
  *tip += line;
}

}  // namespace

std::wstring_view StartAtLogonMenuText(int autostartOn) {
  return autostartOn == 0 ? kStartAtLogonText : kStopStartAtLogonText;
}

std::vector<TrayMenuItem> TrayMenuItems(int autostartOn, bool pageOn, ServiceState service,
                                        bool reportRunning) {
  std::vector<TrayMenuItem> items = {
      {kCommandConfigure, kConfigureText},
      {kCommandOpenRecordsFolder, kOpenRecordsFolderText},
      {kCommandStartAtLogon, StartAtLogonMenuText(autostartOn)},
      {kCommandOpenPage, kOpenPageText, pageOn},
      {kCommandLastMonthReport, kLastMonthReportText, !reportRunning}};
  switch (service) {
    case ServiceState::kMissing:
      break;
    case ServiceState::kRunning:
      items.push_back({kCommandService, kStopServiceText});
      break;
    case ServiceState::kStopped:
      items.push_back({kCommandService, kStartServiceText});
      break;
    case ServiceState::kStarting:
      items.push_back({kCommandService, kStopServiceText, false});
      break;
    case ServiceState::kStopping:
    case ServiceState::kUnknown:
      items.push_back({kCommandService, kStartServiceText, false});
      break;
  }
  items.push_back({kCommandExit, kExitText});
  return items;
}

std::wstring TrayTipText(const std::optional<ServerStatus>& status, const TrayTipTexts& texts,
                         ServiceState service) {
  std::wstring tip = kTrayTip;
  switch (service) {
    case ServiceState::kRunning:
      AddLine(&tip, texts.service_running);
      break;
    case ServiceState::kStopped:
      AddLine(&tip, texts.service_stopped);
      break;
    case ServiceState::kStarting:
      AddLine(&tip, texts.service_starting);
      break;
    case ServiceState::kStopping:
      AddLine(&tip, texts.service_stopping);
      break;
    case ServiceState::kMissing:
    case ServiceState::kUnknown:
      break;
  }
  if (!status) return tip;
  AddLine(&tip, FillIn(texts.records, std::to_wstring(status->records)));
  if (!status->last.empty()) {
    AddLine(&tip, FillIn(texts.last, Widen(std::string_view(status->last).substr(kTimeOfDayAt))));
  }
  return tip;
}

}  // namespace tarvolin
