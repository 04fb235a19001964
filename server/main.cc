// The server's process entry: start-up runs until its receive loop gives up, then the
// stop line is written and the process ends with status 0.
#include "platform/clock.h"
#include "platform/process.h"
#include "server/core/folders.h"
#include "server/core/startup.h"
#include "server/export/workbook_case.h"

int main() {
  platform::ProtectProcess();
  platform::SettleLocalTimeZone();
  static platform::SystemClock clock;
  static pelmora::Server server(pelmora::ExeFolder(), clock);
  // Records without a MAC value go into the monthly workbooks.
  static pelmora::WorkbookCase workbook_case;
  server.store().set_workbook_sink(&workbook_case);
  server.StartUp();
  server.WriteStopLine();
  return 0;
}
