// The server's process entry: start-up runs until its receive loop gives up, then the
// stop line is written and the process ends with status 0.
#include "platform/clock.h"
#include "server/core/folders.h"
#include "server/core/startup.h"

int main() {
  static platform::SystemClock clock;
  static pelmora::Server server(pelmora::ExeFolder(), clock);
  server.StartUp();
  server.WriteStopLine();
  return 0;
}
