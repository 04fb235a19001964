#include "server/export/workbook_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "platform/text.h"
#include "server/export/connection_string.h"
#include "server/xls/compound_file.h"
#include "tests/export/workbook_test_support.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WorkbookText;
using testing::WriteFileBytes;

const std::vector<std::wstring> kColumns = {L"帐号", L"类型", L"线路"};

TEST(ConnectionStringTest, IsFormedExactlyAndReadBack) {
  EXPECT_EQ(xls::ConnectionString(L"/srv/rec/xls/201711.xls"),
            L"DRIVER={MICROSOFT EXCEL DRIVER (*.XLS)};DSN='''';FIRSTROWHASNAMES=1;"
            L"READONLY=FALSE;CREATE_DB=\"/srv/rec/xls/201711.xls\";DBQ=/srv/rec/xls/201711.xls");
  for (std::wstring path : {L"/srv/rec/xls/201711.xls", L"/srv/a;b=c/201711.xls"}) {
    xls::ConnectionSettings settings;
    ASSERT_TRUE(xls::ParseConnectionString(xls::ConnectionString(path), &settings));
    EXPECT_EQ(settings.driver, xls::kDriverName);
    EXPECT_EQ(settings.path, path);
    EXPECT_EQ(settings.create_path, path);
    EXPECT_TRUE(settings.first_row_has_names);
    EXPECT_FALSE(settings.read_only);
  }
}

class WorkbookWriterTest : public ::testing::Test {
 protected:
  std::wstring Path() const { return (folder_.path() / "201711.xls").wstring(); }
  std::string Text() const { return WorkbookText(folder_.path() / "201711.xls"); }

  // One record's calling order: open, create the sheet, insert, commit, close.
  bool AddRow(const std::wstring& sheet, const std::vector<std::wstring>& values) {
    WorkbookWriter writer(files_);
    if (!writer.Open(Path())) return false;
    writer.CreateSheet(sheet, kColumns);
    bool inserted = writer.InsertRow(sheet, kColumns, values) && writer.Commit();
    writer.Close();
    return inserted;
  }

  testing::TempFolder folder_;
  testing::FaultFileSystem files_;
};

TEST_F(WorkbookWriterTest, AppendsRowsAndSheets) {
  ASSERT_TRUE(AddRow(L"01", {L"8001", L"OU", L"IP"}));
  EXPECT_EQ(Text(), "== 01\n帐号|类型|线路\n8001|OU|IP\n");
  // Values are only ever cell text, whatever they hold.
  ASSERT_TRUE(AddRow(L"01", {L"80'01", L"'); DROP TABLE \"01\"; --", L"IP"}));
  ASSERT_TRUE(AddRow(L"02", {L"8002", L"IN", L"XO"}));
  EXPECT_EQ(Text(),
            "== 01\n帐号|类型|线路\n8001|OU|IP\n80'01|'); DROP TABLE \"01\"; --|IP\n"
            "== 02\n帐号|类型|线路\n8002|IN|XO\n");
  EXPECT_FALSE(fs::exists(Path() + L".new"));
}

TEST_F(WorkbookWriterTest, TypedOperations) {
  WorkbookWriter writer(files_);
  // Not open: false, and the error text is left as it was.
  EXPECT_FALSE(writer.InsertRow(L"01", kColumns, {L"a", L"b", L"c"}));
  EXPECT_EQ(writer.GetError(), L"");
  ASSERT_TRUE(writer.Open(Path()));
  EXPECT_TRUE(writer.CreateSheet(L"01", kColumns));
  EXPECT_FALSE(writer.CreateSheet(L"01", kColumns));
  EXPECT_EQ(writer.GetError(), L"sheet exists already");
  EXPECT_FALSE(writer.InsertRow(L"01", {L"帐号", L"名字"}, {L"a", L"b"}));
  EXPECT_EQ(writer.GetError(), L"no such column");
  EXPECT_FALSE(writer.InsertRow(L"02", kColumns, {L"a", L"b", L"c"}));
  EXPECT_EQ(writer.GetError(), L"no such sheet");
  // Values go to the columns their names say, in any order.
  EXPECT_TRUE(writer.InsertRow(L"01", {L"线路", L"帐号"}, {L"IP", L"8001"}));
  EXPECT_TRUE(writer.Commit());
  writer.Close();
  EXPECT_EQ(Text(), "== 01\n帐号|类型|线路\n8001||IP\n");
  // Without a Commit nothing reaches the file.
  ASSERT_TRUE(writer.Open(Path()));
  EXPECT_TRUE(writer.InsertRow(L"01", kColumns, {L"x", L"y", L"z"}));
  writer.Close();
  EXPECT_EQ(Text(), "== 01\n帐号|类型|线路\n8001||IP\n");
}

