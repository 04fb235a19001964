// The real server binary in a folder of its own, fed over loopback UDP.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/e2e/server_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::Gbk;
using testing::ReadFileBytes;
using testing::WriteConfigFile;
using testing::WriteFileBytes;

// Runs of spaces are written as counts, so each padding width in the expected lines below can be
// read and compared as a number.
std::string S(size_t blanks) { return std::string(blanks, ' '); }

// The values are picked to be followed into the files: TIME-S 08:05:09 plus a DURATION of 65
// seconds gives the Time-E 08:06:14, and the MAC becomes the folder 02-00-00-01-02-03.
constexpr char kRecord[] =
    "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
    "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03";

class PlainChannelTest : public ServerTest {
 protected:
  // Hides the fixture's StartServer to give it a default configuration: encryption off, so the
  // tests here send and read plain text.
  void StartServer(const std::string& config = "ENCRYPT=0\r\nAREACODE=0755\r\n") {
    ServerTest::StartServer(config);
  }
};

TEST_F(PlainChannelTest, RecordIsAcknowledgedAndFiledByteForByte) {
  StartServer();
  // The reply carries a terminating NUL: 12 characters and the zero make 13 bytes. The length is
  // given because a string built from the literal alone would end before the NUL.
  EXPECT_EQ(Exchange(kRecord), std::string("RECORD:ID=12\0", 13));

  // The call key is padded with zeros on the left to 19 bytes: 13 zeros and the six characters of
  // 8812-1.
  const std::string rid = "00000000000008812-1";
  const std::string word = Gbk(L"市话");
  const std::string device = "#2.0.0.10&02-00-00-01-02-03\r\n";
  // The new text layout has the device line, a line of column titles, then the record. It shows
  // TYPE and ROUTE as they came, OU and IP.
  EXPECT_EQ(ReadFileBytes(DayFile("new", ".txt")),
            device + " Call-ID" + S(11) + "Account" + S(11) + "CPN" + S(18) + "Count CDPN" + S(19) +
                "Teletype" + S(12) + "Type Route Time-S" + S(7) + "Time-E" + S(5) +
                "Duration Trunk-N" + S(26) + "\r\n" + rid + " 8001" + S(12) + "8001" + S(21) +
                "1  075512345678" + S(13) + word + S(15) +
                "OU   IP   171101080509 171101080614 65" + S(4) + "1" + S(32) + "\r\n");
  // The comma-separated file has its titles in GBK and no Count column, and it turns OU and IP
  // into Chinese words. Each Chinese character takes two bytes in GBK, which matters to whoever
  // changes a width here.
  EXPECT_EQ(ReadFileBytes(DayFile("new", ".csv")),
            device + " " + Gbk(L"编号") + S(13) + "," + Gbk(L"账号") + S(13) + "," + Gbk(L"主叫") +
                S(16) + "," + Gbk(L"被叫") + S(18) + "," + Gbk(L"话务类型") + S(11) + "," +
                Gbk(L"通话类型") + "," + Gbk(L"路由规则") + "," + Gbk(L"开始时间") + S(4) + "," +
                Gbk(L"结束时间") + S(2) + "," + Gbk(L"通话时长") + "," + Gbk(L"中继号") + S(26) +
                " \r\n" + rid + ",8001" + S(11) + ",8001" + S(20) + ",075512345678" + S(12) + "," +
                word + S(12) + "," + Gbk(L"呼出") + "," + Gbk(L"IP中继") +
                ",171101080509,171101080614,65" + S(3) + ",1" + S(31) + " \r\n");
  // The old layout has no column titles: the record follows the device line directly. Its line is
  // 175 bytes before CR LF, with the route after the duration and one of the two 8001 values at
  // the very end.
  EXPECT_EQ(ReadFileBytes(DayFile("old", ".txt")), device + rid + " 8001" + S(21) + "075512345678" +
                                                       S(13) + word + S(15) +
                                                       "OU 171101080509 171101080614 65" + S(4) +
                                                       "IP 1" + S(32) + "8001" + S(11) + "\r\n");
  EXPECT_EQ(Log(), StartLines(0, "0755") + Received(kRecord));
  EXPECT_TRUE(fs::exists(folder_.path() / "tele.ini"));

  // A copy within a few seconds leaves no trace; it is answered as the record was, in case
  // the gateway missed that acknowledgement.
  std::string before = ReadFileBytes(DayFile("old", ".txt"));
  // The copy has to follow the first record closely, while the server still remembers it; a slow
  // step put between the two would get it filed again.
  EXPECT_EQ(Exchange(kRecord, std::chrono::milliseconds(500)), std::string("RECORD:ID=12\0", 13));
  EXPECT_EQ(ReadFileBytes(DayFile("old", ".txt")), before);
  EXPECT_EQ(Log(), StartLines(0, "0755") + Received(kRecord));
}

