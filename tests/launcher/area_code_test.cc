#include "launcher/logic/area_code.h"

#include <gtest/gtest.h>

#include "launcher/logic/exe_folder.h"
#include "platform/text.h"
#include "tests/launcher/printable.h"
#include "tests/support/test_support.h"

namespace tarvolin {
namespace {

using pelmora::testing::TempFolder;
using pelmora::testing::WriteFileBytes;

TEST(AreaCodeStartActionTest, MissingFileStartsTheServer) {
  TempFolder folder;
  EXPECT_EQ(AreaCodeStartAction(platform::DefaultFileSystem(), ConfigFilePath(folder.wide())),
            StartAction::kStartServer);
}

TEST(AreaCodeStartActionTest, ALineCountsWhenMoreThanTwoBytesFollowTheKey) {
  constexpr StartAction kStart = StartAction::kStartServer;
  constexpr StartAction kConfigure = StartAction::kOpenConfiguration;
  struct Case {
    std::string content;
    StartAction expected;
  };
  const Case cases[] = {
      {"AREACODE=0755\r\n", kStart},
      {"ENCRYPT=1\r\nAREACODE=021\r\nCRYPTKEY=k\r\n", kStart},
      // The line break counts, and CR LF is one line break.
      {"AREACODE=01\r\n", kStart},
      {"AREACODE=0\r\n", kConfigure},
      {"AREACODE=\r\n", kConfigure},
      // On a last line without a line break three characters are needed.
      {"AREACODE=01", kConfigure},
      {"AREACODE=012", kStart},
      // Anywhere in the line; a later line counts when an earlier one did not.
      {"# AREACODE=0755\n", kStart},
      {"AREACODE=0\nAREACODE=0755\n", kStart},
      // Only the exact text counts: no blanks around "=", no other letter case.
      {"AREACODE = 0755\n", kConfigure},
      {"areacode=0755\n", kConfigure},
      {"", kConfigure},
      {"ENCRYPT=0\r\nCRYPTKEY=k\r\n", kConfigure},
      // A zero byte ends the text of a line.
      {std::string("\0AREACODE=0755\n", 15), kConfigure},
      {std::string("AREACODE=0\0"
                   "55\n",
                   14),
       kConfigure},
      // Lines are read in pieces of 255 bytes, each looked at on its own: the key split
      // over two pieces is not found, the key at the very end of a piece has nothing after
      // it, and a key early enough keeps its digits in the same piece.
      {std::string(250, 'x') + "AREACODE=0755\n", kConfigure},
      {std::string(246, 'x') + "AREACODE=0755\n", kConfigure},
      {std::string(241, 'x') + "AREACODE=0755\n", kStart},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    WriteFileBytes(folder.path() / "Pelmora.ini", c.content);
    EXPECT_EQ(AreaCodeStartAction(platform::DefaultFileSystem(), ConfigFilePath(folder.wide())),
              c.expected)
        << testing::Printable(c.content);
  }
}

TEST(ReadAreaCodeTextTest, TakesTheRestOfTheFirstLineWithTheKey) {
  struct Case {
    std::string content;
    std::wstring expected;
  };
  const Case cases[] = {
      {"AREACODE=021\r\n", L"021\n"},
      {"AREACODE=021", L"021"},
      {"ENCRYPT=1\r\nAREACODE=0755\r\nAREACODE=0898\r\n", L"0755\n"},
      {"x AREACODE= 021 y\r\n", L" 021 y\n"},
      {"AREACODE=\r\n", L"\n"},
      {"ENCRYPT=1\r\n", L""},
      {"", L""},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    WriteFileBytes(folder.path() / "Pelmora.ini", c.content);
    std::wstring text = L"left over";
    EXPECT_TRUE(
        ReadAreaCodeText(platform::DefaultFileSystem(), ConfigFilePath(folder.wide()), &text))
        << testing::Printable(c.content);
    EXPECT_EQ(text, c.expected) << testing::Printable(c.content);
  }
}

// Full-width digits arrive as they are, so that the Save's check can refuse them.
TEST(ReadAreaCodeTextTest, ConvertsFromTheAnsiCodePage) {
  const std::wstring digits = L"０２１";
  const std::string ansi = platform::WideToAnsi(digits);
  if (platform::AnsiToWide(ansi) != digits) {
    GTEST_SKIP() << "the ANSI code page has no full-width digits";
  }
  TempFolder folder;
  WriteFileBytes(folder.path() / "Pelmora.ini", "AREACODE=" + ansi + "\r\n");
  std::wstring text;
  EXPECT_TRUE(
      ReadAreaCodeText(platform::DefaultFileSystem(), ConfigFilePath(folder.wide()), &text));
  EXPECT_EQ(text, digits + L"\n");
}

TEST(ReadAreaCodeTextTest, MissingFileIsReported) {
  TempFolder folder;
  std::wstring text = L"left over";
  EXPECT_FALSE(
      ReadAreaCodeText(platform::DefaultFileSystem(), ConfigFilePath(folder.wide()), &text));
  EXPECT_EQ(text, L"");
}

}  // namespace
}  // namespace tarvolin
