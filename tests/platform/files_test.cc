#include "platform/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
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
  TextFileReader reader(DefaultFileSystem());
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
  TextFileReader reader(DefaultFileSystem());
  ASSERT_TRUE(reader.Open((folder.path() / "f").wstring()));
  std::string line;
  EXPECT_TRUE(reader.ReadLine(260, &line));
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_FALSE(reader.ReadLine(260, &line));
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.Open((folder.path() / "missing").wstring()));
  EXPECT_FALSE(reader.Open(folder.wide()));
}

// Only a whole mark at the very start is passed over.
TEST(TextFileReaderTest, PassesOverAByteOrderMarkAtTheStart) {
  const std::string mark = kUtf8ByteOrderMark;
  ASSERT_EQ(mark, "\xEF\xBB\xBF");
  struct Case {
    std::string bytes;
    std::string first_line;
  };
  const Case cases[] = {
      {mark + "AREACODE=0755\r\n", "AREACODE=0755\n"},
      {"AREACODE=0755\r\n", "AREACODE=0755\n"},
      {" " + mark + "A\r\n", " " + mark + "A\n"},
      {mark.substr(0, 2) + "A\r\n", mark.substr(0, 2) + "A\n"},
      {mark + mark + "A\r\n", mark + "A\n"},
      {mark, ""},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    WriteFileBytes(folder.path() / "f", c.bytes);
    TextFileReader reader(DefaultFileSystem());
    ASSERT_TRUE(reader.Open((folder.path() / "f").wstring()));
    std::string line;
    reader.ReadLine(260, &line);
    EXPECT_EQ(line, c.first_line) << c.bytes;
  }
}

TEST(FilesTest, WriteTextFileEndsLinesWithCrLf) {
  TempFolder folder;
  ASSERT_TRUE(WriteTextFile(DefaultFileSystem(), (folder.path() / "t").wstring(), "a\nb\n").ok());
  EXPECT_EQ(ReadFileBytes(folder.path() / "t"), "a\r\nb\r\n");
}

TEST(FilesTest, AppendFileReportsSizeAndWhyItFailed) {
  TempFolder folder;
  SystemFileSystem files;
  auto path = (folder.path() / "a").wstring();
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(files.OpenForAppend(path, {}, &file).ok());
  EXPECT_EQ(file->Size(), 0);
  EXPECT_TRUE(file->Write("xy").ok());
  EXPECT_TRUE(file->Close().ok());
  EXPECT_FALSE(file->Write("late").ok());
  ASSERT_TRUE(files.OpenForAppend(path, {}, &file).ok());
  EXPECT_EQ(file->Size(), 2);
  EXPECT_TRUE(file->Write("z").ok());
  file.reset();
  EXPECT_EQ(ReadFileBytes(folder.path() / "a"), "xyz");
  const FileResult folder_opened = files.OpenForAppend(folder.wide(), {}, &file);
  EXPECT_EQ(folder_opened.status, FileStatus::kIoError);
  EXPECT_FALSE(folder_opened.text.empty());
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(files.OpenForAppend((folder.path() / "no" / "a").wstring(), {}, &file).status,
            FileStatus::kNotFound);
}

// A new file is made only where nothing stands, a link included, which is never followed.
TEST(FilesTest, ReadFileTailGivesTheEndAndWhereItBegins) {
  TempFolder folder;
  const std::wstring path = (folder.path() / "f").wstring();
  WriteFileBytes(folder.path() / "f", "0123456789");
  struct Case {
    size_t max_bytes;
    std::string bytes;
    int64_t start;
  };
  for (const Case& c : {Case{4, "6789", 6}, Case{10, "0123456789", 0}, Case{64, "0123456789", 0},
                        Case{0, "", 10}}) {
    std::string bytes = "left over";
    int64_t start = -1;
    EXPECT_TRUE(DefaultFileSystem().ReadFileTail(path, {}, c.max_bytes, &bytes, &start).ok());
    EXPECT_EQ(bytes, c.bytes) << c.max_bytes;
    EXPECT_EQ(start, c.start) << c.max_bytes;
  }
  std::string bytes = "left over";
  int64_t start = -1;
  EXPECT_EQ(DefaultFileSystem()
                .ReadFileTail((folder.path() / "missing").wstring(), {}, 4, &bytes, &start)
                .status,
            FileStatus::kNotFound);
  EXPECT_FALSE(DefaultFileSystem().ReadFileTail(folder.wide(), {}, 4, &bytes, &start).ok());
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(start, 0);
}

