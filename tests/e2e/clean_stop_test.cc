// The real server asked to stop as systemctl stop (SIGTERM) and Ctrl-C (SIGINT) ask it:
// idle or with records arriving, it ends with status 0 after its totals and stop line, and
// every record it acknowledged is in each of its day files once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "tests/e2e/server_fixture.h"

namespace pelmora {
namespace {

using testing::ReadFileBytes;

constexpr char kPlainConfig[] = "ENCRYPT=0\r\nAREACODE=0755\r\n";

// The stop must not wait for a datagram or for the forwarder: a bound for the whole stop,
// generous for a slow machine, far below the launcher's and systemd's patience.
constexpr std::chrono::seconds kStopWithin(10);

struct Config {
  const char* name;
  const char* text;
};

const Config kConfigs[] = {
    {"Plain", kPlainConfig},
    {"Encrypted", "AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n"},
    // A store that refuses the connection: the forwarder's thread and the outbox are there
    // and must end with the server.
    {"Forwarding", "ENCRYPT=0\r\nAREACODE=0755\r\nSTORE=host=127.0.0.1 port=9 dbname=cdr\r\n"},
};

class CleanStopTest : public ServerTest {
 protected:
  void SetUp() override {
    if (server_.build().windows()) {
      GTEST_SKIP() << "a signal reaches Wine, not the program: the launcher's stop event "
                      "stops a Windows server";
    }
    ServerTest::SetUp();
  }
};

class IdleStopTest : public CleanStopTest,
                     public ::testing::WithParamInterface<std::tuple<int, Config>> {};

TEST_P(IdleStopTest, EndsWithStatusZeroAfterTotalsAndStopLine) {
  const auto [signal, config] = GetParam();
  StartServer(config.text);
  ASSERT_TRUE(server_.Signal(signal));
  // The receive waits for a datagram that never comes: the stop must not wait with it.
  ASSERT_EQ(server_.WaitExit(kStopWithin), 0);
  const std::string log = Log();
  ASSERT_GE(log.size(), sizeof kIdleStopLines - 1) << log;
  EXPECT_EQ(log.substr(log.size() - (sizeof kIdleStopLines - 1)), kIdleStopLines) << log;
  EXPECT_EQ(log.find("Pelmora stop"), log.rfind("Pelmora stop")) << log;
  // The port is free for the next server at once.
  EXPECT_FALSE(testing::RecordPortTaken());
}

INSTANTIATE_TEST_SUITE_P(SignalsAndChannels, IdleStopTest,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGINT),
                                            ::testing::ValuesIn(kConfigs)),
                         [](const ::testing::TestParamInfo<IdleStopTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == SIGTERM ? "Term" : "Int") +
                                  std::get<1>(info.param).name;
                         });

constexpr char kRecord[] =
    "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
    "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03";

// kRecord with its own ID and call key.
std::string Numbered(int id) {
  std::string record = kRecord;
  record.replace(record.find("ID=12"), 5, "ID=" + std::to_string(id));
  record.replace(record.find("8812-1"), 6, std::to_string(id) + "-1");
  return record;
}

// How often the record `id` begins a line of `file` (its RID column, then `separator`).
size_t LinesOf(const std::string& file, int id, char separator) {
  std::string rid = std::to_string(id) + "-1";
  const std::string head = "\n" + std::string(19 - rid.size(), '0') + rid + separator;
  size_t count = 0;
  for (size_t at = file.find(head); at != std::string::npos; at = file.find(head, at + 1)) {
    ++count;
  }
  return count;
}

class FlowingStopTest : public CleanStopTest, public ::testing::WithParamInterface<int> {};

TEST_P(FlowingStopTest, EveryAcknowledgedRecordIsInEachDayFileOnce) {
  StartServer(kPlainConfig);
  constexpr int kMostRecords = 20000;
  std::atomic<bool> sending{true}, listening{true};
  std::mutex acked_mutex;
  std::set<int> acked;
  // Records go out without waiting for their acknowledgements, so that the stop falls
  // among batches and datagrams still queued; a pause now and then keeps the queue short.
  std::thread sender([&] {
    for (int id = 1; id <= kMostRecords && sending; ++id) {
      const std::string record = Numbered(id);
      gateway_.SendTo(record.data(), record.size(), {platform::kLoopbackAddress, 1809});
      if (id % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread listener([&] {
    char buffer[256];
    gateway_.SetReceiveTimeout(100);
    while (listening) {
      const int n = gateway_.ReceiveFrom(buffer, sizeof buffer, nullptr);
      if (n <= 0) continue;
      const std::string reply(buffer, static_cast<size_t>(n));
      ASSERT_EQ(reply.rfind("RECORD:ID=", 0), 0u) << reply;
      std::lock_guard lock(acked_mutex);
      acked.insert(std::stoi(reply.substr(10)));
    }
  });
  // Stopped once some records are in, while the rest still come.
  for (int wait = 0; wait < 1000; ++wait) {
    {
      std::lock_guard lock(acked_mutex);
      if (acked.size() >= 300) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server_.Signal(GetParam()));
  const int status = server_.WaitExit(kStopWithin);
  sending = false;
  sender.join();
  // Acknowledgements the server sent before it ended are read to the last.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  listening = false;
  listener.join();
  ASSERT_EQ(status, 0);

  ASSERT_FALSE(acked.empty());
  const std::string old_txt = ReadFileBytes(DayFile("old", ".txt"));
  const std::string new_txt = ReadFileBytes(DayFile("new", ".txt"));
  const std::string new_csv = ReadFileBytes(DayFile("new", ".csv"));
  for (const int id : acked) {
    ASSERT_EQ(LinesOf(old_txt, id, ' '), 1u) << "record " << id << " in the old-layout file";
    ASSERT_EQ(LinesOf(new_txt, id, ' '), 1u) << "record " << id << " in the new-layout file";
    ASSERT_EQ(LinesOf(new_csv, id, ','), 1u) << "record " << id << " in the .csv file";
  }
  // The day's totals count what was handled, and the stop line is the last line.
  const std::string log = Log();
  static const std::regex tail(
      "<stamp>totals today: datagrams [1-9][0-9]*, records [1-9][0-9]* \\(plain [1-9][0-9]*, "
      "encrypted 0\\), acknowledged [1-9][0-9]*, [^\r]*\r\n<stamp>Pelmora stop "
      "2\\.0\\.0\\.10\r\n$");
  EXPECT_TRUE(std::regex_search(log.substr(log.size() > 4000 ? log.size() - 4000 : 0), tail))
      << log.substr(log.size() > 600 ? log.size() - 600 : 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, FlowingStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
}  // namespace pelmora
