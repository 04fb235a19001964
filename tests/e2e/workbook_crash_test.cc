// The month's workbook under a server that is killed (SIGKILL) again and again while
// records without MAC arrive on the encrypted channel: after every kill the workbook opens
// whole in xlrd and gnumeric (in LibreOffice too at the end) and holds the row of every
// record that was acknowledged, each row whole; a record has a second row only when a kill
// came after its row was in and before its acknowledgement went out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "server/channel/record_cipher.h"
#include "tests/e2e/server_fixture.h"
#include "tests/export/independent_readers.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;

constexpr char kConfig[] = "AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n";
constexpr char kHeader[] = "帐号|类型|主叫|被叫|时间|时长|线路";
// Records of one day, for ten days; then the days start again from the 1st, so that rows go
// to earlier sheets as well: the first records are added in place (new sheets and rows for
// the last one), the later ones make the workbook be written whole.
constexpr int kRecordsPerDay = 15;
constexpr int kDays = 10;
constexpr int kRecords = 5000;

int Day(int n) { return 1 + (n - 1) / kRecordsPerDay % kDays; }

std::string TwoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string Called(int n) { return "0755" + std::to_string(10000000 + n); }

// Record n: its ID, RID and called number tell it apart; its day picks the sheet.
std::string Record(int n) {
  return "RECORD:ID=" + std::to_string(n) + "&RID=" + std::to_string(n) + "-1&TIME=11-" +
         TwoDigits(Day(n)) + " 08:" + TwoDigits(n / 60 % 60) + ":" + TwoDigits(n % 60) +
         "&DURATION=" + std::to_string(n % 3600) +
         "&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=" + Called(n) + "&ROUTE=IP";
}

// Its row as the readers give it, cells joined by '|'.
std::string Row(int n) {
  return "8001|OU|8001|" + Called(n) + "|08:" + TwoDigits(n / 60 % 60) + ":" + TwoDigits(n % 60) +
         "|00:" + TwoDigits(n % 3600 / 60) + ":" + TwoDigits(n % 60) + "|IP";
}

// Stands between gatewaysim and the server on loopback and passes every datagram on, so
// that the test knows each acknowledgement the server sent, as it was sent.
class AckWatch {
 public:
  AckWatch() {
    SetPassphrase(cipher_, L"MoxLanTevri");
    for (platform::DatagramSocket* socket : {&gateway_side_, &server_side_}) {
      EXPECT_TRUE(socket->Open(0));
      EXPECT_TRUE(socket->Bind(platform::kLoopbackAddress, 0));
      socket->SetReceiveTimeout(100);
    }
    up_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        platform::SocketAddress from;
        const int n = gateway_side_.ReceiveFrom(buffer, sizeof buffer, &from);
        if (n <= 0) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          gateway_ = from;
        }
        server_side_.SendTo(buffer, static_cast<size_t>(n), {platform::kLoopbackAddress, 1809});
      }
    });
    down_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        const int n = server_side_.ReceiveFrom(buffer, sizeof buffer, nullptr);
        if (n <= 0) continue;
        const std::string reply =
            DecipherDatagram(cipher_, std::string_view(buffer, static_cast<size_t>(n)));
        std::lock_guard<std::mutex> lock(mutex_);
        if (reply.starts_with("RECORD:ID=")) acknowledged_.insert(std::stoi(reply.substr(10)));
        gateway_side_.SendTo(buffer, static_cast<size_t>(n), gateway_);
      }
    });
  }
  ~AckWatch() {
    stop_ = true;
    up_.join();
    down_.join();
  }

  uint16_t port() const { return gateway_side_.LocalAddress().port; }
  std::set<int> acknowledged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acknowledged_;
  }

 private:
  RecordCipher cipher_;
  platform::DatagramSocket gateway_side_, server_side_;
  std::mutex mutex_;
  platform::SocketAddress gateway_;
  std::set<int> acknowledged_;
  std::atomic<bool> stop_{false};
  std::thread up_, down_;
};

class WorkbookCrashTest : public ServerTest {
 protected:
  // The month's workbook: November of this year, in the server's default workbook folder.
  fs::path Workbook() const {
    const fs::path xls = folder_.path() / "rec" / "xls";
    if (fs::exists(xls)) {
      for (const auto& entry : fs::directory_iterator(xls)) {
        if (entry.path().extension() == ".xls") return entry.path();
      }
    }
    return xls / "none.xls";
  }

