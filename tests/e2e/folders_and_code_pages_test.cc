// The real server beyond ASCII and beyond a writable folder: a folder name in Chinese,
// Pelmora.ini in the ANSI code page (936 for the Windows build under Wine, UTF-8 on Linux),
// and a special-number file that cannot be made.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"
#include "server/channel/record_cipher.h"
#include "tests/e2e/server_fixture.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::Gbk;
using testing::ReadFileBytes;
using testing::WriteConfigFile;
using testing::WriteFileBytes;

constexpr char kRecord[] =
    "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
    "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03";

// A Linux path component from wide text (Linux file names are UTF-8; Wine reads them so).
fs::path Utf8Name(const std::wstring& name) { return fs::path(platform::WideToAnsi(name)); }

class FoldersAndCodePagesTest : public ServerTest {
 protected:
  FoldersAndCodePagesTest() { SetPassphrase(cipher_, L"MoxLanTevri"); }

  std::string SendRecord(bool encrypted) {
    if (!encrypted) return Exchange(kRecord);
    std::string reply = Exchange(EncipherText(cipher_, kRecord));
    return reply == kNoReply ? reply : DecipherDatagram(cipher_, reply);
  }

  RecordCipher cipher_;
};

TEST_F(FoldersAndCodePagesTest, ServerRunsFromAFolderWithChineseCharacters) {
  struct Case {
    const char* config;
    bool encrypted;
    std::string reply;
  };
  const Case cases[] = {
      {"ENCRYPT=0\r\nAREACODE=0755\r\n", false, std::string("RECORD:ID=12\0", 13)},
      {"AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n", true, "RECORD:ID=12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const fs::path home = folder_.path() / Utf8Name(c.encrypted ? L"话单 加密" : L"话单 服务器");
    fs::create_directory(home);
    WriteConfigFile(home / "Pelmora.ini", c.config);
    testing::ServerProcess server(home);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitListening());
    EXPECT_EQ(SendRecord(c.encrypted), c.reply);

    // The folder line is the folder in the ANSI code page: GBK on a Chinese Windows.
    const std::string start = "<stamp>Pelmora startup 2.0.0.10\r\n<stamp>encrypt:" +
                              std::string(c.encrypted ? "1" : "0") + " areacode:0755 \r\n<stamp>" +
                              FolderLine(home) + "\r\n";
    std::string log = Log(home);
    EXPECT_EQ(log.find(start), 0u) << log;
    if (server.build().windows()) {
      EXPECT_NE(log.find(Gbk(L"\\话单 ")), std::string::npos);
    }
    EXPECT_NE(log.find("recvfrom 127.0.0.1:"), std::string::npos) << log;

    const fs::path day_file = home / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt";
    AwaitFile(day_file);
    EXPECT_NE(ReadFileBytes(day_file).find("00000000000008812-1 8001"), std::string::npos);
    server.Kill();
  }
}

TEST_F(FoldersAndCodePagesTest, PelmoraIniIsReadInTheAnsiCodePage) {
  // PATH names a folder in Chinese: read in another code page it would name another one.
  const fs::path records = folder_.path() / Utf8Name(L"通话记录");
  const std::wstring config = L"PATH = " + server_.build().PathOf(records) +
                              L"\r\nAREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n";
  StartServer(server_.build().Ansi(config));
  EXPECT_EQ(SendRecord(true), "RECORD:ID=12");
  const fs::path day_file = records / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt";
  AwaitFile(day_file);
  EXPECT_NE(ReadFileBytes(day_file).find("00000000000008812-1 8001"), std::string::npos);
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    made.push_back(entry.path().filename().string());
  }
  std::sort(made.begin(), made.end());
  std::vector<std::string> expected = {"Pelmora.ini", "log",      server_.file_name(),
                                       "rec",         "tele.ini", records.filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(made, expected);
}

// Nothing below PATH sends a write outside the tree: at start-up a device folder that is a
// link to a folder elsewhere gets no day file, and a day file that is also a file outside
// (a hard link) gets no line; the event log names the reason, and the record stays there.
TEST_F(FoldersAndCodePagesTest, LinksBelowPathSendNothingOutsideTheTree) {
  const fs::path records = folder_.path() / "records";
  const fs::path outside = folder_.path() / "outside";
  const fs::path day_file = records / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt";
  fs::create_directories(day_file.parent_path());
  fs::create_directories(outside / "folder");
  WriteFileBytes(outside / "victim", "mine");
  fs::create_hard_link(outside / "victim", day_file);
  fs::create_directory_symlink(outside / "folder", records / "02-00-00-01-02-04");
  StartServer(server_.build().Ansi(L"PATH=" + server_.build().PathOf(records) +
                                   L"\r\nAREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n"));
  EXPECT_EQ(SendRecord(true), "RECORD:ID=12");
  // The line is filed before the reply goes out.
  const std::string refused = std::string(": ") + platform::kHardLinkRefused + " [";
  const std::string log = Log();
  EXPECT_NE(log.find("<stamp>record not written to " +
                     server_.build().Ansi(server_.build().PathOf(day_file)) + refused + kRecord),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFileBytes(outside / "victim"), "mine");
  EXPECT_TRUE(fs::is_empty(outside / "folder"));
}

TEST_F(FoldersAndCodePagesTest, SpecialNumberFileThatCannotBeMadeLeavesTheServerStarting) {
  // A folder stands where tele.ini should be. The message box (a line on stderr on Linux;
  // under Wine without a display MessageBoxW returns at once) does not stop the start-up,
  // and the log keeps what it said.
  fs::create_directory(folder_.path() / "tele.ini");
  StartServer("ENCRYPT=0\r\nAREACODE=0755\r\n");
  EXPECT_EQ(Exchange(kRecord), std::string("RECORD:ID=12\0", 13));
  const std::string box =
      "<stamp>" + Gbk(L"文件夹访问错误! " + server_.build().PathOf(folder_.path() / "tele.ini")) +
      "\r\n";
  std::string log = Log();
  EXPECT_EQ(log.find(box + StartLines(0, "0755")), 0u) << log;
  EXPECT_TRUE(fs::is_directory(folder_.path() / "tele.ini"));
}

}  // namespace
}  // namespace pelmora
