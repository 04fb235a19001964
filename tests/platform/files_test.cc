#include "platform/files.h"

#include <gtest/gtest.h>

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
