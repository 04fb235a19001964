// The build under test against a reference build (the Windows build against the Linux one)
// for the same datagrams: replies, event log, day files and tele.ini byte for byte, with only
// the stamps, the sender ports and the server's folder set aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "platform/net.h"
#include "platform/text.h"
#include "server/channel/record_cipher.h"
#include "tests/e2e/server_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::Gbk;

struct Session {
  std::string config;
  bool encrypted = false;
  std::vector<std::string> datagrams;
  // Sent last; its reply tells that everything before it has been handled.
  std::string last;
  // The file that the last record's combined record makes (encrypted channel: it is
  // filed after the reply).
  fs::path last_file;
};

struct Outcome {
  std::vector<std::string> replies;
  std::map<std::string, std::string> files;  // by path below the server's folder
};

std::string Line(int id, const std::string& extra = "") {
  return "RECORD:ID=" + std::to_string(id) + "&RID=4711-" + std::to_string(id) +
         "&ACCOUNT=8001&CPN=8001&CDPN=075512345678&TYPE=OU&ROUTE=IP&TIME-S=171101080509&"
         "DURATION=65&TRUNKN=T" +
         std::to_string(id) + "&MAC=02:00:00:01:02:03" + extra;
}

Session PlainSession() {
  Session s;
  s.config = "ENCRYPT=0\r\nAREACODE=0755\r\n";
  const std::string record =
      "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
      "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03";
  std::string noise;
  for (int i = 0; i < 4095; ++i) noise.push_back(static_cast<char>((i * 37 + 1) & 0xFF));
  s.datagrams = {
      record,
      "HELLO",
      "",
      std::string(5000, 'R'),
      noise,
      "RECORD:ID=77&RID=77-1&TYPE=OU&TIME-S=17x1&MAC=..\\..\\/\xFF\xFE",
      "record:ID=13&RID=8813-1&TYPE=OU&MAC=02:00:00:01:02:03",
      "RECORD:ID=14",
      "RECORD:ID=15&RID=8815-1&ACCOUNT=" + Gbk(L"市话") +
          "&TYPE=IN&CPN=110&CDPN=8001&TIME-S=171101235950&DURATION=20&ROUTE=IC&TRUNKN=2&"
          "MAC=02:00:00:01:02:04",
      "RECORD:ID=16&RID=8816-1&MAC=02:00:00:01:02:05",
      "RECORD:ID=17&RID=8817-1&TYPE=OU&CDPN=0012025550100&TIME-S=171231235959&DURATION=7200&"
      "ROUTE=IP&MAC=02:00:00:01:02:03",
      "RECORD:ID=18&RID=8818-1&TYPE=OU&CDPN=01012345678&TIME-S=171029013000&DURATION=7200&"
      "ROUTE=TR&MAC=02:00:00:01:02:03",
      "RECORD:ID=19&RID=8819-1&TYPE=LO&CPN=8001&CDPN=8002&TIME-S=171101080509&DURATION=5&"
      "ROUTE=IP&MAC=02:00:00:01:02:03",
      "RECORD:ID=20&RID=8820-1&CPN=" + std::string(24, '5') + "&MAC=02:00:00:01:02:03",
      record,  // a copy within seconds: no trace
      "RECORD:ID=78&RID=78-1&TYPE=" + std::string(4096 - 27, 'x'),
  };
  s.last =
      "RECORD:ID=99&RID=8899-1&TYPE=OU&CDPN=110&TIME-S=171101080509&DURATION=1&ROUTE=IP&"
      "MAC=02:00:00:00:00:99";
  return s;
}

Session EncryptedSession() {
  Session s;
  s.config = "AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\nTYPE=OU\r\n";
  s.encrypted = true;
  const std::string call = Line(7) + "\n" + Line(8) + "\n" + Line(9);
  std::string six;
  for (int id = 30; id < 36; ++id) six += (six.empty() ? "" : "\n") + Line(id);
  s.datagrams = {
      call,
      Gbk(L"RECORD:ID=21&RID=4721-1&ACCOUNT=市话&CPN=8001&CDPN=0012025550100&TYPE=OU&"
          L"ROUTE=IP&TIME-S=171101080509&DURATION=3600&TRUNKN=中继&MAC=02:00:00:01:02:03"),
      Line(22) + "\n\n" + Line(23),
      Gbk(L"HELLO 你好"),
      "RECORD:ID=24&RID=4724-1&TYPE=OU&CDPN=110&MAC=02:00:00:01:02:06",
      "RECORD:ID=25&RID=4725-1&TYPE=IN&CPN=110&TIME-S=171101080509&DURATION=1&ROUTE=IP&"
      "CDPN=8001&MAC=02:00:00:01:02:03",
      six,
      call,  // a copy within seconds: no trace
      // Without a MAC: rows of the month's workbook, no reply.
      "RECORD:ID=5&TIME=11-01 08:05:09&DURATION=3725&ACCOUNT=80'01&TYPE=OU&CPN=8001&"
      "CDPN=075512345678&ROUTE=IP",
      Gbk(L"RECORD:ID=6&TIME=11-02 23:59:59&DURATION=0&ACCOUNT=市话&TYPE=IN&CPN=110&CDPN=8001&"
          L"ROUTE=IC"),
      "RECORD:ID=7&TIME=11-01 09:00:00&DURATION=59&TYPE=LO&CPN=8001&CDPN=8002&ROUTE=IP",
  };
  s.last =
      "RECORD:ID=99&RID=4799-1&TYPE=OU&CDPN=110&TIME-S=171101080509&DURATION=1&ROUTE=IP&"
      "MAC=02:00:00:00:00:99";
  s.last_file = fs::path("rec") / "02-00-00-00-00-99" / "new" / "CDR_2017_11_01.csv";
  return s;
}

