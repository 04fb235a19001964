// The real server binary on the encrypted channel, fed enciphered datagrams over loopback.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "server/channel/record_cipher.h"
#include "tests/e2e/server_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::Gbk;
using testing::ReadFileBytes;

constexpr char kConfig[] = "AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n";

class EncryptedChannelTest : public ServerTest {
 protected:
  EncryptedChannelTest() { SetPassphrase(cipher_, L"MoxLanTevri"); }

  // Sends `text` enciphered under `cipher`; returns the deciphered reply or kNoReply.
  std::string Call(const std::string& text, std::chrono::milliseconds wait,
                   const RecordCipher* cipher = nullptr) {
    const RecordCipher& key = cipher != nullptr ? *cipher : cipher_;
    std::string reply = Exchange(EncipherText(key, text), wait);
    if (reply == kNoReply) return reply;
    last_reply_size_ = reply.size();
    return DecipherDatagram(cipher_, reply);
  }

  RecordCipher cipher_;
  size_t last_reply_size_ = 0;
};

std::string Line(int id) {
  return "RECORD:ID=" + std::to_string(id) + "&RID=4711-" + std::to_string(id) +
         "&ACCOUNT=8001&CPN=8001&CDPN=075512345678&TYPE=OU&ROUTE=IP&TIME-S=171101080509&"
         "DURATION=65&TRUNKN=T" +
         std::to_string(id) + "&MAC=02:00:00:01:02:03";
}

TEST_F(EncryptedChannelTest, ThreeSegmentCallIsFiledAndAcknowledgedOnce) {
  StartServer(kConfig);
  const std::string text = Line(7) + "\n" + Line(8) + "\n" + Line(9);
  EXPECT_EQ(Call(text, std::chrono::seconds(3)), "RECORD:ID=9");
  EXPECT_EQ(last_reply_size_, 16u);

  AwaitFile(DayFile("new", ".csv"));
  const std::string rid = "00000000000004711-";
  std::string old = ReadFileBytes(DayFile("old", ".txt"));
  EXPECT_EQ(old.find("#2.0.0.10&02-00-00-01-02-03\r\n" + rid + "7 "), 0u);
  EXPECT_NE(old.find("\r\n" + rid + "8 "), std::string::npos);
  EXPECT_NE(old.find("\r\n" + rid + "9 "), std::string::npos);
  std::string txt = ReadFileBytes(DayFile("new", ".txt"));
  std::string combined = rid + "7 8001" + std::string(12, ' ') + "8001" + std::string(21, ' ') +
                         "3  075512345678" + std::string(13, ' ') + Gbk(L"市话") +
                         std::string(15, ' ') + "OU   IP   171101080509 171101080614 65" +
                         std::string(4, ' ') + "T7" + std::string(31, ' ') + "\r\n";
  EXPECT_EQ(txt.substr(txt.size() - combined.size() - 2), "\r\n" + combined);
  std::string csv = ReadFileBytes(DayFile("new", ".csv"));
  EXPECT_NE(csv.find("\r\n" + rid + "7,8001"), std::string::npos);

  std::string lines;
  for (int id : {7, 8, 9}) lines += Received(Line(id));
  EXPECT_EQ(Log(), StartLines(1, "0755") + lines);

  // The same datagram again within a few seconds: the same reply, and nothing else.
  EXPECT_EQ(Call(text, std::chrono::milliseconds(500)), "RECORD:ID=9");
  EXPECT_EQ(Log(), StartLines(1, "0755") + lines);
  EXPECT_EQ(ReadFileBytes(DayFile("old", ".txt")), old);
}