TEST_F(PlainChannelTest, RecordsAndLogAreForTheServersAccountAndGroupOnly) {
  if (server_.build().windows()) GTEST_SKIP() << "a Windows file inherits its folder's rights";
  StartServer();
  // The day files and their folders are made when a record is filed, so one is sent before any
  // permission is looked at.
  EXPECT_EQ(Exchange(kRecord), std::string("RECORD:ID=12\0", 13));
  using fs::perms;
  // Folders are expected at exactly 0750 and files at 0640: the group may read but not write, and
  // others get nothing.
  const perms folder = perms::owner_all | perms::group_read | perms::group_exec;
  const perms file = perms::owner_read | perms::owner_write | perms::group_read;
  for (const fs::path& path :
       {folder_.path() / "rec", DayFile("new", ".txt").parent_path(), folder_.path() / "log"}) {
    EXPECT_EQ(fs::status(path).permissions(), folder) << path;
  }
  for (const fs::path& path : {DayFile("new", ".txt"), DayFile("new", ".csv"),
                               DayFile("old", ".txt"), folder_.path() / "tele.ini"}) {
    EXPECT_EQ(fs::status(path).permissions(), file) << path;
  }
  for (const auto& entry : fs::directory_iterator(folder_.path() / "log")) {
    EXPECT_EQ(entry.status().permissions(), file) << entry.path();
  }
}