// What the server's folder holds, with each log's stamps, sender ports and the server's
// own folder replaced by placeholders; the log file named by its place, not its date.
std::map<std::string, std::string> Files(const fs::path& folder,
                                         const testing::ServerBuild& build) {
  const std::string folder_text = build.Ansi(build.PathOf(folder));
  const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}   [0-9]{2}:[0-9]{2}:[0-9]{2}   ");
  const std::regex port("127\\.0\\.0\\.1:[0-9]+");
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename() == build.binary.filename()) continue;
    // Beside the day's log, the launcher's status file (and the new version of it that a
    // replace writes first) holds the time of the last record: no two runs share it.
    if (entry.path().parent_path() == folder / "log" && entry.path().extension() != ".log") {
      continue;
    }
    std::string name = fs::relative(entry.path(), folder).generic_string();
    std::string bytes = testing::ReadFileBytes(entry.path());
    if (entry.path().parent_path() == folder / "log") {
      name = "log/<day>.log";
      for (size_t at = bytes.find(folder_text); at != std::string::npos;
           at = bytes.find(folder_text, at)) {
        bytes.replace(at, folder_text.size(), "<folder>");
      }
      bytes = std::regex_replace(bytes, stamp, "<stamp>");
      bytes = std::regex_replace(bytes, port, "127.0.0.1:<port>");
      // The day's totals of every five minutes of the clock: in one run, not in the other.
      static const std::regex periodic("<stamp>totals today: [^\r]*\r\n(?!<stamp>Pelmora stop)");
      bytes = std::regex_replace(bytes, periodic, "");
    }
    files[name] = bytes;
  }
  return files;
}

Outcome RunSession(const testing::ServerBuild& build, const Session& session) {
  Outcome outcome;
  testing::TempFolder folder;
  testing::WriteConfigFile(folder.path() / "Pelmora.ini", session.config);
  testing::ServerProcess server(folder.path(), build);
  EXPECT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitListening());
  RecordCipher cipher;
  SetPassphrase(cipher, L"MoxLanTevri");
  platform::DatagramSocket gateway;
  EXPECT_TRUE(gateway.Open(0));
  EXPECT_TRUE(gateway.Bind(platform::kLoopbackAddress, 0));
  gateway.SetReceiveTimeout(static_cast<int>(testing::Patient(std::chrono::seconds(10)).count()));
  std::vector<std::string> datagrams = session.datagrams;
  datagrams.push_back(session.last);
  for (const std::string& text : datagrams) {
    std::string bytes = session.encrypted ? EncipherText(cipher, text) : text;
    gateway.SendTo(bytes.data(), bytes.size(), {platform::kLoopbackAddress, 1809});
  }
  // One datagram at a time, in order: once the last one is answered, all are handled.
  const std::string last_id = session.last.substr(0, session.last.find('&'));
  for (size_t i = 0; i <= datagrams.size(); ++i) {
    char buffer[4096];
    int n = gateway.ReceiveFrom(buffer, sizeof buffer, nullptr);
    if (n < 0) break;
    std::string reply(buffer, static_cast<size_t>(n));
    if (session.encrypted) reply = DecipherDatagram(cipher, reply);
    outcome.replies.push_back(reply);
    if (reply.substr(0, last_id.size()) == last_id) break;
  }
  if (!session.last_file.empty()) {
    const fs::path last_file = folder.path() / session.last_file;
    auto written = [&last_file] {
      std::error_code error;
      auto size = fs::file_size(last_file, error);
      return !error && size > 0;
    };
    const auto deadline =
        std::chrono::steady_clock::now() + testing::Patient(std::chrono::seconds(5));
    while (!written() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  server.Kill();
  outcome.files = Files(folder.path(), build);
  return outcome;
}

class SameFilesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    reference_ = testing::ReferenceBuild();
    if (!reference_) {
      GTEST_SKIP() << "no reference build: set PELMORA_REFERENCE_BINARY to a Linux server";
    }
    ASSERT_TRUE(testing::WaitRecordPortFree()) << "port 1809 is in use by something else";
  }

  std::optional<testing::ServerBuild> reference_;
};

TEST_P(SameFilesTest, FilesAreByteForByteThoseOfTheReferenceBuild) {
  const Session session = GetParam() ? EncryptedSession() : PlainSession();
  const Outcome expected = RunSession(*reference_, session);
  const Outcome actual = RunSession(testing::BuildUnderTest(), session);
  EXPECT_EQ(actual.replies, expected.replies);
  ASSERT_GT(expected.files.size(), 5u);
  if (session.encrypted) {
    // The records without a MAC made the month's workbook, which is compared too.
    EXPECT_TRUE(std::any_of(expected.files.begin(), expected.files.end(),
                            [](const auto& file) { return file.first.ends_with("11.xls"); }));
  }
  for (const auto& [name, bytes] : expected.files) {
    auto found = actual.files.find(name);
    if (found == actual.files.end()) {
      ADD_FAILURE() << name << " is missing";
    } else {
      EXPECT_EQ(found->second, bytes) << name;
    }
  }
  for (const auto& [name, bytes] : actual.files) {
    EXPECT_TRUE(expected.files.count(name)) << name << " was not expected";
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, SameFilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace pelmora