TEST_F(EncryptedChannelTest, ForeignAndBrokenDatagramsAreUnknownMessages) {
  StartServer(kConfig);
  RecordCipher other;
  SetPassphrase(other, L"SomethingElse");
  EXPECT_EQ(Call(Line(1), std::chrono::milliseconds(300), &other), kNoReply);
  std::string log = Log();
  EXPECT_EQ(log.find(StartLines(1, "0755") + "<stamp>unknown message 127.0.0.1:"), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);

  // Plain text, random bytes of many lengths, the largest datagram: the server keeps serving.
  std::string plain = Line(2);
  EXPECT_EQ(Exchange(plain, std::chrono::milliseconds(200)), kNoReply);
  uint32_t seed = 7;
  for (size_t length : {1u, 15u, 16u, 17u, 4096u, 32768u}) {
    std::string noise(length, '\0');
    for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    EXPECT_EQ(Exchange(noise, std::chrono::milliseconds(100)), kNoReply) << length;
  }
  EXPECT_EQ(Call(Line(3), std::chrono::seconds(3)), "RECORD:ID=3");
}

// Anybody who knows the passphrase can encipher any bytes: an unknown message that holds a
// CR LF and a forged entry after it takes exactly one line of the log, a call sent with
// CR LF shows the CR kept by its first line as "\x0D" there and breaks no day-file line,
// and deciphered noise leaves only whole, stamped entries.
TEST_F(EncryptedChannelTest, NoSentBytesForgeALogEntryOrADayFileLine) {
  StartServer(kConfig);
  const std::string forged =
      "HELLO\r\n2017-11-01   08:05:09   recvfrom 6.6.6.6:1 [RECORD:ID=1&RID=666-1&FORGED]";
  EXPECT_EQ(Call(forged, std::chrono::milliseconds(200)), kNoReply);
  EXPECT_EQ(Call(Line(3) + "\r\n" + Line(4), std::chrono::seconds(3)), "RECORD:ID=4");
  const std::string port = std::to_string(gateway_.LocalAddress().port);
  const std::string entries = "<stamp>unknown message 127.0.0.1:" + port +
                              " [HELLO\\x0D\\x0A2017-11-01   08:05:09   recvfrom 6.6.6.6:1 "
                              "[RECORD:ID=1&RID=666-1&FORGED]]\r\n" +
                              Received(Line(3) + "\\x0D") + Received(Line(4));
  EXPECT_EQ(Log(), StartLines(1, "0755") + entries);
  AwaitFile(DayFile("new", ".csv"));
  for (const char* layout : {"old", "new"}) {
    for (const char* extension : {".txt", ".csv"}) {
      if (std::string(layout) == "old" && std::string(extension) == ".csv") continue;
      const std::string bytes = ReadFileBytes(DayFile(layout, extension));
      EXPECT_TRUE(testing::OnlyCrLfLineEnds(bytes)) << layout << extension << "\n" << bytes;
    }
  }

  // Noise deciphers to random bytes, control bytes among them.
  uint32_t seed = 11;
  for (int i = 0; i < 20; ++i) {
    std::string noise(256, '\0');
    for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    EXPECT_EQ(Exchange(noise, std::chrono::milliseconds(50)), kNoReply);
  }
  // A call of its own (not a copy of the one above, whose key the filter holds).
  std::string next = Line(5);
  next.replace(next.find("4711"), 4, "4712");
  EXPECT_EQ(Call(next, std::chrono::seconds(3)), "RECORD:ID=5");
  const std::string log = Log();
  EXPECT_TRUE(testing::OnlyCrLfLineEnds(log)) << log;
  // Each datagram's entry (none for a text that deciphers to nothing) is one stamped line.
  EXPECT_EQ(log.find(StartLines(1, "0755") + entries), 0u);
  EXPECT_TRUE(log.ends_with(Received(next)));
  size_t unknown = 0;
  for (size_t at = log.find("<stamp>unknown message "); at != std::string::npos;
       at = log.find("<stamp>unknown message ", at + 1)) {
    ++unknown;
  }
  EXPECT_GT(unknown, 1u) << "the noise reached the log";
  for (size_t at = 0; at < log.size();) {
    EXPECT_EQ(log.compare(at, 7, "<stamp>"), 0) << log.substr(at, 80);
    const size_t end = log.find("\r\n", at);
    if (end == std::string::npos) break;
    at = end + 2;
  }
}