TEST_F(PlainChannelTest, PathThatCannotHoldFoldersIsSaidAndRecordsStayUnderRec) {
  // An ordinary file is put where PATH will point, before the start, because the server judges
  // PATH as it starts up.
  WriteFileBytes(folder_.path() / "cdr", "a file, not a folder");
  StartServer("ENCRYPT=0\r\nAREACODE=0755\r\nPATH=" +
              server_.build().Ansi(server_.build().PathOf(folder_.path() / "cdr")) + "\r\n");
  EXPECT_EQ(Exchange(kRecord), std::string("RECORD:ID=12\0", 13));
  EXPECT_NE(Log().find("<stamp>PATH " + FolderLine(folder_.path() / "cdr") +
                       " cannot hold folders: the encrypted channel files its records under " +
                       FolderLine(folder_.path() / "rec") + "\r\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(ReadFileBytes(folder_.path() / "cdr"), "a file, not a folder");
}

TEST_F(PlainChannelTest, UnknownMessagesAndBadDatagramsLeaveTheServerServing) {
  StartServer();
  EXPECT_EQ(Exchange("HELLO", std::chrono::milliseconds(300)), kNoReply);
  std::string expected_log = StartLines(0, "0755") + "<stamp>unknown message 127.0.0.1:" +
                             std::to_string(gateway_.LocalAddress().port) + " [HELLO]\r\n";
  // The whole log is compared here, before the datagrams below add lines of their own.
  EXPECT_EQ(Log(), expected_log);

  // Empty, oversized and arbitrary datagrams, records with hostile values.
  std::string oversized(5000, 'R');
  // The MAC tries to climb out of the tree with dots and separators, and ends in two bytes that
  // are not ASCII.
  std::string hostile = "RECORD:ID=77&RID=77-1&TYPE=OU&TIME-S=17x1&MAC=..\\..\\/\xFF\xFE";
  std::string binary;
  // 37 is odd, so the low byte runs through all 256 values in every 256 steps; the datagram starts
  // with a zero byte.
  for (int i = 0; i < 4095; ++i) binary.push_back(static_cast<char>((i * 37) & 0xFF));
  EXPECT_EQ(Exchange("", std::chrono::milliseconds(200)), kNoReply);
  EXPECT_EQ(Exchange(oversized, std::chrono::milliseconds(200)), kNoReply);
  EXPECT_EQ(Exchange(binary, std::chrono::milliseconds(200)), kNoReply);
  EXPECT_EQ(Exchange(hostile), std::string("RECORD:ID=77\0", 13));
  // The text before the x's is 27 bytes long, so the datagram is exactly 4096 bytes. It is still
  // answered, while the one of 5000 bytes is not.
  std::string longest = "RECORD:ID=78&RID=78-1&TYPE=" + std::string(4096 - 27, 'x');
  EXPECT_EQ(Exchange(longest), std::string("RECORD:ID=78\0", 13));
  EXPECT_EQ(Exchange(kRecord), std::string("RECORD:ID=12\0", 13));

  // Nothing was made outside the records tree, the log and the lists.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    top.push_back(entry.path().filename().string());
  }
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(top.begin(), top.end());
  std::vector<std::string> expected = {"Pelmora.ini", "log", server_.file_name(), "rec",
                                       "tele.ini"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(top, expected);
  // The hostile MAC is nine bytes, and each became a dash, so its folder stays directly under rec.
  EXPECT_TRUE(fs::is_directory(folder_.path() / "rec" / "---------"));
}

TEST_F(PlainChannelTest, TakenPortEndsTheServerWithTheStopLine) {
  // The holder keeps port 1809 until the end of the test, so the server's own bind must fail. It
  // then exits by itself with code 0, and the log is read only after that.
  platform::DatagramSocket holder;
  ASSERT_TRUE(holder.Open(0));
  ASSERT_TRUE(holder.Bind(platform::kAnyAddress, 1809));
  WriteConfigFile(folder_.path() / "Pelmora.ini", "ENCRYPT=0\r\nAREACODE=0755\r\n");
  ASSERT_TRUE(server_.Start());
  EXPECT_EQ(server_.WaitExit(), 0);
  EXPECT_EQ(Log(), StartLines(0, "0755") + "<stamp>bind failed!\r\n" + kIdleStopLines);
}

// Pelmora.ini holds the passphrase and the store's password: one that other accounts may
// read is named at start-up, in the event log and on stderr, with the command that makes it
// the server's alone; the server goes on (here to the bind of a taken port).
TEST_F(PlainChannelTest, PelmoraIniReadableByOthersIsReported) {
  const fs::path ini = folder_.path() / "Pelmora.ini";
  WriteFileBytes(ini, "ENCRYPT=0\r\nAREACODE=0755\r\n");
  // Replacing the permissions sets the file to exactly 0644, whatever the umask gave it.
  fs::permissions(ini,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace);
  // The captured stderr goes to a second folder, so it adds nothing to the server's own.
  testing::TempFolder elsewhere;
  server_.set_error_file(elsewhere.path() / "stderr.txt");
  platform::DatagramSocket holder;
  ASSERT_TRUE(holder.Open(0));
  ASSERT_TRUE(holder.Bind(platform::kAnyAddress, 1809));
  ASSERT_TRUE(server_.Start());
  EXPECT_EQ(server_.WaitExit(), 0);

  // Wine shows a file's permission for others as an entry for Everyone, and nothing for
  // its group.
  const bool windows = server_.build().windows();
  const std::string warning =
      FolderLine(ini) + " can be read by other accounts (" +
      (windows ? "Everyone" : "group, others") +
      "), yet it holds the passphrase and the store's password: let only the server's "
      "account read it: " +
      (windows ? "icacls \"" + FolderLine(ini) + "\" /inheritance:r"
               : "chmod 600 '" + ini.string() + "'");
  // The warning comes after the encrypt line and before the folder line. This beginning is
  // compared on both platforms, the rest of the log on Linux only.
  const std::string head =
      "<stamp>Pelmora startup 2.0.0.10\r\n<stamp>encrypt:0 areacode:0755 \r\n<stamp>" + warning;
  const std::string log = Log();
  EXPECT_EQ(log.substr(0, head.size()), head) << log;
  if (!windows) {
    EXPECT_EQ(log, head + "\r\n<stamp>" + FolderLine(folder_.path()) +
                       "\r\n<stamp>bind failed!\r\n" + kIdleStopLines);
    // On stderr the same text has the program's name in place of the stamp, and ends in LF alone.
    EXPECT_EQ(ReadFileBytes(elsewhere.path() / "stderr.txt"), "Pelmora: " + warning + "\n");
  }
}

TEST_F(PlainChannelTest, GatewaysimRecordsAreAllFiledOnce) {
  // A fatal failure inside StartServer returns only from that function; the macro ends this test
  // as well.
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::string output;
  std::vector<std::string> command = testing::GatewaysimCommand();
  for (const char* arg :
       {"--generate", "50", "--devices", "4", "--quiet", "--timeout-ms", "2000"}) {
    command.push_back(arg);
  }
  int status = testing::RunProgram(command, &output);
  EXPECT_EQ(status, 0) << output;
  // Four devices with 50 records each make 200. With nothing resent, a record filed twice could
  // not be put down to a retry.
  EXPECT_NE(output.find("sent 200 acknowledged 200 resent 0 lost 0"), std::string::npos) << output;
  size_t lines = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder_.path() / "rec")) {
    // A record is also written to the new-layout files, so only those in an old folder are
    // counted.
    if (entry.path().parent_path().filename() != "old") continue;
    std::string bytes = ReadFileBytes(entry.path());
    // One line of each file is the device line: a file with 50 records has 51 line ends and adds
    // 50.
    lines += static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')) - 1;
  }
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace pelmora