TEST_F(WorkbookWriterTest, ConnectionStringDecidesWhatOpens) {
  WorkbookWriter writer(files_);
  const std::wstring path = Path();
  // Without CREATE_DB a missing workbook is an error, with the path on a second line
  // that the XLS text leaves out.
  EXPECT_FALSE(
      writer.Connect(L"DRIVER={MICROSOFT EXCEL DRIVER (*.XLS)};FIRSTROWHASNAMES=1;"
                     L"READONLY=FALSE;DBQ=" +
                     path));
  EXPECT_EQ(writer.GetError(), L"XLS-00002: workbook not found");
  EXPECT_FALSE(writer.Connect(L"DRIVER={Other};DBQ=" + path));
  EXPECT_EQ(writer.GetError(),
            L"XLS-00001: connection string not understood: unknown driver Other");
  EXPECT_FALSE(writer.Connect(L"FIRSTROWHASNAMES=1"));
  EXPECT_EQ(writer.GetError(), L"XLS-00001: connection string not understood");
  ASSERT_TRUE(
      writer.Connect(L"DRIVER={MICROSOFT EXCEL DRIVER (*.XLS)};FIRSTROWHASNAMES=1;"
                     L"CREATE_DB=\"" +
                     path + L"\";DBQ=" + path));
  // READONLY is not given: the driver's default is read-only.
  EXPECT_FALSE(writer.CreateSheet(L"01", kColumns));
  EXPECT_EQ(writer.GetError(), L"workbook is open read-only");
  EXPECT_TRUE(writer.Commit());
  EXPECT_FALSE(fs::exists(path));
}

