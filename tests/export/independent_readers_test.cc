// Our workbooks as other programs read them: Debian's python3-xlrd and gnumeric's
// ssconvert, and workbooks that those programs wrote, as our writer reads and extends them.
#include "tests/export/independent_readers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "server/export/workbook_case.h"
#include "server/export/workbook_writer.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/compound_file.h"
#include "tests/export/workbook_test_support.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::GnumericText;
using testing::LibreOfficeText;
using testing::RunCommand;
using testing::WorkbookText;
using testing::XlrdText;

const std::vector<std::wstring> kColumns = {L"帐号", L"类型", L"主叫", L"被叫",
                                            L"时间", L"时长", L"线路"};

// For texts too long for gtest's own comparison to show (or to compute in good time): the
// first line where they part.
::testing::AssertionResult SameText(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  size_t line = 1, at = 0;
  for (; at < std::min(a.size(), b.size()) && a[at] == b[at]; ++at) line += a[at] == '\n';
  const size_t start = a.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return ::testing::AssertionFailure()
         << "they differ in line " << line << ":\n  " << a.substr(from, a.find('\n', from) - from)
         << "\n  " << b.substr(from, b.find('\n', from) - from);
}

class IndependentReadersTest : public ::testing::Test {
 protected:
  fs::path Path(const std::string& name) const { return folder_.path() / name; }

  void AddRow(const fs::path& path, const std::wstring& sheet,
              const std::vector<std::wstring>& values) {
    WorkbookWriter writer(platform::DefaultFileSystem());
    ASSERT_TRUE(writer.Open(path.wstring())) << testing::Utf8(writer.GetError());
    writer.CreateSheet(sheet, kColumns);
    ASSERT_TRUE(writer.InsertRow(sheet, kColumns, values)) << testing::Utf8(writer.GetError());
    ASSERT_TRUE(writer.Commit()) << testing::Utf8(writer.GetError());
  }

  testing::TempFolder folder_;
};

// Sheets, the header, Chinese text, the quote of 80'01 and a value long enough to run on
// into CONTINUE records, as written through the storage path.
TEST_F(IndependentReadersTest, ReadOurWorkbooks) {
  testing::FakeClock clock(testing::LocalTime(2017, 11, 1, 8, 5, 9));
  ServerSettings settings;
  RecordStore store(settings, folder_.wide(), clock, platform::DefaultFileSystem());
  WorkbookCase sink;
  store.set_workbook_sink(&sink);
  const std::wstring long_value(6000, L'话');
  for (const std::wstring& record : std::vector<std::wstring>{
           L"RECORD:ID=1&TIME=11-01 08:05:09&DURATION=3725&ACCOUNT=8001&TYPE=OU&CPN=8001&"
           L"CDPN=075512345678&ROUTE=IP",
           L"RECORD:ID=2&TIME=11-01 09:00:00&DURATION=360000&ACCOUNT=80'01&TYPE=呼入&CPN=" +
               long_value + L"&CDPN=1&ROUTE=IP中继",
           L"RECORD:ID=3&TIME=11-02 10:00:00&DURATION=0&ACCOUNT=8001&TYPE=OU&CPN=8001&"
           L"CDPN=110&ROUTE=XO"}) {
    store.StoreText(L"%s", {record});
  }
  const fs::path path = folder_.path() / "rec" / "xls" / "201711.xls";
  const std::string header = "帐号|类型|主叫|被叫|时间|时长|线路\n";
  const std::string expected = "== 01\n" + header +
                               "8001|OU|8001|075512345678|08:05:09|01:02:05|IP\n"
                               "80'01|呼入|" +
                               testing::Utf8(long_value) +
                               "|1|09:00:00|100:00:00|IP中继\n"
                               "== 02\n" +
                               header + "8001|OU|8001|110|10:00:00|00:00:00|XO\n";
  EXPECT_EQ(WorkbookText(path), expected);
  EXPECT_EQ(XlrdText(path), expected);
  std::string csv = expected;
  std::replace(csv.begin(), csv.end(), '|', ',');
  EXPECT_EQ(GnumericText(path), csv);
  EXPECT_EQ(LibreOfficeText(path), csv);
}

