// How long start-up takes to give the counters back today's records: reads the day files
// and the event log of a server folder (made by a real server run) as start-up does, and
// prints the time it took and what it found.
// Usage: recover_counters FOLDER [plain|encrypted]
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/monitor/recover.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: recover_counters FOLDER [plain|encrypted]\n");
    return 2;
  }
  const bool encrypted = argc > 2 && std::strcmp(argv[2], "encrypted") == 0;
  platform::SettleLocalTimeZone();
  platform::SystemClock clock;
  pelmora::ServerSettings settings;
  settings.ExeFolderA = argv[1];
  pelmora::RecordStore store(settings, platform::AnsiToWide(argv[1]), clock,
                             platform::DefaultFileSystem());
  pelmora::Counters counters(clock.Now());
  const auto start = std::chrono::steady_clock::now();
  const pelmora::Recovered found = pelmora::RecoverCounters(store, encrypted, &counters);
  const pelmora::CounterSnapshot snapshot = counters.Snapshot(clock.Now());
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  uint64_t missing = 0;
  for (const auto& device : snapshot.devices) missing += device.missing;
  std::printf(
      "%zu day-file records, %zu received entries, %zu devices, %llu missing IDs: %.1f ms\n",
      found.records, found.received, snapshot.devices.size(),
      static_cast<unsigned long long>(missing), ms);
  return 0;
}