// A file we cannot read is never replaced: Open fails with the XLS text and the bytes stay.
TEST_F(WorkbookWriterTest, UnreadableWorkbookIsLeftAlone) {
  std::string biff5_stream("\x09\x08\x08\x00\x00\x05\x05\x00\x00\x00\x00\x00", 12);
  struct Case {
    std::string bytes;
    std::wstring error;
  };
  const Case cases[] = {
      {"", L"XLS-00005: not a legacy workbook (no compound file)"},
      {"PK\x03\x04 a workbook of a newer kind",
       L"XLS-00005: not a legacy workbook (no compound file)"},
      {xls::WriteCompoundFile(u"Workbook", "").substr(0, 2000),
       L"XLS-00006: workbook container is damaged"},
      {xls::WriteCompoundFile(u"Contents", "x"), L"XLS-00007: no Workbook stream in the file"},
      {xls::WriteCompoundFile(u"Book", biff5_stream),
       L"XLS-00008: workbook is of a format older than BIFF8"},
      {xls::WriteCompoundFile(u"Workbook", std::string("\x09\x08\x10\x00\x00\x06\x05\x00", 8)),
       L"XLS-00010: workbook holds records this writer cannot keep"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(Path(), c.bytes);
    WorkbookWriter writer(files_);
    EXPECT_FALSE(writer.Open(Path()));
    EXPECT_EQ(writer.GetError(), c.error);
    EXPECT_FALSE(writer.CreateSheet(L"01", kColumns));
    EXPECT_FALSE(writer.Commit());
    EXPECT_EQ(ReadFileBytes(Path()), c.bytes);
  }
  fs::remove(Path());
  fs::create_directory(Path());
  WorkbookWriter writer(files_);
  EXPECT_FALSE(writer.Open(Path()));
  // The reason is the system's ("Is a directory" on Linux), as the platform layer words it.
  std::string bytes;
  const std::string reason = platform::SystemFileSystem().ReadWholeFile(Path(), {}, &bytes).text;
  EXPECT_EQ(writer.GetError(),
            L"XLS-00004: workbook cannot be read: " + platform::AnsiToWide(reason));
}

// A row costs about the same whatever the workbook's size: at 60,000 rows in the month (a
// workbook of some 9 MB, past the FAT sectors that the header addresses) one more row
// writes at most 64 KB, the rows read back whole, and the next one goes on below it.
TEST_F(WorkbookWriterTest, RowInALargeWorkbookWritesLittle) {
  const std::vector<std::wstring> columns = {L"帐号", L"类型", L"主叫", L"被叫",
                                             L"时间", L"时长", L"线路"};
  WriteFileBytes(Path(),
                 testing::WorkbookWithRows(
                     {u"帐号", u"类型", u"主叫", u"被叫", u"时间", u"时长", u"线路"}, 60000));
  ASSERT_GT(fs::file_size(Path()), 6'800'000u);
  for (const wchar_t* account : {L"9001", L"9002"}) {
    const int64_t before = files_.bytes_written();
    WorkbookWriter writer(files_);
    ASSERT_TRUE(writer.Open(Path()));
    writer.CreateSheet(L"01", columns);
    ASSERT_TRUE(writer.InsertRow(
        L"01", columns,
        {account, L"OU", L"8001", L"075512345678", L"08:05:09", L"00:00:01", L"IP"}));
    ASSERT_TRUE(writer.Commit()) << testing::Utf8(writer.GetError());
    writer.Close();
    EXPECT_LE(files_.bytes_written() - before, 64 * 1024) << testing::Utf8(account);
  }
  const std::string text = Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 1 + 60000 + 2);
  const std::string added =
      "8000|OU|8000|075517140000|08:00:00|00:01:00|IP\n"
      "9001|OU|8001|075512345678|08:05:09|00:00:01|IP\n"
      "9002|OU|8001|075512345678|08:05:09|00:00:01|IP\n";
  EXPECT_EQ(text.substr(text.size() - added.size()), added);
}

// A row that cannot be added in place (here: a text longer than a cell record holds) makes a
// new version, written beside the workbook, which replaces it in one step: when that fails
// the old workbook is whole and unchanged.
TEST_F(WorkbookWriterTest, FailedReplacementLeavesTheOldWorkbook) {
  ASSERT_TRUE(AddRow(L"01", {L"8001", L"OU", L"IP"}));
  const std::string before = ReadFileBytes(Path());
  // The new version cannot be made beside it: every name it could take is taken.
  for (int n = 0; n < platform::kFreshNames; ++n) {
    fs::create_directory(Path() + L".new" + (n > 0 ? std::to_wstring(n) : L""));
  }
  WorkbookWriter writer(files_);
  ASSERT_TRUE(writer.Open(Path()));
  EXPECT_TRUE(writer.InsertRow(L"01", kColumns, {std::wstring(300, L'8'), L"IN", L"XO"}));
  EXPECT_FALSE(writer.Commit());
  // The reason is the system's ("File exists" on Linux).
  std::unique_ptr<platform::WritableFile> probe;
  const std::string reason =
      platform::SystemFileSystem().CreateNewFile(Path() + L".new", {}, {}, &probe).text;
  EXPECT_EQ(writer.GetError(),
            L"workbook cannot be written: " + platform::AnsiToWide(reason) + L"\n" + Path());
  EXPECT_EQ(ReadFileBytes(Path()), before);
}