  // Reads the workbook as xlrd and gnumeric see it and checks it: sheets of days in order,
  // each with the header and rows of its own records, each record's row whole, and every
  // record in `acknowledged` there. A record has one row, or two when it is in `cut_short`:
  // a kill came after its row was in and before its acknowledgement went out, and its
  // copy, which the gateway sent again, was filed anew after the restart. Returns the
  // records it holds.
  std::set<int> CheckWorkbook(const std::set<int>& acknowledged, const std::set<int>& cut_short,
                              bool libreoffice) {
    const fs::path path = Workbook();
    std::set<int> rows;
    if (!fs::exists(path)) {
      EXPECT_TRUE(acknowledged.empty()) << "no workbook, yet records were acknowledged";
      return rows;
    }
    const std::string text = testing::XlrdText(path);
    if (text.starts_with("<xlrd failed>")) {
      ADD_FAILURE() << "xlrd cannot read the workbook: " << text;
      return rows;
    }
    std::istringstream lines(text);
    std::string line, sheet;
    bool header = false;
    for (int number = 1; std::getline(lines, line); ++number) {
      if (line.starts_with("== ")) {
        EXPECT_FALSE(header) << "sheet " << sheet << " has no header";
        EXPECT_LT(sheet, line.substr(3)) << "sheets out of order";
        sheet = line.substr(3);
        header = true;
        continue;
      }
      if (header) {
        EXPECT_EQ(line, kHeader) << "sheet " << sheet;
        header = false;
        continue;
      }
      // The called number tells the record; the rest of the row must be its own.
      const size_t called = line.find("|0755");
      const int n =
          called == std::string::npos ? 0 : std::atoi(line.c_str() + called + 5) - 10000000;
      EXPECT_EQ(line, Row(n)) << "line " << number << " is torn or odd";
      EXPECT_EQ(sheet, TwoDigits(Day(n))) << "line " << number;
      if (!rows.insert(n).second) {
        EXPECT_TRUE(cut_short.count(n) && twice_.insert(n).second)
            << "record " << n << " has two rows";
      }
    }
    for (int n : acknowledged) {
      EXPECT_TRUE(rows.count(n)) << "acknowledged record " << n << " has no row";
    }
    std::string csv = text;
    std::replace(csv.begin(), csv.end(), '|', ',');
    EXPECT_TRUE(testing::GnumericText(path) == csv) << "gnumeric reads it otherwise";
    if (libreoffice) {
      EXPECT_TRUE(testing::LibreOfficeText(path) == csv) << "LibreOffice reads it otherwise";
    }
    return rows;
  }

  // The records that had two rows in the last workbook checked.
  std::set<int> twice_;
};

// Twelve kills at random moments (the seed is in the test's output), each while records
// are being filed: between them the server restarts and gatewaysim, which resends what was
// not acknowledged, goes on.
TEST_F(WorkbookCrashTest, KilledServerLeavesAWholeWorkbookWithEveryAcknowledgedRow) {
  StartServer(kConfig);
  std::string records;
  for (int n = 1; n <= kRecords; ++n) records += Record(n) + "\n";
  testing::WriteFileBytes(folder_.path() / "records.txt", records);
  AckWatch watch;

  std::vector<std::string> args = testing::GatewaysimCommand();
  for (const std::string& arg :
       {std::string("--file"), (folder_.path() / "records.txt").string(), std::string("--key"),
        std::string("MoxLanTevri"), std::string("--port"), std::to_string(watch.port()),
        std::string("--timeout-ms"), std::string("150"), std::string("--retries"),
        std::string("1000"), std::string("--quiet")}) {
    args.push_back(arg);
  }
  // gatewaysim runs until it is ended here, whatever the test's outcome.
  struct Gatewaysim {
    pid_t pid = -1;
    ~Gatewaysim() {
      if (pid <= 0) return;
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } gatewaysim;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned =
      posix_spawn(&gatewaysim.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  const unsigned seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  // Waits (bounded) until the server acknowledged more than `count` records.
  const auto await_more = [&watch](size_t count) {
    const auto deadline =
        std::chrono::steady_clock::now() + testing::Patient(std::chrono::seconds(10));
    while (watch.acknowledged().size() <= count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return watch.acknowledged().size() > count;
  };
  std::set<int> rows, cut_short;
  size_t acknowledged_before = 0;
  constexpr int kKills = 12;
  for (int round = 1; round <= kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round) + ", seed " + std::to_string(seed));
    // Killed while it files: once it acknowledged a record more, after a random moment.
    ASSERT_TRUE(await_more(acknowledged_before)) << "the server files nothing";
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    server_.Kill();
    // Replies that left the server before it died reach the watch within a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::set<int> acknowledged = watch.acknowledged();
    twice_.clear();
    rows = CheckWorkbook(acknowledged, cut_short, round == kKills);
    if (HasFailure()) break;
    for (int n : rows) {
      if (!acknowledged.count(n)) cut_short.insert(n);
    }
    acknowledged_before = acknowledged.size();
    if (round < kKills) {
      ASSERT_TRUE(server_.Start());
      ASSERT_TRUE(server_.WaitListening());
    }
  }
  RecordProperty("rows", static_cast<int>(rows.size()));
  RecordProperty("rows_twice", static_cast<int>(twice_.size()));
  std::printf("%zu records in the workbook, %zu of them twice\n", rows.size(), twice_.size());
}

}  // namespace
}  // namespace pelmora
