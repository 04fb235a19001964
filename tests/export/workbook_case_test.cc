#include "server/export/workbook_case.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/text.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/compound_file.h"
#include "tests/export/workbook_test_support.h"
#include "tests/support/allocation_limit.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::WorkbookText;
using testing::WriteFileBytes;

constexpr char kHeader[] = "帐号|类型|主叫|被叫|时间|时长|线路\n";

std::wstring Record(const std::wstring& time, const std::wstring& rest = L"") {
  return L"RECORD:ID=5&TIME=" + time +
         L"&DURATION=3725&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&ROUTE=IP" + rest;
}

class WorkbookCaseTest : public ::testing::Test {
 protected:
  WorkbookCaseTest() { store_.set_workbook_sink(&sink_); }

  fs::path Workbook(const std::string& name, const std::string& folder = "xls") const {
    return folder_.path() / "rec" / folder / name;
  }
  std::string Log() const { return ReadFileBytes(folder_.path() / "log" / "20171101.log"); }
  std::string LogLine(const std::string& text) const {
    return "2017-11-01   08:05:09   " + text + "\r\n";
  }
  std::wstring File(const std::wstring& record) { return store_.StoreText(L"%s", {record}); }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  testing::FaultFileSystem files_;
  RecordStore store_{settings_, folder_.wide(), clock_, files_};
  WorkbookCase sink_;
};

// The example: TIME=11-01 08:05:09, DURATION=3725 in 2017 gives workbook 201711.xls, sheet
// 01, and the row 8001, OU, 8001, 075512345678, 08:05:09, 01:02:05, IP.
TEST_F(WorkbookCaseTest, RecordWithoutMacBecomesARowOfTheMonthsWorkbook) {
  // Kept in the workbook: its ID goes back for the gateway's acknowledgement.
  EXPECT_EQ(File(Record(L"11-01 08:05:09")), L"5");
  EXPECT_EQ(WorkbookText(Workbook("201711.xls")),
            std::string("== 01\n") + kHeader + "8001|OU|8001|075512345678|08:05:09|01:02:05|IP\n");
  EXPECT_EQ(Log(), "<missing>");
  EXPECT_FALSE(fs::exists(folder_.path() / "rec" / "02-00-00-01-02-03"));
}

TEST_F(WorkbookCaseTest, RowsSheetsAndMonths) {
  File(Record(L"11-01 08:05:09"));
  File(L"RECORD:ID=6&TIME=11-01 09:00:00&DURATION=59&ACCOUNT=80'01&TYPE=IN&CPN=7&CDPN=8&ROUTE=XO");
  File(Record(L"11-02 00:00:01"));
  File(Record(L"10-31 23:59:59"));
  // A record of December that arrives in January goes into the new year's December.
  clock_.Set(testing::LocalTime(2018, 1, 2, 0, 0, 0));
  File(Record(L"12-31 23:59:58"));
  const std::string row = "8001|OU|8001|075512345678|";
  EXPECT_EQ(WorkbookText(Workbook("201711.xls")), std::string("== 01\n") + kHeader + row +
                                                      "08:05:09|01:02:05|IP\n" +
                                                      "80'01|IN|7|8|09:00:00|00:00:59|XO\n== 02\n" +
                                                      kHeader + row + "00:00:01|01:02:05|IP\n");
  EXPECT_EQ(WorkbookText(Workbook("201710.xls")),
            std::string("== 31\n") + kHeader + row + "23:59:59|01:02:05|IP\n");
  EXPECT_EQ(WorkbookText(Workbook("201812.xls")),
            std::string("== 31\n") + kHeader + row + "23:59:58|01:02:05|IP\n");
}