// Whichever step of putting the new version in place fails (the file refused for update,
// so that it cannot be changed in place either), the old workbook stays whole and
// unchanged, nothing is left beside it, and the error says why in the system's words. A
// workbook that cannot be read is not opened at all.
TEST_F(WorkbookWriterTest, FailedStepLeavesTheOldWorkbook) {
  using Call = testing::FaultFileSystem::Call;
  ASSERT_TRUE(AddRow(L"01", {L"8001", L"OU", L"IP"}));
  const std::string before = ReadFileBytes(Path());
  struct Case {
    Call call;
    const char* reason;
  };
  const Case cases[] = {
      {Call::kOpen, "Permission denied"},
      {Call::kWrite, "No space left on device"},
      {Call::kRename, "Access is denied"},
  };
  for (const Case& c : cases) {
    files_.Heal();
    // The first open is the one for changing it in place; the next makes the new version.
    files_.Fail({Call::kOpen, 1, false, Path(), platform::FileStatus::kIoError, "refused"});
    files_.Fail({c.call, c.call == Call::kOpen ? 2 : 1, false, Path(),
                 platform::FileStatus::kIoError, c.reason});
    WorkbookWriter writer(files_);
    ASSERT_TRUE(writer.Open(Path())) << c.reason;
    EXPECT_TRUE(writer.InsertRow(L"01", kColumns, {L"8002", L"IN", L"XO"}));
    EXPECT_FALSE(writer.Commit());
    EXPECT_EQ(writer.GetError(), L"workbook cannot be written: " +
                                     std::wstring(c.reason, c.reason + std::strlen(c.reason)) +
                                     L"\n" + Path());
    EXPECT_EQ(ReadFileBytes(Path()), before) << c.reason;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1)
        << c.reason;
  }
  files_.Heal();
  files_.Fail({Call::kRead, 1, false, Path(), platform::FileStatus::kIoError, "Permission denied"});
  WorkbookWriter writer(files_);
  EXPECT_FALSE(writer.Open(Path()));
  EXPECT_EQ(writer.GetError(), L"XLS-00004: workbook cannot be read: Permission denied");
  EXPECT_EQ(ReadFileBytes(Path()), before);
}

// LibreOffice's lock file beside the workbook: the warning (here a line on stderr and a
// call of the receiver, without waiting), then Open fails and the workbook is not touched.
TEST_F(WorkbookWriterTest, WorkbookOpenInAnotherProgram) {
  if (platform::kPathSeparator == L'\\') {
    GTEST_SKIP() << "Windows tells a held workbook by its sharing and shows a box that waits: "
                    "WindowsDesktopTest";
  }
  ASSERT_TRUE(AddRow(L"01", {L"8001", L"OU", L"IP"}));
  const std::string before = ReadFileBytes(Path());
  WriteFileBytes(folder_.path() / ".~lock.201711.xls#",
                 "someone,someone,host,01.11.2017 08:05,/home;");
  std::vector<std::wstring> warnings;
  WorkbookWriter writer(files_, [&warnings](std::wstring_view caption, std::wstring_view text) {
    warnings.push_back(std::wstring(caption) + L"|" + std::wstring(text));
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writer.Open(Path()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(writer.GetError(), L"XLS-00003: workbook is open in another program");
  const std::wstring warning = std::wstring(kWorkbookInUseWarning) + Path();
  EXPECT_EQ(warnings, (std::vector<std::wstring>{L"注意|" + warning}));
  EXPECT_NE(err.find(testing::Utf8(Path())), std::string::npos);
  EXPECT_EQ(ReadFileBytes(Path()), before);
  // The lock file of another workbook is no sign for this one.
  fs::rename(folder_.path() / ".~lock.201711.xls#", folder_.path() / ".~lock.201712.xls#");
  EXPECT_TRUE(AddRow(L"01", {L"8002", L"IN", L"XO"}));
}

}  // namespace
}  // namespace pelmora