TEST(FilesTest, CreateNewFileMakesOnlyWhatIsNotThere) {
  TempFolder folder;
  SystemFileSystem files;
  const auto path = folder.path() / "fresh";
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(files.CreateNewFile(path.wstring(), {}, {}, &file).ok());
  EXPECT_TRUE(file->Write("new").ok());
  EXPECT_TRUE(file->Flush().ok());
  EXPECT_TRUE(file->Close().ok());
  EXPECT_EQ(files.CreateNewFile(path.wstring(), {}, {}, &file).status, FileStatus::kExists);
  EXPECT_EQ(ReadFileBytes(path), "new");
  std::error_code error;
  std::filesystem::create_symlink(folder.path() / "target", folder.path() / "link", error);
  if (!error) {
    EXPECT_EQ(files.CreateNewFile((folder.path() / "link").wstring(), {}, {}, &file).status,
              FileStatus::kExists);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "target"));
  }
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
  SystemFileSystem files;
  std::unique_ptr<WritableFile> file;
  bool opened = files.OpenForAppend(path.wstring(), {}, &file).ok();
  FileResult long_line = opened ? file->Write(std::string(30, 'b') + "\r\n") : FileResult{};
  FileResult short_line = opened ? file->Write("cc\r\n") : FileResult{};
  file.reset();
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(long_line.ok());
  EXPECT_FALSE(long_line.text.empty());
  EXPECT_TRUE(short_line.ok());
  EXPECT_EQ(ReadFileBytes(path), std::string(90, 'a') + "cc\r\n");
}

// A file holding secrets is safe when only its owner may read it; the group's and others'
// read permissions are named, through a link too. The command the operator is given makes
// the file safe when run.
TEST(FilesTest, OtherReadersOfAFileByItsMode) {
  namespace fs = std::filesystem;
  struct Case {
    fs::perms mode;
    std::string readers;
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      {owner, ""},                                                                // 0600
      {fs::perms::owner_read, ""},                                                // 0400
      {owner | fs::perms::group_read, "group"},                                   // 0640
      {owner | fs::perms::others_read, "others"},                                 // 0604
      {owner | fs::perms::group_read | fs::perms::others_read, "group, others"},  // 0644
      {owner | fs::perms::group_write | fs::perms::others_write, ""},             // 0622
  };
  TempFolder folder;
  const fs::path file = folder.path() / "it's.ini";
  const fs::path link = folder.path() / "link.ini";
  WriteFileBytes(file, "CRYPTKEY=x\r\n");
  fs::create_symlink(file, link);
  for (const Case& c : cases) {
    fs::permissions(file, c.mode, fs::perm_options::replace);
    EXPECT_EQ(OtherReadersOf(file.wstring()), c.readers) << static_cast<int>(c.mode);
    EXPECT_EQ(OtherReadersOf(link.wstring()), c.readers) << static_cast<int>(c.mode);
  }
  EXPECT_EQ(OtherReadersOf((folder.path() / "missing.ini").wstring()), "");

  fs::permissions(file, owner | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  const std::string command = OwnerOnlyCommand(link.wstring());
  EXPECT_EQ(command, "chmod 600 '" + folder.path().string() + "/link.ini'");
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(OtherReadersOf(file.wstring()), "");
  // A path with a quote in it stays one word for the shell.
  EXPECT_EQ(OwnerOnlyCommand(file.wstring()),
            "chmod 600 '" + folder.path().string() + "/it'\\''s.ini'");
}
#endif

TEST(FilesTest, MakeFolderPath) {
  TempFolder folder;
  SystemFileSystem files;
  EXPECT_TRUE(MakeFolderPath(files, (folder.path() / "a" / "b" / "c").wstring()).ok());
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "a" / "b" / "c"));
  EXPECT_TRUE(MakeFolderPath(files, (folder.path() / "a").wstring()).ok());
  WriteFileBytes(folder.path() / "file", "");
  EXPECT_EQ(MakeFolderPath(files, (folder.path() / "file").wstring()).status, FileStatus::kExists);
  EXPECT_EQ(MakeFolderPath(files, (folder.path() / "file" / "below").wstring()).status,
            FileStatus::kExists);
  EXPECT_EQ(files.MakeFolder((folder.path() / "a").wstring(), {}).status, FileStatus::kExists);
  EXPECT_EQ(files.MakeFolder((folder.path() / "x" / "y").wstring(), {}).status,
            FileStatus::kNotFound);
  // Below a root, each missing level is made; a file in the way stops the walk.
  const std::wstring root = (folder.path() / "a").wstring();
  EXPECT_TRUE(MakeFolderPath(files, (folder.path() / "a" / "d" / "e").wstring(), root).ok());
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "a" / "d" / "e"));
  WriteFileBytes(folder.path() / "a" / "f", "");
  EXPECT_EQ(MakeFolderPath(files, (folder.path() / "a" / "f" / "g").wstring(), root).status,
            FileStatus::kExists);
  EXPECT_EQ(ReadFileBytes(folder.path() / "a" / "f"), "");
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
  SystemFileSystem files_;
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
    std::unique_ptr<WritableFile> file;
    FileResult opened = files_.OpenForAppend(path.wstring(), root, &file);
    EXPECT_EQ(opened.status, FileStatus::kIoError) << path;
    EXPECT_EQ(opened.text, kLinkRefused) << path;
    std::string bytes;
    EXPECT_EQ(files_.ReadWholeFile(path.wstring(), root, &bytes).text, kLinkRefused) << path;
  }
  FileResult made = MakeFolderPath(files_, (tree() / "rec" / "DEVICE" / "new").wstring(), root);
  EXPECT_EQ(made.status, FileStatus::kIoError);
  EXPECT_EQ(made.text, kLinkRefused);
  EXPECT_EQ(Outside(), "victim=mine;");

  // The root itself is the operator's to choose, link or not; a tree without links works.
  Plant(tree(), folder_.path() / "chosen");
  if (IsSkipped()) return;
  const std::wstring chosen = (folder_.path() / "chosen").wstring();
  ASSERT_TRUE(
      MakeFolderPath(files_, (folder_.path() / "chosen" / "rec" / "DEV2" / "new").wstring(), chosen)
          .ok());
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(
      files_
          .OpenForAppend((folder_.path() / "chosen" / "rec" / "DEV2" / "new" / "d.txt").wstring(),
                         chosen, &file)
          .ok());
  EXPECT_TRUE(file->Write("line\r\n").ok());
  file.reset();
  EXPECT_EQ(ReadFileBytes(tree() / "rec" / "DEV2" / "new" / "d.txt"), "line\r\n");
}

