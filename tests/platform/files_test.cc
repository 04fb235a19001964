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

// A tree of our own with a link planted in it, pointing at a folder outside the tree.
class PlantedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tree() / "rec");
    std::filesystem::create_directories(outside());
  }
  // Plants a link at `at` to `target`; skips the test where links cannot be made.
  void Plant(const std::filesystem::path& target, const std::filesystem::path& at) {
    std::error_code error;
    std::filesystem::create_symlink(target, at, error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  }
  std::filesystem::path tree() const { return folder_.path() / "tree"; }
  std::filesystem::path outside() const { return folder_.path() / "outside"; }
  // What the folder outside holds, file by file.
  std::string Outside() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(outside())) {
      all += entry.path().filename().string() + "=" + ReadFileBytes(entry.path()) + ";";
    }
    return all;
  }

  TempFolder folder_;
};

TEST_F(PlantedLinkTest, AppendsAndFoldersBelowTheRootFollowNoLink) {
  WriteFileBytes(outside() / "victim", "mine");
  Plant(outside(), tree() / "rec" / "DEVICE");
  if (IsSkipped()) return;
  Plant(outside() / "victim", tree() / "rec" / "day.txt");
  if (IsSkipped()) return;
  const std::wstring root = tree().wstring();
  struct Case {
    std::filesystem::path path;
  };
  for (const auto& path : {tree() / "rec" / "DEVICE" / "victim", tree() / "rec" / "day.txt",
                           tree() / "rec" / "DEVICE" / "new.txt"}) {
    AppendFile file;
    EXPECT_FALSE(file.Open(path.wstring(), root)) << path;
    EXPECT_EQ(file.ErrorText(), kLinkRefused) << path;
    std::string bytes, error;
    EXPECT_FALSE(ReadWholeFile(path.wstring(), &bytes, &error, root)) << path;
    EXPECT_EQ(error, kLinkRefused);
  }
  int error = 0;
  EXPECT_FALSE(MakeFolderPath((tree() / "rec" / "DEVICE" / "new").wstring(), &error, root));
  EXPECT_EQ(error, kErrorLinkRefused);
  EXPECT_EQ(Outside(), "victim=mine;");

  // The root itself is the operator's to choose, link or not; a tree without links works.
  Plant(tree(), folder_.path() / "chosen");
  if (IsSkipped()) return;
  const std::wstring chosen = (folder_.path() / "chosen").wstring();
  ASSERT_TRUE(MakeFolderPath((folder_.path() / "chosen" / "rec" / "DEV2" / "new").wstring(), &error,
                             chosen));
  AppendFile file;
  ASSERT_TRUE(
      file.Open((folder_.path() / "chosen" / "rec" / "DEV2" / "new" / "d.txt").wstring(), chosen));
  EXPECT_TRUE(file.Write("line\r\n"));
  file.Close();
  EXPECT_EQ(ReadFileBytes(tree() / "rec" / "DEV2" / "new" / "d.txt"), "line\r\n");
}

TEST_F(PlantedLinkTest, ReplacementTouchesNothingAPlantedLinkPointsAt) {
  const std::wstring root = tree().wstring();
  const auto workbook = tree() / "rec" / "201711.xls";
  WriteFileBytes(outside() / "victim", "mine");
  std::filesystem::permissions(outside() / "victim", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
  // A link where the temporary file would go: a fresh name is taken instead.
  Plant(outside() / "victim", tree() / "rec" / "201711.xls.new");
  if (IsSkipped()) return;
  WriteFileBytes(workbook, "old");
  std::filesystem::permissions(workbook, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
  std::string error;
  ASSERT_TRUE(ReplaceFile(workbook.wstring(), "new", &error, root)) << error;
  EXPECT_EQ(ReadFileBytes(workbook), "new");
  EXPECT_EQ(Outside(), "victim=mine;");
#ifndef _WIN32
  // The new file takes the workbook's own mode, and leaves the link's target's alone.
  EXPECT_EQ(std::filesystem::status(workbook).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_EQ(
      std::filesystem::status(outside() / "victim").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // A link in the workbook's place is refused, and so is a folder link above it.
  std::filesystem::remove(workbook);
  Plant(outside() / "victim", workbook);
  if (IsSkipped()) return;
  EXPECT_FALSE(ReplaceFile(workbook.wstring(), "new", &error, root));
  EXPECT_EQ(error, kLinkRefused);
  Plant(outside(), tree() / "rec" / "xls");
  if (IsSkipped()) return;
  EXPECT_FALSE(ReplaceFile((tree() / "rec" / "xls" / "victim").wstring(), "new", &error, root));
  EXPECT_EQ(Outside(), "victim=mine;");
}

}  // namespace
}  // namespace platform
