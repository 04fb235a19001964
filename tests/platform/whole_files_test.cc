// Whole-file reads and replacements, and the test for a file another program holds.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using pelmora::testing::FaultFileSystem;
using pelmora::testing::ReadFileBytes;
using pelmora::testing::TempFolder;
using pelmora::testing::WriteFileBytes;

TEST(WholeFilesTest, ReadWholeFileTakesBytesAsTheyAre) {
  TempFolder folder;
  SystemFileSystem files;
  const std::string bytes = std::string("a\r\nb\x1A\0c", 7) + std::string(200000, 'z');
  WriteFileBytes(folder.path() / "f", bytes);
  std::string read;
  ASSERT_TRUE(files.ReadWholeFile((folder.path() / "f").wstring(), {}, &read).ok());
  EXPECT_EQ(read, bytes);

  struct Case {
    std::filesystem::path path;
    FileStatus status;
  };
  for (const Case& bad : {Case{folder.path() / "missing", FileStatus::kNotFound},
                          Case{folder.path(), FileStatus::kIoError}}) {
    read = "stale";
    FileResult result = files.ReadWholeFile(bad.path.wstring(), {}, &read);
    EXPECT_EQ(result.status, bad.status) << bad.path;
    EXPECT_EQ(read, "");
    EXPECT_FALSE(result.text.empty());
  }
}

TEST(WholeFilesTest, ReplaceFileLeavesOnlyTheNewBytes) {
  TempFolder folder;
  SystemFileSystem files;
  const auto path = folder.path() / "book.xls";
  FileResult replaced = ReplaceFile(files, path.wstring(), "first");  // created
  ASSERT_TRUE(replaced.ok()) << replaced.text;
  replaced = ReplaceFile(files, path.wstring(), std::string("2\r\n", 3));
  ASSERT_TRUE(replaced.ok()) << replaced.text;
  EXPECT_EQ(ReadFileBytes(path), "2\r\n");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "book.xls.new"));

  // A folder in the way: the new file cannot take its place and is not left behind.
  std::filesystem::create_directory(folder.path() / "taken");
  WriteFileBytes(folder.path() / "taken" / "x", "");
  replaced = ReplaceFile(files, (folder.path() / "taken").wstring(), "bytes");
  EXPECT_FALSE(replaced.ok());
  EXPECT_FALSE(replaced.text.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "taken.new"));
  EXPECT_EQ(ReplaceFile(files, (folder.path() / "no" / "f").wstring(), "bytes").status,
            FileStatus::kNotFound);
}

// Whichever step fails, the old file stays whole and the new one is not left beside it; the
// reason is the failed step's. A name that is taken only moves the new file to the next one.
TEST(WholeFilesTest, ReplaceFileFailingAtAnyStepKeepsTheOldFile) {
  using Call = FaultFileSystem::Call;
  struct Case {
    const char* step;
    FaultFileSystem::Fault fault;
    FileStatus status;  // of the replacement
  };
  const Case cases[] = {
      {"no right to make the new file",
       {Call::kOpen, 1, false, {}, FileStatus::kIoError, "Permission denied"},
       FileStatus::kIoError},
      {"full disk",
       {Call::kWrite, 1, false, {}, FileStatus::kIoError, "No space left on device"},
       FileStatus::kIoError},
      {"replacement refused",
       {Call::kRename, 1, false, {}, FileStatus::kIoError, "Access is denied"},
       FileStatus::kIoError},
      {"every fresh name taken",
       {Call::kOpen, 1, true, {}, FileStatus::kExists, "File exists"},
       FileStatus::kExists},
      {"the first fresh name taken",
       {Call::kOpen, 1, false, {}, FileStatus::kExists, ""},
       FileStatus::kOk},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    FaultFileSystem files;
    const auto path = folder.path() / "book.xls";
    WriteFileBytes(path, "old");
    files.Fail(c.fault);
    const FileResult replaced = ReplaceFile(files, path.wstring(), "new");
    EXPECT_EQ(replaced.status, c.status) << c.step;
    EXPECT_EQ(ReadFileBytes(path), c.status == FileStatus::kOk ? "new" : "old") << c.step;
    if (c.status != FileStatus::kOk) {
      EXPECT_EQ(replaced.text, c.fault.text) << c.step;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"book.xls"}) << c.step;
  }
}

TEST(WholeFilesTest, HeldFileIsToldByTheSystemsOwnSign) {
  const bool windows = kPathSeparator == L'\\';
  TempFolder folder;
  SystemFileSystem files;
  const auto book = folder.path() / "book.xls";
  EXPECT_FALSE(files.FileHeldByOtherProgram(book.wstring()));
  WriteFileBytes(book, "x");
  EXPECT_FALSE(files.FileHeldByOtherProgram(book.wstring()));
  {
    // An open handle, which Windows' sharing rules see; POSIX sees nothing.
    std::ofstream holder(book, std::ios::app);
    ASSERT_TRUE(holder);
    EXPECT_EQ(files.FileHeldByOtherProgram(book.wstring()), windows);
  }
  // The lock file LibreOffice keeps beside the file, which only the POSIX build looks for.
  WriteFileBytes(folder.path() / ".~lock.book.xls#", "");
  EXPECT_EQ(files.FileHeldByOtherProgram(book.wstring()), !windows);
}

}  // namespace
}  // namespace platform
