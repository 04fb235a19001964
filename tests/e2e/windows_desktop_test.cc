// What only the Windows build shows on a desktop: the warning box that asks the operator to
// close a workbook another program holds open. Runs when the build under test is a Windows
// one, a display is at hand ($DISPLAY, an Xvfb server for Wine) and
// $PELMORA_WINE_TOOLS names the folder of hold_file.exe and press_box.exe.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>

#include "platform/text.h"
#include "server/channel/record_cipher.h"
#include "tests/e2e/server_fixture.h"

extern char** environ;

namespace pelmora {
namespace {

namespace fs = std::filesystem;

// A Windows helper program of $PELMORA_WINE_TOOLS, running under the build's launcher.
class WineTool {
 public:
  WineTool(const testing::ServerBuild& build, const std::string& tool,
           const std::vector<std::string>& args) {
    command_ = build.launcher;
    command_.push_back((fs::path(std::getenv("PELMORA_WINE_TOOLS")) / tool).string());
    command_.insert(command_.end(), args.begin(), args.end());
  }
  ~WineTool() { Wait(); }

  // Runs to the end; the exit status, `output` gets what it wrote.
  int Run(std::string* output) { return testing::RunProgram(command_, output); }

  // Starts without waiting.
  bool Start() {
    std::vector<char*> argv;
    for (std::string& arg : command_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
  }
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::vector<std::string> command_;
  pid_t pid_ = -1;
};

class WindowsDesktopTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!server_.build().windows() || std::getenv("DISPLAY") == nullptr ||
        std::getenv("PELMORA_WINE_TOOLS") == nullptr) {
      GTEST_SKIP() << "needs the Windows build, a display and $PELMORA_WINE_TOOLS";
    }
    ServerTest::SetUp();
    SetPassphrase(cipher_, L"MoxLanTevri");
  }

  void Send(const std::string& text) {
    std::string bytes = EncipherText(cipher_, text);
    gateway_.SendTo(bytes.data(), bytes.size(), {platform::kLoopbackAddress, 1809});
  }

  RecordCipher cipher_;
};

std::string RecordWithoutMac(int day) {
  return "RECORD:ID=5&TIME=11-0" + std::to_string(day) +
         " 08:05:09&DURATION=3725&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&ROUTE=IP";
}

TEST_F(WindowsDesktopTest, HeldWorkbookBringsUpTheWarningBoxAndTheRecordWaitsForIt) {
  StartServer("AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n");
  // The first record makes the workbook of November of this year.
  Send(RecordWithoutMac(1));
  std::time_t now = std::time(nullptr);
  const std::string year = std::to_string(std::localtime(&now)->tm_year + 1900);
  const fs::path book = folder_.path() / "rec" / "xls" / (year + "11.xls");
  AwaitFile(book);
  ASSERT_TRUE(fs::exists(book));

  // Another program holds it open, as a spreadsheet program does.
  const fs::path held_mark = folder_.path() / "held", release_mark = folder_.path() / "release";
  const testing::ServerBuild& build = server_.build();
  auto windows_path = [&build](const fs::path& path) {
    return platform::WideToAnsi(build.PathOf(path));
  };
  WineTool holder(build, "hold_file.exe",
                  {windows_path(book), windows_path(held_mark), windows_path(release_mark)});
  ASSERT_TRUE(holder.Start());
  // However the test ends, the holder lets go (it would wait two minutes otherwise).
  struct Release {
    fs::path mark;
    ~Release() { testing::WriteFileBytes(mark, ""); }
  } release{release_mark};
  AwaitFile(held_mark);
  ASSERT_TRUE(fs::exists(held_mark));

  // The next record brings up the warning, which names the workbook.
  Send(RecordWithoutMac(2));
  std::string text;
  ASSERT_EQ(WineTool(build, "press_box.exe", {"read"}).Run(&text), 0) << "no warning box";
  EXPECT_EQ(text, platform::WideToAnsi(L"EXCEL文件已被打开，新数据无法写入。\r\n请关闭文件后再点"
                                       L"“确定”！\r\n\r\n" +
                                       build.PathOf(book)));

  // The operator closes the other program, then confirms: the record goes in.
  testing::WriteFileBytes(release_mark, "");
  EXPECT_EQ(holder.Wait(), 0);
  std::string ignored;
  ASSERT_EQ(WineTool(build, "press_box.exe", {"press"}).Run(&ignored), 0);
  // A record with a MAC, answered only once the one before has been filed.
  Send(
      "RECORD:ID=6&RID=4711-6&TYPE=OU&CDPN=110&TIME-S=171101080509&DURATION=1&ROUTE=IP&"
      "MAC=02:00:00:01:02:03");
  gateway_.SetReceiveTimeout(10000);
  char reply[64];
  EXPECT_GT(gateway_.ReceiveFrom(reply, sizeof reply, nullptr), 0);

  std::string rows;
  testing::RunProgram(
      {"/usr/bin/python3", PELMORA_SOURCE_DIR "/tests/export/read_workbook.py", book.string()},
      &rows);
  const std::string heading = "帐号|类型|主叫|被叫|时间|时长|线路\n";
  const std::string row = "8001|OU|8001|075512345678|08:05:09|01:02:05|IP\n";
  EXPECT_EQ(rows, "== 01\n" + heading + row + "== 02\n" + heading + row);
  EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
}

}  // namespace
}  // namespace pelmora