// A month's workbook that grew in place, a commit per record as the server files them: its
// day "01" full (65,536 rows), the day's next records in its second sheet "01 2", then the
// next day's sheet. xlrd, gnumeric and LibreOffice read the same rows as our codec.
TEST_F(IndependentReadersTest, ReadWorkbookAppendedInPlace) {
  const fs::path path = folder_.path() / "rec" / "xls" / "201711.xls";
  fs::create_directories(path.parent_path());
  testing::WriteFileBytes(
      path, testing::WorkbookWithRows(
                {u"帐号", u"类型", u"主叫", u"被叫", u"时间", u"时长", u"线路"}, 65535));
  const auto file_id = [&path] {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
  };
  const ino_t before = file_id();
  testing::FakeClock clock(testing::LocalTime(2017, 11, 1, 8, 5, 9));
  ServerSettings settings;
  RecordStore store(settings, folder_.wide(), clock, platform::DefaultFileSystem());
  WorkbookCase sink;
  store.set_workbook_sink(&sink);
  for (const wchar_t* record :
       {L"RECORD:ID=1&TIME=11-01 23:00:00&DURATION=5&ACCOUNT=8001&TYPE=OU&CPN=8001&"
        L"CDPN=075512345678&ROUTE=IP",
        L"RECORD:ID=2&TIME=11-01 23:30:00&DURATION=3725&ACCOUNT=80'01&TYPE=呼入&CPN=7&"
        L"CDPN=8&ROUTE=IP中继",
        L"RECORD:ID=3&TIME=11-02 00:00:01&DURATION=0&ACCOUNT=8003&TYPE=OU&CPN=8003&"
        L"CDPN=110&ROUTE=XO"}) {
    store.StoreText(L"%s", {record});
  }
  // Changed in place: the file is the one it was, not a new version put in its place.
  EXPECT_EQ(file_id(), before);
  const std::string header = "帐号|类型|主叫|被叫|时间|时长|线路\n";
  const std::string added = "== 01 2\n" + header +
                            "8001|OU|8001|075512345678|23:00:00|00:00:05|IP\n"
                            "80'01|呼入|7|8|23:30:00|01:02:05|IP中继\n"
                            "== 02\n" +
                            header + "8003|OU|8003|110|00:00:01|00:00:00|XO\n";
  const std::string ours = WorkbookText(path);
  ASSERT_EQ(std::count(ours.begin(), ours.end(), '\n'), 1 + 65536 + 7);
  EXPECT_EQ(ours.substr(ours.size() - added.size()), added);
  EXPECT_TRUE(SameText(XlrdText(path), ours));
  std::string csv = ours;
  std::replace(csv.begin(), csv.end(), '|', ',');
  EXPECT_TRUE(SameText(GnumericText(path), csv));
  EXPECT_TRUE(SameText(LibreOfficeText(path), csv));
}

// A crash at any point of a commit leaves the old workbook or the new one, whole, as xlrd
// and gnumeric read it: the machine is stopped after each write in turn (every write from
// the Nth on fails, so the file holds what reached it before), for a row, a new day's
// sheet, and forty rows in one commit that make the stream grow. The workbook then takes
// the same change again as if nothing had happened.
TEST_F(IndependentReadersTest, CrashAtAnyWriteLeavesTheOldOrTheNewWorkbook) {
  using Call = testing::FaultFileSystem::Call;
  const fs::path path = Path("201711.xls");
  const std::string base = testing::WorkbookWithRows(
      {u"帐号", u"类型", u"主叫", u"被叫", u"时间", u"时长", u"线路"}, 30);
  struct Change {
    const char* what;
    std::wstring sheet;
    int rows;
  };
  const Change changes[] = {{"a row", L"01", 1}, {"a new sheet", L"02", 1}, {"40 rows", L"01", 40}};
  auto apply = [&](platform::FileSystem& files, const Change& change) {
    WorkbookWriter writer(files);
    if (!writer.Open(path.wstring())) return false;
    writer.CreateSheet(change.sheet, kColumns);
    for (int n = 0; n < change.rows; ++n) {
      writer.InsertRow(change.sheet, kColumns,
                       {std::to_wstring(9000 + n), L"OU", L"8001", L"075512345678", L"08:05:09",
                        L"00:00:01", L"IP"});
    }
    return writer.Commit();
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    testing::WriteFileBytes(path, base);
    const std::string old_text = XlrdText(path);
    const std::string old_csv = GnumericText(path);
    ASSERT_TRUE(apply(platform::DefaultFileSystem(), change));
    const std::string new_text = XlrdText(path);
    const std::string new_csv = GnumericText(path);
    ASSERT_NE(old_text, new_text);
    bool committed = false;
    int crashes = 0;
    for (int nth = 1; !committed && nth < 50; ++nth) {
      SCOPED_TRACE("stopped at write " + std::to_string(nth));
      testing::WriteFileBytes(path, base);
      testing::FaultFileSystem files;
      files.Fail({Call::kWrite, nth, true, path.wstring(), platform::FileStatus::kIoError,
                  "the machine stopped"});
      committed = apply(files, change);
      const std::string text = XlrdText(path);
      EXPECT_EQ(text, committed ? new_text : old_text);
      EXPECT_EQ(WorkbookText(path), text);
      const std::string csv = GnumericText(path);
      EXPECT_EQ(csv, committed ? new_csv : old_csv);
      if (committed) break;
      ++crashes;
      ASSERT_TRUE(apply(platform::DefaultFileSystem(), change));
      EXPECT_EQ(XlrdText(path), new_text);
    }
    EXPECT_TRUE(committed);
    // Before anything, and with the new sectors written (in one write where they lie
    // together) but not the header.
    EXPECT_GE(crashes, 2);
  }
}