TEST_F(EncryptedChannelTest, RecordWithoutMacGoesIntoTheMonthsWorkbook) {
  StartServer(kConfig);
  const std::string text =
      "RECORD:ID=5&TIME=11-01 08:05:09&DURATION=3725&ACCOUNT=80'01&TYPE=OU&CPN=8001&"
      "CDPN=075512345678&ROUTE=IP";
  // No MAC, and answered all the same once the workbook has the row: its gateway sends it
  // no more.
  EXPECT_EQ(Call(text, std::chrono::milliseconds(2000)), "RECORD:ID=5");
  // The workbook of November of this year, in the default workbook folder.
  const fs::path xls = folder_.path() / "rec" / "xls";
  AwaitFile(xls);
  std::vector<fs::path> books;
  for (const auto& entry : fs::directory_iterator(xls)) books.push_back(entry.path());
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].filename().string().substr(4), "11.xls");
  std::string rows;
  testing::RunProgram(
      {"/usr/bin/python3", PELMORA_SOURCE_DIR "/tests/export/read_workbook.py", books[0].string()},
      &rows);
  EXPECT_EQ(rows,
            "== 01\n帐号|类型|主叫|被叫|时间|时长|线路\n80'01|OU|8001|075512345678|08:05:09|"
            "01:02:05|IP\n");
}

TEST_F(EncryptedChannelTest, WithoutPassphraseTheServerStopsPlainly) {
  ASSERT_TRUE(server_.Start());  // no Pelmora.ini: encryption on, no CRYPTKEY
  EXPECT_EQ(server_.WaitExit(), 0);
  EXPECT_EQ(Log(), StartLines(1, "") +
                       "<stamp>no CRYPTKEY is configured in Pelmora.ini: the encrypted channel "
                       "cannot start\r\n" +
                       kIdleStopLines);
}

// One server per port: a second server, started beside a running one (a service and the
// launcher, or two operators), meets its channel's failure line and stops, and the first one
// keeps every record.
TEST_F(EncryptedChannelTest, SecondServerOnThePortStopsAndTheFirstKeepsServing) {
  struct Case {
    const char* first;
    const char* second;
    const char* failure;
  };
  const Case cases[] = {
      {kConfig, kConfig, "Sock Create failed!"},
      {"ENCRYPT=0\r\nAREACODE=0755\r\n", kConfig, "Sock Create failed!"},
      {kConfig, "ENCRYPT=0\r\nAREACODE=0755\r\n", "bind failed!"},
  };
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    ASSERT_TRUE(testing::WaitRecordPortFree());
    testing::TempFolder first_folder;
    testing::WriteConfigFile(first_folder.path() / "Pelmora.ini", c.first);
    testing::ServerProcess first(first_folder.path());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(first.WaitListening());

    testing::TempFolder second_folder;
    testing::WriteConfigFile(second_folder.path() / "Pelmora.ini", c.second);
    testing::ServerProcess second(second_folder.path());
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.WaitExit(), 0);
    const std::string log = Log(second_folder.path());
    EXPECT_NE(log.find("<stamp>" + std::string(c.failure) + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<stamp>Pelmora stop 2.0.0.10\r\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(second_folder.path() / "rec" / "02-00-00-01-02-03"));

    const bool encrypted = std::string(c.first) == kConfig;
    const std::string record = Line(++id);
    const std::string reply = encrypted ? Call(record, std::chrono::seconds(3))
                                        : Exchange(record, std::chrono::seconds(3));
    EXPECT_EQ(reply, "RECORD:ID=" + std::to_string(id) + (encrypted ? "" : std::string(1, '\0')));
    const fs::path day_file =
        first_folder.path() / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt";
    AwaitFile(day_file);
    EXPECT_NE(ReadFileBytes(day_file).find("4711-" + std::to_string(id)), std::string::npos);
    first.Kill();
  }
}

TEST_F(EncryptedChannelTest, GatewaysimSpeaksTheEncryptedChannel) {
  StartServer(kConfig);
  std::string output;
  std::vector<std::string> command = testing::GatewaysimCommand();
  for (const char* arg : {"--key", "MoxLanTevri", "--segments", "3", "--generate", "20",
                          "--devices", "2", "--quiet", "--timeout-ms", "2000"}) {
    command.push_back(arg);
  }
  int status = testing::RunProgram(command, &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("sent 40 acknowledged 40 resent 0 lost 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace pelmora
