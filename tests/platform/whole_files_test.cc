// Whole-file reads and replacements, and the test for a file another program holds.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using pelmora::testing::ReadFileBytes;
using pelmora::testing::TempFolder;
using pelmora::testing::WriteFileBytes;

TEST(WholeFilesTest, ReadWholeFileTakesBytesAsTheyAre) {
  TempFolder folder;
  const std::string bytes = std::string("a\r\nb\x1A\0c", 7) + std::string(200000, 'z');
  WriteFileBytes(folder.path() / "f", bytes);
  std::string read, error;
  ASSERT_TRUE(ReadWholeFile((folder.path() / "f").wstring(), &read, &error));
  EXPECT_EQ(read, bytes);

  for (const auto& bad : {folder.path() / "missing", folder.path()}) {
    read = "stale";
    error.clear();
    EXPECT_FALSE(ReadWholeFile(bad.wstring(), &read, &error));
    EXPECT_EQ(read, "");
    EXPECT_FALSE(error.empty());
  }
}

TEST(WholeFilesTest, ReplaceFileLeavesOnlyTheNewBytes) {
  TempFolder folder;
  const auto path = folder.path() / "book.xls";
  std::string error;
  ASSERT_TRUE(ReplaceFile(path.wstring(), "first", &error)) << error;  // created
  ASSERT_TRUE(ReplaceFile(path.wstring(), std::string("2\r\n", 3), &error)) << error;
  EXPECT_EQ(ReadFileBytes(path), "2\r\n");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "book.xls.new"));

  // A folder in the way: the new file cannot take its place and is not left behind.
  std::filesystem::create_directory(folder.path() / "taken");
  WriteFileBytes(folder.path() / "taken" / "x", "");
  EXPECT_FALSE(ReplaceFile((folder.path() / "taken").wstring(), "bytes", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "taken.new"));
  EXPECT_FALSE(ReplaceFile((folder.path() / "no" / "f").wstring(), "bytes", &error));
}

TEST(WholeFilesTest, HeldFileIsToldByTheSystemsOwnSign) {
  const bool windows = kPathSeparator == L'\\';
  TempFolder folder;
  const auto book = folder.path() / "book.xls";
  EXPECT_FALSE(FileHeldByOtherProgram(book.wstring()));
  WriteFileBytes(book, "x");
  EXPECT_FALSE(FileHeldByOtherProgram(book.wstring()));
  {
    // An open handle, which Windows' sharing rules see; POSIX sees nothing.
    std::ofstream holder(book, std::ios::app);
    ASSERT_TRUE(holder);
    EXPECT_EQ(FileHeldByOtherProgram(book.wstring()), windows);
  }
  // The lock file LibreOffice keeps beside the file, which only the POSIX build looks for.
  WriteFileBytes(folder.path() / ".~lock.book.xls#", "");
  EXPECT_EQ(FileHeldByOtherProgram(book.wstring()), !windows);
}

}  // namespace
}  // namespace platform