// A day file with a second name outside the tree is the file outside: below a root it is
// neither appended to nor read, whichever name is used; with one name left it is ours again.
TEST_F(PlantedLinkTest, AFileWithMoreThanOneLinkIsNotOpenedBelowTheRoot) {
  const std::wstring root = tree().wstring();
  const auto day_file = tree() / "rec" / "CDR_2017_11_01.txt";
  WriteFileBytes(outside() / "victim", "mine");
  std::error_code error;
  std::filesystem::create_hard_link(outside() / "victim", day_file, error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  std::unique_ptr<WritableFile> file;
  FileResult opened = files_.OpenForAppend(day_file.wstring(), root, &file);
  EXPECT_EQ(opened.status, FileStatus::kIoError);
  EXPECT_EQ(opened.text, kHardLinkRefused);
  EXPECT_EQ(file, nullptr);
  std::string bytes = "left over";
  EXPECT_EQ(files_.ReadWholeFile(day_file.wstring(), root, &bytes).text, kHardLinkRefused);
  EXPECT_EQ(bytes, "");
  int64_t start = 7;
  EXPECT_EQ(files_.ReadFileTail(day_file.wstring(), root, 2, &bytes, &start).text,
            kHardLinkRefused);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(Outside(), "victim=mine;");

  // Outside a tree of ours (no root) a file is opened whatever its links.
  ASSERT_TRUE(files_.ReadWholeFile(day_file.wstring(), {}, &bytes).ok());
  EXPECT_EQ(bytes, "mine");
  // A folder's links are its subfolders: a folder with some is no hard link.
  ASSERT_TRUE(MakeFolderPath(files_, (tree() / "rec" / "DEV" / "new").wstring(), root).ok());
  // The name outside gone, the day file is an ordinary file of the tree.
  std::filesystem::remove(outside() / "victim");
  ASSERT_TRUE(files_.OpenForAppend(day_file.wstring(), root, &file).ok());
  EXPECT_TRUE(file->Write("line\r\n").ok());
  file.reset();
  EXPECT_EQ(ReadFileBytes(day_file), "mineline\r\n");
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
  FileResult replaced = ReplaceFile(files_, workbook.wstring(), "new", root);
  ASSERT_TRUE(replaced.ok()) << replaced.text;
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
  EXPECT_EQ(ReplaceFile(files_, workbook.wstring(), "new", root).text, kLinkRefused);
  Plant(outside(), tree() / "rec" / "xls");
  if (IsSkipped()) return;
  EXPECT_FALSE(
      ReplaceFile(files_, (tree() / "rec" / "xls" / "victim").wstring(), "new", root).ok());
  EXPECT_EQ(Outside(), "victim=mine;");
}

}  // namespace
}  // namespace platform
