// The server's process entry: start-up runs until its receive loop gives up or a stop is
// requested (SIGTERM, SIGINT, the launcher's stop event, the Windows service manager), then
// the totals and the stop line are written and the process ends with status 0.
// --resend-from-day-files sends the day files to the central store and ends, without serving;
// --report writes a month's cost report and ends.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/service_notify.h"
#include "platform/stop_request.h"
#include "platform/text.h"
#include "platform/windows_service.h"
#include "server/billing/month_report.h"
#include "server/core/command_line.h"
#include "server/core/folders.h"
#include "server/export/workbook_case.h"
#include "server/forward/day_file_resend.h"
#include "server/receive/startup.h"

namespace {

constexpr int kBadOptions = 2;
// The service's exit code when its receive loop gave up without being asked to stop (the
// port could not be bound): a failure, after which the service manager starts it again.
constexpr int kServiceGaveUp = 1;

int BadOptions(const std::string& message) {
  std::cerr << "pelmora: " << message << "\nTry 'pelmora --help'.\n";
  return kBadOptions;
}

int Serve(const std::wstring& folder) {
  static platform::SystemClock clock;
  static pelmora::Server server(folder, clock, platform::DefaultFileSystem());
  // Records without a MAC value go into the monthly workbooks.
  static pelmora::WorkbookCase workbook_case;
  server.store().set_workbook_sink(&workbook_case);
  // Under systemd (Type=notify): ready once the port is bound, and the loop feeds the watchdog.
  server.set_service(&platform::SystemServiceNotifier());
  // From here on SIGTERM and SIGINT (or the launcher's request) end the server cleanly.
  platform::ListenForStopRequests();
  server.StartUp();
  server.ShutDown();
  return 0;
}

int ResendFromDayFiles(const std::wstring& folder, const pelmora::CalendarDay& from) {
  static platform::SystemClock clock;
  const pelmora::forward::ResendRequest request{folder, from.year, from.month, from.day};
  return pelmora::forward::ResendFromDayFiles(
      request, platform::DefaultFileSystem(), clock,
      [](const std::string& connection) {
        return pelmora::forward::MakePostgresClient(connection);
      },
      std::cout, std::cerr);
}

int ReportMonth(const std::wstring& folder, const pelmora::CalendarMonth& month) {
  static platform::SystemClock clock;
  return pelmora::billing::RunMonthReport(platform::DefaultFileSystem(), clock,
                                          {folder, month.year, month.month}, std::cout, std::cerr,
                                          platform::StandardErrorIsTerminal());
}

// The server's folder as the command line gives it; empty when the named one is missing.
std::wstring ServerFolder(const pelmora::CommandLine& command_line) {
  if (command_line.folder.empty()) return pelmora::ExeFolder();
  const std::wstring folder = platform::AnsiToWide(command_line.folder);
  return platform::DefaultFileSystem().PathExists(folder) ? folder : std::wstring();
}

}  // namespace

int main(int argc, char** argv) {
  platform::ProtectProcess();
  platform::SettleLocalTimeZone();
  pelmora::CommandLine command_line;
  std::string error;
  if (!pelmora::ParseCommandLine(std::vector<std::string_view>(argv + 1, argv + argc),
                                 &command_line, &error)) {
    return BadOptions(error);
  }
  switch (command_line.action) {
    case pelmora::CommandLine::Action::kShowVersion:
      std::cout << pelmora::ServerVersionLine() << '\n';
      return 0;
    case pelmora::CommandLine::Action::kShowHelp:
      std::cout << pelmora::ServerUsageText();
      return 0;
    case pelmora::CommandLine::Action::kServe:
    case pelmora::CommandLine::Action::kResendFromDayFiles:
    case pelmora::CommandLine::Action::kReport:
      break;
  }
  const std::wstring folder = ServerFolder(command_line);
  // Without its folder the server could keep nothing; say so instead of serving blind.
  if (folder.empty()) return BadOptions("--folder '" + command_line.folder + "': no such folder");
  if (command_line.action == pelmora::CommandLine::Action::kResendFromDayFiles) {
    return ResendFromDayFiles(folder, command_line.resend_from);
  }
  if (command_line.action == pelmora::CommandLine::Action::kReport) {
    return ReportMonth(folder, command_line.report_month);
  }
  // Started by the service manager: the same server, as the service "Pelmora".
  int service_exit_code = 0;
  if (platform::RunAsServiceIfStartedByServiceManager(
          [&folder] {
            Serve(folder);
            return platform::StopRequested() ? 0 : kServiceGaveUp;
          },
          &service_exit_code)) {
    return service_exit_code;
  }
  return Serve(folder);
}
