// Loss, duplicate and fault tests of the real server: many gateways at once, bursts beyond
// the socket's queue, a server killed mid-stream, and files or disks that refuse writes.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "server/channel/record_cipher.h"
#include "tests/e2e/server_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;

constexpr char kPlainConfig[] = "ENCRYPT=0\r\nAREACODE=0755\r\n";

// Every record line of the old-layout day files under `rec`, by device, after checking
// that each file is whole lines: a header, then lines of `line_length` bytes and CR LF.
std::map<std::string, std::vector<std::string>> OldLines(const fs::path& rec, size_t line_length) {
  std::map<std::string, std::vector<std::string>> lines;
  if (!fs::exists(rec)) return lines;
  for (const auto& entry : fs::recursive_directory_iterator(rec)) {
    if (entry.path().parent_path().filename() != "old") continue;
    std::string bytes = ReadFileBytes(entry.path());
    EXPECT_TRUE(bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") << entry.path();
    size_t start = bytes.find("\r\n");
    start = start == std::string::npos ? bytes.size() : start + 2;  // past the header
    while (start < bytes.size()) {
      size_t end = bytes.find("\r\n", start);
      if (end == std::string::npos) end = bytes.size();
      EXPECT_EQ(end - start, line_length) << entry.path() << " has a torn or odd line";
      lines[entry.path().parent_path().parent_path().filename().string()].push_back(
          bytes.substr(start, end - start));
      start = end + 2;
    }
  }
  return lines;
}

// The RID column of an old-layout line (its first 19 bytes).
std::multiset<std::string> Rids(const std::map<std::string, std::vector<std::string>>& lines) {
  std::multiset<std::string> rids;
  for (const auto& [device, device_lines] : lines) {
    for (const std::string& line : device_lines) rids.insert(line.substr(0, 19));
  }
  return rids;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// An 8-bit old-layout line with values that fit their columns: 175 bytes.
constexpr size_t kOldLineLength = 175;

class ReliabilityTest : public ServerTest {
 protected:
  std::string Gatewaysim(std::vector<std::string> args) {
    args.insert(args.begin(), testing::GatewaysimBinary().string());
    std::string output;
    testing::RunProgram(args, &output);
    return output;
  }
};

TEST_F(ReliabilityTest, EightGatewaysFileEveryRecordExactlyOnce) {
  StartServer(kPlainConfig);
  std::string summary = Gatewaysim({"--generate", "5000", "--devices", "8", "--quiet",
                                    "--timeout-ms", "1000", "--retries", "8"});
  EXPECT_NE(summary.find("acknowledged 40000 "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" lost 0 "), std::string::npos) << summary;
  auto lines = OldLines(folder_.path() / "rec", kOldLineLength);
  EXPECT_EQ(lines.size(), 8u);
  std::multiset<std::string> rids = Rids(lines);
  EXPECT_EQ(rids.size(), 40000u);
  EXPECT_EQ(std::set<std::string>(rids.begin(), rids.end()).size(), 40000u) << "a record twice";
  // The event log accounts for every datagram the server took: one line each.
  EXPECT_EQ(Count(Log(), "<stamp>recvfrom "), 40000u);
}

TEST_F(ReliabilityTest, BurstBeyondTheReceiveQueueIsFiledExactlyOnceByResending) {
  StartServer(kPlainConfig);
  // 480 records at once, far more than the socket's queue holds, and fewer than the
  // duplicate table remembers; unanswered ones are sent again, as gateways do.
  constexpr int kRecords = 480;
  std::vector<std::string> records;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back("RECORD:ID=" + std::to_string(i) + "&RID=" + std::to_string(900000 + i) +
                      "-1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=110&TIME-S=171101080509&"
                      "DURATION=5&ROUTE=IP&TRUNKN=1&MAC=02:00:00:00:00:01");
  }
  std::set<int> unanswered;
  for (int i = 0; i < kRecords; ++i) unanswered.insert(i);
  gateway_.SetReceiveTimeout(300);
  int first_round_answers = -1;
  for (int round = 0; round < 20 && !unanswered.empty(); ++round) {
    for (int i : unanswered) {
      gateway_.SendTo(records[i].data(), records[i].size(), {platform::kLoopbackAddress, 1809});
    }
    char buffer[64];
    int answered = 0;
    for (int n; (n = gateway_.ReceiveFrom(buffer, sizeof buffer, nullptr)) > 0;) {
      std::string reply(buffer, static_cast<size_t>(n) - 1);
      unanswered.erase(std::stoi(reply.substr(reply.find('=') + 1)));
      ++answered;
    }
    if (round == 0) first_round_answers = answered;
  }
  RecordProperty("first_round_answers", first_round_answers);
  // A record whose reply was lost is dropped as a copy when sent again: it stays
  // unanswered, but it is in the files all the same.
  std::multiset<std::string> rids = Rids(OldLines(folder_.path() / "rec", kOldLineLength));
  EXPECT_EQ(rids.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(std::set<std::string>(rids.begin(), rids.end()).size(), static_cast<size_t>(kRecords));
}

TEST_F(ReliabilityTest, KilledServerLosesNoAcknowledgedRecordAndTearsNoLine) {
  StartServer(kPlainConfig);
  std::string summary;
  std::thread gateways([&] {
    summary = Gatewaysim({"--generate", "2000", "--devices", "4", "--quiet", "--timeout-ms", "200",
                          "--retries", "100"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  server_.Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server_.Start());
  gateways.join();
  // Every record was acknowledged at last, so every one is in the files; a copy resent
  // after the restart may be there twice, when the kill fell between a record's day files.
  EXPECT_NE(summary.find("acknowledged 8000 "), std::string::npos) << summary;
  std::multiset<std::string> rids = Rids(OldLines(folder_.path() / "rec", kOldLineLength));
  EXPECT_EQ(std::set<std::string>(rids.begin(), rids.end()).size(), 8000u);
  EXPECT_GE(rids.size(), 8000u);
}

// Gateways that do not wait for each acknowledgement keep the socket full, so the server
// takes the datagrams in batches; killed in the middle of one, it leaves no torn line, and
// every record it acknowledged is in its files.
TEST_F(ReliabilityTest, ServerKilledInTheMiddleOfBatchesLosesNoAcknowledgedRecord) {
  StartServer(kPlainConfig);
  std::string summary;
  std::thread gateways([&] {
    summary = Gatewaysim({"--generate", "400", "--devices", "8", "--window", "16", "--quiet",
                          "--timeout-ms", "300", "--retries", "100"});
  });
  // Killed once about a third of the records are in (their recvfrom lines are about 230
  // bytes each), at whatever speed the server's platform files them.
  const fs::path log_folder = folder_.path() / "log";
  for (int wait = 0; wait < 6000; ++wait) {
    uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(log_folder, error)) {
      bytes += fs::file_size(entry.path(), error);
    }
    if (bytes > 1000 * 230) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server_.Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server_.Start());
  gateways.join();
  EXPECT_NE(summary.find("acknowledged 3200 "), std::string::npos) << summary;
  std::multiset<std::string> rids = Rids(OldLines(folder_.path() / "rec", kOldLineLength));
  EXPECT_EQ(std::set<std::string>(rids.begin(), rids.end()).size(), 3200u);
  // Every line of the event log is whole: a stamp, then the rest up to CR LF.
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = 0; at < log.size(); ++lines) {
    size_t end = log.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a torn last line";
    EXPECT_EQ(log.compare(at, 7, "<stamp>"), 0) << log.substr(at, end - at);
    at = end + 2;
  }
  EXPECT_GE(lines, 3200u);
}

// --- Faults ---------------------------------------------------------------------------------

constexpr char kRecord[] =
    "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
    "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03";
const std::string kAck("RECORD:ID=12\0", 13);

// kRecord with its own ID and call key.
std::string Numbered(int id) {
  std::string record = kRecord;
  record.replace(record.find("ID=12"), 5, "ID=" + std::to_string(id));
  record.replace(record.find("8812-1"), 6, std::to_string(id) + "-1");
  return record;
}

std::string PaddedRid(int id) {
  std::string rid = std::to_string(id) + "-1";
  return std::string(19 - rid.size(), '0') + rid;
}

// A mount made by the test and undone with it; tests that need one skip without root.
class Mount {
 public:
  Mount(const fs::path& target, const char* type, const char* source, unsigned long flags,
        const char* data)
      : target_(target) {
    fs::create_directories(target);
    mounted_ = mount(source, target.c_str(), type, flags, data) == 0;
  }
  ~Mount() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path target_;
  bool mounted_ = false;
};

TEST_F(ReliabilityTest, DayFileReplacedByAFolderIsReportedAndTheOthersWritten) {
  StartServer(kPlainConfig);
  fs::create_directories(DayFile("new", ".csv"));
  EXPECT_EQ(Exchange(kRecord), kAck);
  EXPECT_EQ(Count(ReadFileBytes(DayFile("new", ".txt")), "8812-1"), 1u);
  EXPECT_EQ(Count(ReadFileBytes(DayFile("old", ".txt")), "8812-1"), 1u);
  EXPECT_NE(Log().find("<stamp>record not written to " + DayFile("new", ".csv").string() +
                       ": Is a directory [" + kRecord + "]\r\n"),
            std::string::npos);
}

TEST_F(ReliabilityTest, ReadOnlyRecordsTreeKeepsRecordsInTheLog) {
  StartServer(kPlainConfig);
  EXPECT_EQ(Exchange(kRecord), kAck);
  const fs::path rec = folder_.path() / "rec";
  Mount bind(rec, nullptr, rec.c_str(), MS_BIND, nullptr);
  if (!bind.mounted()) GTEST_SKIP() << "needs the right to mount (root)";
  ASSERT_EQ(mount(nullptr, rec.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(Exchange(Numbered(13)), std::string("RECORD:ID=13\0", 13));
  std::string log = Log();
  EXPECT_EQ(Count(log, "Read-only file system [" + Numbered(13) + "]\r\n"), 3u) << log;
  EXPECT_EQ(Count(ReadFileBytes(DayFile("old", ".txt")), "-1 "), 1u);
}

TEST_F(ReliabilityTest, FullDiskLeavesNoTornLineAndSaysSo) {
  StartServer(kPlainConfig);
  const fs::path rec = folder_.path() / "rec";
  Mount small(rec, "tmpfs", "tmpfs", 0, "size=64k");
  if (!small.mounted()) GTEST_SKIP() << "needs the right to mount (root)";
  EXPECT_EQ(Exchange(kRecord), kAck);
  // Fill the disk: the day files can grow only within the space their last block has left.
  {
    std::ofstream filler(rec / "filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  for (int id = 20; id < 80; ++id) {
    EXPECT_EQ(Exchange(Numbered(id)), "RECORD:ID=" + std::to_string(id) + '\0');
  }
  // Whole lines only, and every record either in the old day file or kept in the log.
  std::multiset<std::string> rids = Rids(OldLines(rec, kOldLineLength));
  const std::string log = Log();
  const std::string refused = "<stamp>record not written to " + DayFile("old", ".txt").string() +
                              ": No space left on device [";
  int in_log = 0;
  for (int id = 20; id < 80; ++id) {
    bool logged = log.find(refused + Numbered(id) + "]\r\n") != std::string::npos;
    in_log += logged ? 1 : 0;
    EXPECT_EQ(rids.count(PaddedRid(id)) + (logged ? 1 : 0), 1u) << id;
  }
  EXPECT_GT(in_log, 0) << "the disk never filled";
}

TEST_F(ReliabilityTest, DeletedSpecialNumberListIsSaidOnceAndNumbersFiledAsLocal) {
  StartServer(kPlainConfig);
  std::string special = kRecord;
  special.replace(special.find("CDPN=075512345678"), 17, "CDPN=110");
  EXPECT_EQ(Exchange(special), kAck);
  fs::remove(folder_.path() / "tele.ini");
  for (int id = 30; id < 33; ++id) {
    std::string record = Numbered(id);
    record.replace(record.find("CDPN=075512345678"), 17, "CDPN=110");
    EXPECT_EQ(Exchange(record), std::string("RECORD:ID=" + std::to_string(id)) + '\0');
  }
  std::string log = Log();
  EXPECT_EQ(Count(log, "tele.ini cannot be read"), 1u) << log;
  std::string old = ReadFileBytes(DayFile("old", ".txt"));
  EXPECT_EQ(Count(old, testing::Gbk(L"特服电话")), 1u);
  EXPECT_EQ(Count(old, testing::Gbk(L"市话")), 3u);
}

// Fills the file system under `folder` until a write fails.
void Fill(const fs::path& folder) {
  std::ofstream filler(folder / "filler", std::ios::binary);
  std::string block(4096, 'f');
  while (filler.write(block.data(), block.size())) {
  }
}

// A full disk under the whole server folder, log included, on either channel: no record is
// acknowledged that is not on disk (in a day file, or in the event log with its text), and
// once space is back, every record the gateway sends again is filed.
class FullDiskTest : public ReliabilityTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool encrypted() const { return GetParam(); }
  std::string Text(int id) {
    std::string text = Numbered(id);
    if (encrypted()) text.replace(text.find("CALL=1&"), 7, "");
    return text;
  }
  // True when the record was acknowledged.
  bool Send(int id) {
    const std::string text = Text(id);
    const std::string ack = "RECORD:ID=" + std::to_string(id);
    if (!encrypted()) return Exchange(text, std::chrono::milliseconds(400)) == ack + '\0';
    const std::string reply = Exchange(EncipherText(cipher_, text), std::chrono::milliseconds(400));
    return reply != kNoReply && DecipherDatagram(cipher_, reply) == ack;
  }
  // Where the record is on disk: its line in the old-layout day file, or its text in the log.
  bool OnDisk(int id) {
    const fs::path log_folder = folder_.path() / "log";
    std::string log;
    for (const auto& entry : fs::directory_iterator(log_folder)) {
      if (entry.path().extension() == ".log") log += ReadFileBytes(entry.path());
    }
    return ReadFileBytes(DayFile("old", ".txt")).find(PaddedRid(id)) != std::string::npos ||
           log.find(Text(id)) != std::string::npos;
  }

  RecordCipher cipher_;
};

TEST_P(FullDiskTest, NoRecordAcknowledgedThatIsNotOnDiskAndResendsAreFiledOnceThereIsSpace) {
  if (server_.build().windows()) GTEST_SKIP() << "Wine does not see a mount under a running prefix";
  SetPassphrase(cipher_, L"MoxLanTevri");
  Mount log(folder_.path() / "log", "tmpfs", "tmpfs", 0, "size=64k");
  Mount rec(folder_.path() / "rec", "tmpfs", "tmpfs", 0, "size=64k");
  if (!log.mounted() || !rec.mounted()) GTEST_SKIP() << "needs the right to mount (root)";
  StartServer(encrypted() ? "AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n" : kPlainConfig);
  ASSERT_TRUE(Send(10));
  Fill(folder_.path() / "log");
  Fill(folder_.path() / "rec");
  std::vector<int> unacknowledged;
  for (int id = 100; id < 124; ++id) {
    if (!Send(id)) {
      unacknowledged.push_back(id);
    } else {
      EXPECT_TRUE(OnDisk(id)) << id << " was acknowledged and is nowhere on disk";
    }
  }
  EXPECT_FALSE(unacknowledged.empty()) << "the disk never filled";

  fs::remove(folder_.path() / "log" / "filler");
  fs::remove(folder_.path() / "rec" / "filler");
  // The gateway sends again what was not acknowledged: now it is filed and answered.
  for (int id : unacknowledged) {
    bool acknowledged = false;
    for (int attempt = 0; attempt < 3 && !acknowledged; ++attempt) acknowledged = Send(id);
    EXPECT_TRUE(acknowledged) << id;
    EXPECT_NE(ReadFileBytes(DayFile("old", ".txt")).find(PaddedRid(id)), std::string::npos) << id;
  }
}

// A server killed just after it filed a record, and started again at once: the gateway that
// missed the acknowledgement sends the record again, and the new process, which read the
// last seconds of the event log at its start, answers it as a copy without filing it again.
class RestartTest : public ReliabilityTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool encrypted() const { return GetParam(); }
  // gatewaysim's summary for one record (a call of three lines on the encrypted channel).
  std::string Send(const std::string& record) {
    std::vector<std::string> command = testing::GatewaysimCommand();
    if (encrypted()) command.insert(command.end(), {"--key", "MoxLanTevri"});
    command.insert(command.end(), {"--record", record, "--timeout-ms", "3000", "--retries", "0"});
    std::string output;
    testing::RunProgram(command, &output);
    return output;
  }
};

TEST_P(RestartTest, RecordResentAfterARestartIsAcknowledgedAndFiledOnce) {
  std::string record = kRecord;
  if (encrypted()) {
    record.clear();
    for (int segment = 1; segment <= 3; ++segment) {
      std::string line = kRecord;
      line.replace(line.find("ID=12"), 5, "ID=" + std::to_string(20 + segment));
      line.replace(line.find("8812-1"), 6, "8812-" + std::to_string(segment));
      record += (segment > 1 ? "\n" : "") + line;
    }
  }
  StartServer(encrypted() ? "AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n" : kPlainConfig);
  const auto sent_at = std::chrono::steady_clock::now();
  std::string summary = Send(record);
  ASSERT_NE(summary.find("sent 1 acknowledged 1 "), std::string::npos) << summary;
  server_.Kill();
  ASSERT_TRUE(testing::WaitRecordPortFree());
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(server_.WaitListening());
  summary = Send(record);
  // The filter remembers a record for 10 s after it came; a restart that took longer (a
  // build run under an emulator) leaves nothing to remember.
  if (std::chrono::steady_clock::now() - sent_at > std::chrono::seconds(9)) {
    GTEST_SKIP() << "the restart took longer than the duplicate filter remembers a record";
  }
  EXPECT_NE(summary.find("sent 1 acknowledged 1 resent 0 lost 0"), std::string::npos) << summary;

  // Each segment once in the old layout; the record (the combined one on the encrypted
  // channel, which bears the first segment's RID) once in each new-layout file.
  const std::string old_txt = ReadFileBytes(DayFile("old", ".txt"));
  for (int segment = 1; segment <= (encrypted() ? 3 : 1); ++segment) {
    EXPECT_EQ(Count(old_txt, "8812-" + std::to_string(segment) + " "), 1u) << segment;
  }
  EXPECT_EQ(Count(ReadFileBytes(DayFile("new", ".txt")), "8812-1"), 1u);
  EXPECT_EQ(Count(ReadFileBytes(DayFile("new", ".csv")), "8812-1"), 1u);
  // The copy left no trace in the log either: its lines are there once.
  EXPECT_EQ(Count(Log(), "<stamp>recvfrom "), encrypted() ? 3u : 1u);
  EXPECT_EQ(Count(Log(), "Pelmora startup"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Channels, RestartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plain";
                         });

INSTANTIATE_TEST_SUITE_P(Channels, FullDiskTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Encrypted" : "Plain";
                         });

}  // namespace
}  // namespace pelmora