TEST_F(WorkbookCaseTest, DurationText) {
  struct Case {
    std::wstring duration;
    std::wstring text;
  };
  const Case cases[] = {
      {L"0", L"00:00:00"},       {L"59", L"00:00:59"}, {L"3725", L"01:02:05"},
      {L"360000", L"100:00:00"}, {L"?", L"00:00:00"},  {L" 65s", L"00:01:05"},
      {L"", L"00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.duration), c.text) << c.duration;
}

// Only digits reach the file and sheet names; the rest of TIME is only ever cell text.
TEST_F(WorkbookCaseTest, NamesTakeDigitsOnlyAndTheCallersFolder) {
  const std::wstring folder = L"north";
  store_.StoreText(&folder, L"%s", {Record(L"1/-.. ab:cd:ef")});
  EXPECT_EQ(WorkbookText(Workbook("201710.xls", "north")),
            std::string("== 00\n") + kHeader + "8001|OU|8001|075512345678|ab:cd:ef|01:02:05|IP\n");
  EXPECT_EQ(fs::directory_iterator(folder_.path() / "rec")->path().filename(), "north");
}

// Control characters from the network (the CR at the end is the one a line of the
// encrypted channel keeps from its CR LF): each is one blank in its cell, as in the day
// files, and "\xHH" in the event log, where a record that stays there takes one line.
TEST_F(WorkbookCaseTest, ControlCharactersAreBlanksInTheRowAndEscapesInTheLog) {
  File(
      L"RECORD:ID=5&TIME=11-01 08:05:09&DURATION=3725&ACCOUNT=80\t01&TYPE=O\x1bU&CPN=8\x7f"
      L"001&CDPN=0755\r\n123&ROUTE=IP\r");
  EXPECT_EQ(WorkbookText(Workbook("201711.xls")),
            std::string("== 01\n") + kHeader + "80 01|O U|8 001|0755  123|08:05:09|01:02:05|IP \n");
  EXPECT_EQ(Log(), "<missing>");
  File(L"RECORD:ID=7&TIME=11-01\r\n08:05&DURATION=1\r");
  EXPECT_EQ(Log(), LogLine("record without MAC not filed: TIME shorter than 14 characters "
                           "[RECORD:ID=7&TIME=11-01\\x0D\\x0A08:05&DURATION=1\\x0D]"));
}

// Whatever keeps a record out of its workbook, its text stays in the event log.
TEST_F(WorkbookCaseTest, RecordsThatCannotGoIntoTheWorkbookStayInTheLog) {
  const std::wstring short_time = L"RECORD:ID=7&TIME=11-01 08:05&DURATION=1";
  File(short_time);
  EXPECT_EQ(Log(), LogLine("record without MAC not filed: TIME shorter than 14 characters [" +
                           testing::Utf8(short_time) + "]"));
  EXPECT_FALSE(fs::exists(Workbook("201711.xls")));

  // A workbook we cannot read: the ERROR line exactly, then the record; the file stays.
  fs::create_directories(Workbook("201711.xls").parent_path());
  WriteFileBytes(Workbook("201711.xls"), "not a workbook");
  fs::remove(folder_.path() / "log" / "20171101.log");
  const std::wstring record = Record(L"11-01 08:05:09");
  File(record);
  const std::string path = Workbook("201711.xls").string();
  EXPECT_EQ(Log(),
            LogLine("ERROR   XLS-00005: not a legacy workbook (no compound file)") +
                LogLine("record not written to " + path + " [" + testing::Utf8(record) + "]"));
  EXPECT_EQ(ReadFileBytes(Workbook("201711.xls")), "not a workbook");
}

// A new version of the workbook that cannot be put in place leaves the old one and keeps
// the record in the event log with the reason; when the log cannot take it either, the
// record is not kept, so that it is not acknowledged.
TEST_F(WorkbookCaseTest, WorkbookThatCannotBeReplacedLeavesTheRecordInTheLog) {
  using Call = testing::FaultFileSystem::Call;
  File(Record(L"11-01 07:00:00"));
  const std::string before = ReadFileBytes(Workbook("201711.xls"));
  const std::wstring path = Workbook("201711.xls").wstring();
  // Neither in place nor as a new version beside it.
  files_.Fail({Call::kRename, 1, true, path, platform::FileStatus::kIoError, "Access is denied"});
  files_.Fail({Call::kWrite, 1, true, path, platform::FileStatus::kIoError, "Access is denied"});
  const std::wstring record = Record(L"11-01 08:05:09");
  EXPECT_TRUE(store_.Store(record).kept);
  EXPECT_EQ(Log(), LogLine("record not written to " + testing::Utf8(path) +
                           ": workbook cannot be written: Access is denied " + testing::Utf8(path) +
                           " [" + testing::Utf8(record) + "]"));
  EXPECT_EQ(ReadFileBytes(Workbook("201711.xls")), before);

  files_.Fail({Call::kWrite, 1, true, (folder_.path() / "log").wstring(),
               platform::FileStatus::kIoError, "No space left on device"});
  EXPECT_FALSE(store_.Store(Record(L"11-01 09:00:00")).kept);
  EXPECT_EQ(ReadFileBytes(Workbook("201711.xls")), before);
}

// A workbook whose sheet "01" is full (its last row is 65535: row 0's cells moved there),
// with or without a sheet "02" behind it.
std::string FullSheetWorkbook(bool later_sheet) {
  const std::vector<std::u16string> columns = {u"帐号", u"类型", u"主叫", u"被叫",
                                               u"时间", u"时长", u"线路"};
  xls::Biff8Workbook workbook;
  EXPECT_FALSE(workbook.AddSheet(u"01", columns).failed());
  std::string stream = workbook.Serialize();
  const std::string header_row("\xFD\x00\x0A\x00\x00\x00", 6);
  for (size_t at = stream.find(header_row); at != std::string::npos;
       at = stream.find(header_row, at)) {
    stream[at + 4] = stream[at + 5] = '\xFF';
  }
  xls::Biff8Workbook full;
  EXPECT_FALSE(xls::Biff8Workbook::Parse(stream, &full).failed());
  if (later_sheet) {
    EXPECT_FALSE(full.AddSheet(u"02", columns).failed());
  }
  return xls::WriteCompoundFile(u"Workbook", full.Serialize());
}

// A day with more than 65,536 rows continues in a second sheet of that day, "01 2", said
// once in the event log; the records after it go there too. The same whether the full sheet
// is the last one (changed in place) or not (the workbook written whole).
TEST_F(WorkbookCaseTest, FullSheetContinuesInTheDaysNextSheet) {
  for (bool later_sheet : {false, true}) {
    SCOPED_TRACE(later_sheet ? "sheet 02 behind it" : "the last sheet");
    fs::remove_all(folder_.path() / "rec");
    fs::remove_all(folder_.path() / "log");
    fs::create_directories(Workbook("201711.xls").parent_path());
    WriteFileBytes(Workbook("201711.xls"), FullSheetWorkbook(later_sheet));
    File(Record(L"11-01 08:05:09"));
    File(Record(L"11-01 09:00:00"));
    const std::string path = Workbook("201711.xls").string();
    EXPECT_EQ(Log(), LogLine("sheet 01 of " + path +
                             " is full (65536 rows): the day's records continue in sheet 01 2"));
    const std::string text = WorkbookText(Workbook("201711.xls"));
    const size_t second = text.find("== 01 2\n");
    ASSERT_NE(second, std::string::npos) << text.substr(0, 2000);
    EXPECT_EQ(text.substr(second), std::string("== 01 2\n") + kHeader +
                                       "8001|OU|8001|075512345678|08:05:09|01:02:05|IP\n" +
                                       "8001|OU|8001|075512345678|09:00:00|01:02:05|IP\n");
    EXPECT_EQ(text.find("8001|OU"), second + 8 + std::strlen(kHeader));
  }
}

TEST_F(WorkbookCaseTest, LongValueLeavesTheRecordInTheLog) {
  File(Record(L"11-01 07:00:00"));
  const std::string before = ReadFileBytes(Workbook("201711.xls"));
  fs::remove(folder_.path() / "log" / "20171101.log");
  const std::wstring long_record =
      L"RECORD:ID=8&TIME=11-01 08:05:09&DURATION=1&CDPN=" + std::wstring(40000, L'8');
  File(long_record);
  const std::string path = Workbook("201711.xls").string();
  EXPECT_EQ(Log(), LogLine("record not written to " + path +
                           ": text longer than a cell holds (32767 characters) [" +
                           testing::Utf8(long_record) + "]"));
  EXPECT_EQ(ReadFileBytes(Workbook("201711.xls")), before);
}

// A record with a value longer than a cell record holds (255 characters) goes into the
// shared strings, and the workbook is read and written whole: one too large for the memory
// at hand costs the record its row, which stays in the event log, and nothing more.
TEST_F(WorkbookCaseTest, WorkbookTooLargeForTheMemoryLeavesTheRecordInTheLog) {
  // One long cell makes the workbook larger than anything else that filing a record needs.
  const std::string long_cell(30000, '8');
  File(L"RECORD:ID=8&TIME=11-01 07:00:00&DURATION=1&CDPN=" + std::wstring(30000, L'8'));
  const std::string before = ReadFileBytes(Workbook("201711.xls"));
  ASSERT_GT(before.size(), long_cell.size());
  const std::wstring record =
      L"RECORD:ID=9&TIME=11-01 08:05:09&DURATION=1&CDPN=" + std::wstring(300, L'7');
  {
    testing::AllocationLimit limit(long_cell.size() / 2);
    File(record);
  }
  const std::string path = Workbook("201711.xls").string();
  EXPECT_EQ(Log(), LogLine("record not written to " + path +
                           ": not enough memory for the workbook [" + testing::Utf8(record) + "]"));
  EXPECT_EQ(ReadFileBytes(Workbook("201711.xls")), before);

  File(Record(L"11-01 09:00:00"));
  EXPECT_EQ(WorkbookText(Workbook("201711.xls")),
            std::string("== 01\n") + kHeader + "|||" + long_cell + "|07:00:00|00:00:01\n" +
                "8001|OU|8001|075512345678|09:00:00|01:02:05|IP\n");
}

TEST_F(WorkbookCaseTest, WorkbookOpenInAnotherProgram) {
  if (platform::kPathSeparator == L'\\') {
    GTEST_SKIP() << "Windows tells a held workbook by its sharing and shows a box that waits: "
                    "WindowsDesktopTest";
  }
  File(Record(L"11-01 08:05:09"));
  WriteFileBytes(Workbook(".~lock.201711.xls#"), "a,a,h,t,p;");
  const std::string before = ReadFileBytes(Workbook("201711.xls"));
  const std::wstring record = Record(L"11-01 09:05:09");
  ::testing::internal::CaptureStderr();
  File(record);
  ::testing::internal::GetCapturedStderr();
  const std::string path = Workbook("201711.xls").string();
  EXPECT_EQ(Log(),
            LogLine(testing::Gbk(
                        L"注意: EXCEL文件已被打开，新数据无法写入。 请关闭文件后再点“确定”！  ") +
                    path) +
                LogLine("ERROR   XLS-00003: workbook is open in another program") +
                LogLine("record not written to " + path + " [" + testing::Utf8(record) + "]"));
  EXPECT_EQ(ReadFileBytes(Workbook("201711.xls")), before);
}

}  // namespace
}  // namespace pelmora
