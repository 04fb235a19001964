// The real server binary under a service manager of the test's own: the notification socket
// that systemd gives a Type=notify unit, read here. The server says it is ready once it
// serves, pings the watchdog while its receive loop goes round, misses the pings while that
// loop hangs, and says when it stops. Linux builds only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "server/channel/record_cipher.h"
#include "tests/e2e/server_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kPlainConfig[] = "ENCRYPT=0\r\n";
constexpr char kEncryptedConfig[] = "CRYPTKEY=MoxLanTevri\r\n";
constexpr char kRecord[] =
    "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
    "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03";
// The watchdog interval the server is given: it pings every half of it.
constexpr char kWatchdogUsec[] = "WATCHDOG_USEC=1000000";

// The receiving end of a notification socket: a datagram socket bound to a path, as the
// service manager's is.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (fd_ < 0 || name.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }

  // The assignments ("READY=1") of the next message, or none when none came within `wait`.
  std::optional<std::vector<std::string>> Next(milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(std::string(buffer, static_cast<size_t>(n)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits (a Patient `limit` at most) for a message with `assignment`; the messages before
  // it are passed over. False when none came.
  bool Await(const std::string& assignment, milliseconds limit = seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + testing::Patient(limit);
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      const auto message =
          Next(std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
      if (!message.has_value()) return false;
      if (std::find(message->begin(), message->end(), assignment) != message->end()) return true;
    }
    return false;
  }

  // How many messages with `assignment` come within `span`.
  int Count(const std::string& assignment, milliseconds span) {
    int count = 0;
    const auto deadline = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
      const auto message =
          Next(std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
      if (!message.has_value()) break;
      count += static_cast<int>(std::count(message->begin(), message->end(), assignment));
    }
    return count;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotifyTest : public ServerTest {
 protected:
  void SetUp() override {
    if (server_.build().windows()) GTEST_SKIP() << "systemd's notifications are Linux's";
    ServerTest::SetUp();
    ASSERT_TRUE(notify_.bound()) << notify_.path();
  }

  // Starts the server as systemd starts a Type=notify unit with a watchdog: the socket's
  // path in NOTIFY_SOCKET, the interval in WATCHDOG_USEC, and the process that is watched
  // (the server's, which the shell hands over to) in WATCHDOG_PID.
  void StartService(const std::string& config) {
    testing::WriteConfigFile(folder_.path() / "Pelmora.ini", config);
    testing::ServerBuild build = server_.build();
    build.launcher = {"/bin/sh", "-c", "export WATCHDOG_PID=$$; exec \"$0\""};
    service_.emplace(folder_.path(), build);
    service_->set_environment({"NOTIFY_SOCKET=" + notify_.path().string(), kWatchdogUsec});
    ASSERT_TRUE(service_->Start());
  }

  NotifySocket notify_{folder_.path() / "notify"};
  std::optional<testing::ServerProcess> service_;
};

TEST_F(ServiceNotifyTest, ReadyOnceServingPingsWhileIdleAndStoppingOnSigterm) {
  RecordCipher cipher;
  SetPassphrase(cipher, L"MoxLanTevri");
  struct Case {
    const char* channel;
    const char* config;
    std::string datagram;
    std::string acknowledgement;
  };
  const Case cases[] = {
      {"plain", kPlainConfig, kRecord, std::string("RECORD:ID=12") + '\0'},
      {"encrypted", kEncryptedConfig, EncipherText(cipher, kRecord), "RECORD:ID=12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    StartService(c.config);
    ASSERT_TRUE(notify_.Await("READY=1"));
    // Ready means serving: a record sent at once is answered.
    std::string reply = Exchange(c.datagram);
    if (reply != kNoReply && std::string(c.channel) == "encrypted") {
      reply = DecipherDatagram(cipher, reply);
    }
    EXPECT_EQ(reply, c.acknowledgement);
    // Idle, the loop goes round on its receive time-out: about two pings a second.
    EXPECT_GE(notify_.Count("WATCHDOG=1", testing::Patient(seconds(3))), 2);
    ASSERT_TRUE(service_->Signal(SIGTERM));
    EXPECT_TRUE(notify_.Await("STOPPING=1"));
    EXPECT_EQ(service_->WaitExit(), 0);
    service_.reset();
    ASSERT_TRUE(testing::WaitRecordPortFree());
  }
}

TEST_F(ServiceNotifyTest, LoopThatHangsMissesItsWatchdogPings) {
  StartService(kPlainConfig);
  ASSERT_TRUE(notify_.Await("READY=1"));
  ASSERT_TRUE(notify_.Await("WATCHDOG=1"));
  // The record's day file is a pipe that nobody reads: filing the record hangs the receive
  // loop in the open, while the server's other threads carry on.
  const fs::path day_file = DayFile("new", ".txt");
  fs::create_directories(day_file.parent_path());
  ASSERT_EQ(mkfifo(day_file.c_str(), 0600), 0) << std::strerror(errno);
  gateway_.SendTo(kRecord, std::strlen(kRecord), {platform::kLoopbackAddress, 1809});
  // A ping sent before the record came may still be on its way.
  notify_.Count("WATCHDOG=1", milliseconds(1000));
  EXPECT_EQ(notify_.Count("WATCHDOG=1", seconds(3)), 0) << "six pings due, none while hung";

  // Once the pipe has a reader the loop goes on: the pings come again. (The reader stays
  // until the server has ended, so that no write of the server meets a pipe without one.)
  const int reader = open(day_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  EXPECT_TRUE(notify_.Await("WATCHDOG=1"));
  ASSERT_TRUE(service_->Signal(SIGTERM));
  EXPECT_TRUE(notify_.Await("STOPPING=1"));
  EXPECT_EQ(service_->WaitExit(), 0);
  close(reader);
}

}  // namespace
}  // namespace pelmora
