#include "platform/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include "tests/support/test_support.h"

namespace platform {
namespace {

using pelmora::testing::ReadFileBytes;
using pelmora::testing::TempFolder;
using pelmora::testing::WriteFileBytes;

TEST(TextFileReaderTest, ReadsLikeFgetsInTextMode) {
  TempFolder folder;
  auto path = folder.path() / "f";
  WriteFileBytes(path, "ab\r\ncdefg\r\r\nh");
  TextFileReader reader;
  ASSERT_TRUE(reader.Open(path.wstring()));
  std::string line;
  std::vector<std::string> lines;
  while (!reader.AtEnd()) {
    if (reader.ReadLine(4, &line)) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"ab\n", "cde", "fg\r", "\n", "h"}));
  EXPECT_FALSE(reader.ReadLine(4, &line));
  EXPECT_EQ(line, "");
}

TEST(TextFileReaderTest, LastLineWithLineEndNeedsOneMoreRead) {
  TempFolder folder;
  WriteFileBytes(folder.path() / "f", "a\n");
  TextFileReader reader;
  ASSERT_TRUE(reader.Open((folder.path() / "f").wstring()));
  std::string line;
  EXPECT_TRUE(reader.ReadLine(260, &line));
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_FALSE(reader.ReadLine(260, &line));
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.Open((folder.path() / "missing").wstring()));
  EXPECT_FALSE(reader.Open(folder.wide()));
}

TEST(FilesTest, WriteTextFileEndsLinesWithCrLf) {
  TempFolder folder;
  ASSERT_TRUE(WriteTextFile((folder.path() / "t").wstring(), "a\nb\n"));
  EXPECT_EQ(ReadFileBytes(folder.path() / "t"), "a\r\nb\r\n");
}

TEST(FilesTest, AppendFileReportsSizeAndWhyItFailed) {
  TempFolder folder;
  auto path = (folder.path() / "a").wstring();
  AppendFile file;
  ASSERT_TRUE(file.Open(path));
  EXPECT_EQ(file.Size(), 0);
  EXPECT_TRUE(file.Write("xy"));
  file.Close();
  ASSERT_TRUE(file.Open(path));
  EXPECT_EQ(file.Size(), 2);
  EXPECT_TRUE(file.Write("z"));
  file.Close();
  EXPECT_EQ(ReadFileBytes(folder.path() / "a"), "xyz");
  EXPECT_FALSE(file.Open(folder.wide()));
  EXPECT_FALSE(file.ErrorText().empty());
}

#ifndef _WIN32
// A write that stops part way (here at the file size limit, as on a full disk) takes back
// what it wrote: the file ends where it ended before, and later lines stay whole.
TEST(FilesTest, AppendFileTakesBackAPartialWrite) {
  TempFolder folder;
  const auto path = folder.path() / "day.txt";
  WriteFileBytes(path, std::string(90, 'a'));
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  AppendFile file;
  bool opened = file.Open(path.wstring());
  bool long_line = file.Write(std::string(30, 'b') + "\r\n");
  bool short_line = file.Write("cc\r\n");
  file.Close();
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(long_line);
  EXPECT_FALSE(file.ErrorText().empty());
  EXPECT_TRUE(short_line);
  EXPECT_EQ(ReadFileBytes(path), std::string(90, 'a') + "cc\r\n");
}
#endif

TEST(FilesTest, MakeFolderPath) {
  TempFolder folder;
  int error = -1;
  EXPECT_TRUE(MakeFolderPath((folder.path() / "a" / "b" / "c").wstring(), &error));
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "a" / "b" / "c"));
  EXPECT_TRUE(MakeFolderPath((folder.path() / "a").wstring(), &error));
  WriteFileBytes(folder.path() / "file", "");
  EXPECT_FALSE(MakeFolderPath((folder.path() / "file").wstring(), &error));
  EXPECT_EQ(error, kErrorAlreadyExists);
  EXPECT_FALSE(MakeFolderPath((folder.path() / "file" / "below").wstring(), &error));
  EXPECT_NE(error, 0);
  EXPECT_FALSE(MakeFolder((folder.path() / "a").wstring()));
  EXPECT_FALSE(MakeFolder((folder.path() / "x" / "y").wstring()));
}

}  // namespace
}  // namespace platform