// Past the 6.8 MB that the header's FAT slots address: the container needs DIFAT sectors.
TEST_F(IndependentReadersTest, ReadWorkbookPastTheHeadersFatSlots) {
  xls::Biff8Workbook workbook;
  ASSERT_FALSE(workbook.AddSheet(u"01", {u"a", u"b"}).failed());
  std::u16string text(3500, u'x');
  for (int row = 0; row < 1100; ++row) {
    text.replace(0, 4,
                 std::u16string{static_cast<char16_t>(u'0' + row / 1000),
                                static_cast<char16_t>(u'0' + row / 100 % 10),
                                static_cast<char16_t>(u'0' + row / 10 % 10),
                                static_cast<char16_t>(u'0' + row % 10)});
    text[3499] = u'a';
    std::u16string other = text;
    other[3499] = u'b';
    ASSERT_FALSE(workbook.AppendRow(0, {{0, text}, {1, other}}).failed());
  }
  const fs::path path = Path("big.xls");
  ASSERT_TRUE(platform::ReplaceFile(platform::DefaultFileSystem(), path.wstring(),
                                    xls::WriteCompoundFile(u"Workbook", workbook.Serialize()))
                  .ok());
  ASSERT_GT(fs::file_size(path), 109u * 128 * 512);
  AddRow(path, L"02", {L"after", L"the", L"boundary"});

  const std::string ours = WorkbookText(path);
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 1 + 1 + 1100 + 1 + 2);
  EXPECT_EQ(XlrdText(path), ours);
  int status = 0;
  const std::string listing = RunCommand("gsf list '" + path.string() + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(listing.find("Workbook"), std::string::npos) << listing;
}

// gnumeric re-saves a small workbook with its Workbook stream in the mini stream and with
// streams of its own beside it; libgsf's own container writer does the same for any small
// stream. Our writer reads both and extends them, and xlrd reads the result.
TEST_F(IndependentReadersTest, ExtendWorkbooksThatOtherProgramsWrote) {
  const fs::path ours = Path("ours.xls");
  AddRow(ours, L"01", {L"8001", L"OU", L"8001", L"075512345678", L"08:05:09", L"01:02:05", L"IP"});
  const std::string first =
      "帐号|类型|主叫|被叫|时间|时长|线路\n8001|OU|8001|075512345678|08:05:09|01:02:05|IP\n";

  int status = 0;
  const fs::path resaved = Path("resaved.xls");
  RunCommand("ssconvert '" + ours.string() + "' '" + resaved.string() + "' 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  // The stream sizes in the listing show that the Workbook stream is under 4096 bytes.
  const std::string listing = RunCommand("gsf list '" + resaved.string() + "'", &status);
  EXPECT_NE(listing.find("SummaryInformation"), std::string::npos) << listing;

  // libgsf's container around our own records, cut behind the last EOF.
  std::string file;
  ASSERT_TRUE(platform::DefaultFileSystem().ReadWholeFile(ours.wstring(), {}, &file).ok());
  std::string copy;
  std::string_view view;
  std::u16string name;
  ASSERT_FALSE(xls::ReadCompoundStream(file, u"Workbook", u"Book", &copy, &view, &name).failed());
  std::string stream(view);
  stream.resize(stream.find_last_not_of('\0') + 1 + 3);  // the EOF record ends in zeros
  const fs::path staged = Path("Workbook");
  testing::WriteFileBytes(staged, stream);
  const fs::path gsf = Path("gsf.xls");
  // gsf names each stream after the file it comes from.
  RunCommand("gsf createole '" + gsf.string() + "' '" + staged.string() + "' >/dev/null", &status);
  ASSERT_EQ(status, 0);
  ASSERT_LT(stream.size(), 4096u);

  for (const fs::path& path : {resaved, gsf}) {
    SCOPED_TRACE(path.filename());
    AddRow(path, L"01", {L"80'01", L"IN", L"1", L"2", L"09:00:00", L"00:00:59", L"XO"});
    AddRow(path, L"02", {L"8003", L"OU", L"3", L"4", L"10:00:00", L"00:00:00", L"IC"});
    const std::string expected = "== 01\n" + first +
                                 "80'01|IN|1|2|09:00:00|00:00:59|XO\n== 02\n"
                                 "帐号|类型|主叫|被叫|时间|时长|线路\n"
                                 "8003|OU|3|4|10:00:00|00:00:00|IC\n";
    EXPECT_EQ(WorkbookText(path), expected);
    EXPECT_EQ(XlrdText(path), expected);
  }
}

}  // namespace
}  // namespace pelmora
