/*
 * Runs a RecordStore against a temporary folder, with a fixed clock and a file system that can be
 * told to fail, and reads back the bytes it leaves. A text whose head is RECORD goes to day files
 * under the records tree, in a folder named after its MAC; other text becomes a stamped line in
 * the event log. 8-bit text enters through StoreTextA, wide text through StoreText or Store. Many
 * tests turn on one rule: a record is reported as kept only if a day file or the log holds it, so
 * failures are set up in one place, then the other, then both.
 */
#include "server/storage/record_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/files.h"
#include "platform/text.h"
#include "server/storage/record_lines.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::Gbk;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

std::string S(size_t blanks) { return std::string(blanks, ' '); }

// The search resumes one byte after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The call starts at 08:05:09 and lasts 65 seconds, which is where the 080614 in the expected
// lines comes from. It carries no TIME-E and no COUNT.
constexpr char kPlainRecord[] =
    "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
    "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03";

// Each test gets a fresh folder, so the log and the records tree do not exist until the store
// makes them. Tests change settings_ after store_ is built and expect the next record to follow
// the change.
class RecordStoreTest : public ::testing::Test {
 protected:
  RecordStoreTest() {
    settings_.AreaCode = L"0755";
    settings_.ExeFolderA = platform::WideToAnsi(folder_.wide());
    // This makes the tele.ini that a later test lists among the files in the folder. It runs in
    // the constructor body because it asks store_, the last member to be built, for the path.
    EnsureSpecialNumberFile(files_, store_.SpecialNumberFile());
  }

  // The file name is the date of the fixed clock. A log that was never written reads as
  // "<missing>", which tests use to show that nothing was logged.
  std::string Log() { return ReadFileBytes(folder_.path() / "log" / "20171101.log"); }
  fs::path Device(const std::string& root = "rec") {
    return folder_.path() / root / "02-00-00-01-02-03";
  }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  testing::FaultFileSystem files_;
  // Declared last because it is built from the members above; they also outlive it, as members are
  // destroyed in reverse order.
  RecordStore store_{settings_, folder_.wide(), clock_, files_};
};

// StoreTextA ends its line itself, while StoreText writes only the line end it is given. After "no
// line end" the next stamp therefore follows on the same line.
TEST_F(RecordStoreTest, EventLogEntries) {
  store_.StoreText(L"Pelmora startup %s\r\n", {L"2.0.0.10"});
  store_.StoreTextA("sendto error!");
  store_.StoreText(L"no line end");
  store_.StoreText(L"中文 %s\r\n", {L"话单"});
  // A logged datagram is a log line even when it holds a record: its head is not RECORD.
  store_.StoreText(L"recvfrom %s:%d [%s]\r\n", {L"1.2.3.4", 5000, L"RECORD:ID=1&MAC=1"});
  // A later time on the same day shows that the stamp is taken anew for each entry while the file
  // stays the same.
  clock_.Set(testing::LocalTime(2017, 11, 1, 23, 59, 59));
  store_.StoreTextA("last");
  EXPECT_EQ(Log(),
            "2017-11-01   08:05:09   Pelmora startup 2.0.0.10\r\n"
            "2017-11-01   08:05:09   sendto error!\r\n"
            "2017-11-01   08:05:09   no line end"
            "2017-11-01   08:05:09   " +
                Gbk(L"中文 话单") +
                "\r\n"
                "2017-11-01   08:05:09   recvfrom 1.2.3.4:5000 [RECORD:ID=1&MAC=1]\r\n"
                "2017-11-01   23:59:59   last\r\n");
  EXPECT_FALSE(fs::exists(folder_.path() / "rec"));
}

TEST_F(RecordStoreTest, LogFolderRemovedWhileRunningIsMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(RecordStore&)> write;
    std::string entry;
  };
  const Case cases[] = {
      {"wide", [](RecordStore& s) { s.StoreText(L"wide\r\n"); }, "wide\r\n"},
      {"8-bit", [](RecordStore& s) { s.StoreTextA("narrow"); }, "narrow\r\n"},
      {"wide, straight", [](RecordStore& s) { s.WriteLogLine(L"straight\r\n"); }, "straight\r\n"},
  };
  // The folder is deleted before each write, so no writer can lean on a folder that an earlier one
  // made.
  for (const Case& c : cases) {
    fs::remove_all(folder_.path() / "log");
    c.write(store_);
    EXPECT_EQ(Log(), "2017-11-01   08:05:09   " + c.entry) << c.name;
  }
}

// An 8-bit record goes to both layouts at once: text and csv under new, text under old. It is
// stored twice to show that lines are appended and the header is not repeated.
TEST_F(RecordStoreTest, PlainRecordGoesToItsThreeDayFiles) {
  store_.StoreTextA(kPlainRecord);
  store_.StoreTextA(kPlainRecord);
  const std::string rid = "00000000000008812-1";
  const std::string word = Gbk(L"市话");
  const std::string tail = "171101080509 171101080614 65" + S(4) + "1" + S(32);
  std::string new_line = rid + " 8001" + S(12) + "8001" + S(21) + "1  075512345678" + S(13) + word +
                         S(15) + "OU   IP   " + tail + "\r\n";
  std::string new_txt = ReadFileBytes(Device() / "new" / "CDR_2017_11_01.txt");
  // An assertion that stops the test: with a file too short, the subtraction below would wrap
  // round and substr would throw.
  ASSERT_EQ(new_txt.substr(0, 30), "#2.0.0.10&02-00-00-01-02-03\r\n ");
  EXPECT_EQ(new_txt.substr(new_txt.size() - 2 * new_line.size()), new_line + new_line);

  std::string old_line = rid + " 8001" + S(21) + "075512345678" + S(13) + word + S(15) +
                         "OU 171101080509 171101080614 65" + S(4) + "IP 1" + S(32) + "8001" +
                         S(11) + "\r\n";
  EXPECT_EQ(ReadFileBytes(Device() / "old" / "CDR_2017_11_01.txt"),
            "#2.0.0.10&02-00-00-01-02-03\r\n" + old_line + old_line);

  std::string csv = ReadFileBytes(Device() / "new" / "CDR_2017_11_01.csv");
  std::string csv_line = rid + ",8001" + S(11) + ",8001" + S(20) + ",075512345678" + S(12) + "," +
                         word + S(12) + "," + Gbk(L"呼出") + "," + Gbk(L"IP中继") +
                         ",171101080509,171101080614,65" + S(3) + ",1" + S(31) + " \r\n";
  EXPECT_EQ(csv.substr(csv.size() - 2 * csv_line.size()), csv_line + csv_line);
  // The first header line starts with # and the data lines have none, so this counts headers.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '#'), 1);
  // Records are not event-log lines.
  EXPECT_EQ(Log(), "<missing>");
}

TEST_F(RecordStoreTest, PlainRecordsThatAreNotFiled) {
  // No MAC: nothing at all. A record head in lower case: a log line.
  store_.StoreTextA("RECORD:ID=1&RID=1-1&TIME-S=171101080509&");
  store_.StoreTextA("record:ID=1&RID=1-1&MAC=02:00:00:01:02:03");
  EXPECT_FALSE(fs::exists(folder_.path() / "rec"));
  EXPECT_EQ(Log(), "2017-11-01   08:05:09   record:ID=1&RID=1-1&MAC=02:00:00:01:02:03\r\n");
}

TEST_F(RecordStoreTest, PlainValueLongerThanItsFieldIsFiledWholeAndNoted) {
  // A CPN of 30 digits: its lines shift, as for any long value, and the call is billed.
  const std::string cpn(30, '5');
  const std::string record = "RECORD:ID=2&RID=2-1&TYPE=OU&CPN=" + cpn +
                             "&CDPN=110&TIME-S=171101080509&DURATION=5&MAC=02:00:00:01:02:03";
  // The note in the log is extra: the record still counts as filed, and the 30 digits stand uncut
  // in all three files.
  EXPECT_TRUE(store_.StoreTextA(record));
  for (const char* file :
       {"new/CDR_2017_11_01.txt", "new/CDR_2017_11_01.csv", "old/CDR_2017_11_01.txt"}) {
    EXPECT_NE(ReadFileBytes(Device() / file).find(cpn), std::string::npos) << file;
  }
  EXPECT_EQ(Log(), "2017-11-01   08:05:09   record filed with CPN longer than 23 bytes [" + record +
                       "]\r\n");
}

TEST_F(RecordStoreTest, HostileMacStaysInsideTheRecordsTree) {
  // Nine characters of ../../../ become nine dashes, and the byte 0xFF and the slash after x two
  // more, so the path stays one folder name.
  store_.StoreTextA("RECORD:ID=1&TIME-S=171101080509&MAC=../../../x\xFF/y");
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
    made.push_back(fs::relative(entry.path(), folder_.path()).generic_string());
  }
  // Directory iteration has no fixed order, so the paths are sorted before they are compared.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{
                      "rec", "rec/---------x--y", "rec/---------x--y/new",
                      "rec/---------x--y/new/CDR_2017_11_01.csv",
                      "rec/---------x--y/new/CDR_2017_11_01.txt", "rec/---------x--y/old",
                      "rec/---------x--y/old/CDR_2017_11_01.txt", "tele.ini"}));
}

TEST_F(RecordStoreTest, UnwritableDayFileIsNamedInTheLog) {
  // A folder where the new csv day file should be: that file cannot be opened.
  fs::create_directories(Device() / "new" / "CDR_2017_11_01.csv");
  store_.StoreTextA(kPlainRecord);
  EXPECT_NE(ReadFileBytes(Device() / "new" / "CDR_2017_11_01.txt").find("8812-1"),
            std::string::npos);
  EXPECT_NE(ReadFileBytes(Device() / "old" / "CDR_2017_11_01.txt").find("8812-1"),
            std::string::npos);
  std::string csv = (Device() / "new" / "CDR_2017_11_01.csv").string();
  // The reason is the system's, as the platform layer words it.
  std::unique_ptr<platform::WritableFile> probe;
  // The same open is tried directly on the real file system to learn its wording, which differs
  // between systems, instead of fixing it in the test.
  const platform::FileResult refused = platform::SystemFileSystem().OpenForAppend(
      (Device() / "new" / "CDR_2017_11_01.csv").wstring(), {}, &probe);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(Log(), "2017-11-01   08:05:09   record not written to " + csv + ": " + refused.text +
                       " [" + kPlainRecord + "]\r\n");
}

// The extra fields come last. A field given again there replaces the earlier one, which the test
// with the long ACCOUNT relies on. Without a COUNT in them the record takes the old layout.
std::wstring WideRecord(const std::wstring& extra) {
  return L"RECORD:ID=7&RID=123-1&ACCOUNT=8001&CPN=8001&TYPE=OU&CDPN=075512345678&"
         L"TIME-S=171101080509&DURATION=65&ROUTE=IP&TRUNKN=1&MAC=02:00:00:01:02:03&" +
         extra;
}

// A day file that cannot be opened or written leaves the others alone; the event log names
// it with the system's words and keeps the record's text, so the record is kept.
TEST_F(RecordStoreTest, EachDayFileThatFailsIsNamedInTheLogAndTheOthersWritten) {
  using Call = testing::FaultFileSystem::Call;
  struct Case {
    bool wide;
    const char* layout;
    const char* extension;
    Call call;
    const char* reason;
  };
  // Failures on open and on write are both covered. The wide cases name only files under new,
  // because a COUNT of 1 sends the wide record there alone.
  const Case cases[] = {
      {false, "new", ".txt", Call::kOpen, "Permission denied"},
      {false, "new", ".csv", Call::kWrite, "No space left on device"},
      {false, "old", ".txt", Call::kOpen, "Is a directory"},
      {true, "new", ".txt", Call::kOpen, "Permission denied"},
      {true, "new", ".csv", Call::kWrite, "No space left on device"},
  };
  const std::wstring wide_record = WideRecord(L"COUNT=1");
  for (const Case& c : cases) {
    // Both trees go, so that the counts and the exact log text below belong to this case only.
    fs::remove_all(folder_.path() / "rec");
    fs::remove_all(folder_.path() / "log");
    const fs::path failing = Device() / c.layout / (std::string("CDR_2017_11_01") + c.extension);
    // Heal comes first, so that the fault of the case before does not act together with the new
    // one.
    files_.Heal();
    files_.Fail({c.call, 1, true, failing.wstring(), platform::FileStatus::kIoError, c.reason});
    const std::string record = c.wide ? Gbk(wide_record) : kPlainRecord;
    EXPECT_TRUE(c.wide ? store_.Store(wide_record).kept : store_.StoreTextA(kPlainRecord))
        << failing;
    const std::vector<fs::path> day_files =
        c.wide ? std::vector<fs::path>{Device() / "new" / "CDR_2017_11_01.txt",
                                       Device() / "new" / "CDR_2017_11_01.csv"}
               : std::vector<fs::path>{Device() / "new" / "CDR_2017_11_01.txt",
                                       Device() / "new" / "CDR_2017_11_01.csv",
                                       Device() / "old" / "CDR_2017_11_01.txt"};
    for (const fs::path& file : day_files) {
      // The failing file must not hold the record, and the others must hold it once. A file that
      // was never made reads as "<missing>" and counts 0 as well.
      EXPECT_EQ(Count(ReadFileBytes(file), c.wide ? "123-1" : "8812-1"), file == failing ? 0u : 1u)
          << file;
    }
    EXPECT_EQ(Log(), "2017-11-01   08:05:09   record not written to " + failing.string() + ": " +
                         c.reason + " [" + record + "]\r\n");
  }
}

// A record counts as kept only when it is on disk: in one of its day files, or in the event
// log with its text. Once the disk takes writes again, the record sent again is filed.
TEST_F(RecordStoreTest, KeptOnlyWhileADayFileOrTheLogTakesIt) {
  using Call = testing::FaultFileSystem::Call;
  using Fault = testing::FaultFileSystem::Fault;
  const std::wstring rec = (folder_.path() / "rec").wstring();
  const std::wstring log = (folder_.path() / "log").wstring();
  const auto error = platform::FileStatus::kIoError;
  struct Case {
    const char* what;
    Fault fault;
    bool kept;
    // How many times the plain record's text stands in the log with the fault's reason.
    size_t refusals;
  };
  // A record is lost only when both places refuse it, as with a full disk or when no folder can be
  // made. With the records tree read-only, the log keeps the plain record three times, once for
  // each day file that refused it. With only the log failing, the day files keep it and the log
  // has nothing, hence 0 refusals.
  const Case cases[] = {
      {"a full disk", {Call::kWrite, 1, true, {}, error, "No space left on device"}, false, 0},
      {"a read-only records tree",
       {Call::kOpen, 1, true, rec, error, "Read-only file system"},
       true,
       3},
      {"a full disk under the event log",
       {Call::kWrite, 1, true, log, error, "No space left on device"},
       true,
       0},
      {"no folder can be made", {Call::kMakeFolder, 1, true, {}, error, "Access denied"}, false, 0},
  };
  const std::wstring wide_record = WideRecord(L"");
  // This one file serves both paths: the plain record is written to both layouts, and the wide one
  // has no COUNT.
  const fs::path old_txt = Device() / "old" / "CDR_2017_11_01.txt";
  for (const Case& c : cases) {
    // With both trees gone the store has to make its folders again; otherwise the case in which no
    // folder can be made would find them in place.
    fs::remove_all(folder_.path() / "rec");
    fs::remove_all(folder_.path() / "log");
    files_.Heal();
    files_.Fail(c.fault);
    EXPECT_EQ(store_.StoreTextA(kPlainRecord), c.kept) << c.what;
    EXPECT_EQ(store_.Store(wide_record).kept, c.kept) << c.what;
    const size_t plain_filed = Count(ReadFileBytes(old_txt), "8812-1");
    const bool plain_on_disk = plain_filed == 1 || Log().find(kPlainRecord) != std::string::npos;
    const bool wide_on_disk = Count(ReadFileBytes(old_txt), "123-1") == 1 ||
                              Log().find(Gbk(wide_record)) != std::string::npos;
    EXPECT_EQ(plain_on_disk, c.kept) << c.what;
    EXPECT_EQ(wide_on_disk, c.kept) << c.what;
    EXPECT_EQ(Count(Log(), ": " + c.fault.text + " [" + kPlainRecord + "]\r\n"), c.refusals)
        << c.what;

    files_.Heal();
    EXPECT_TRUE(store_.StoreTextA(kPlainRecord)) << c.what;
    EXPECT_TRUE(store_.Store(wide_record).kept) << c.what;
    // Sending a record again adds a line even where the first was filed: with only the log
    // failing, the count goes from 1 to 2. Repeats are not filtered out.
    EXPECT_EQ(Count(ReadFileBytes(old_txt), "8812-1"), plain_filed + 1) << c.what;
  }
}

TEST_F(RecordStoreTest, WideRecordLayoutFollowsCount) {
  struct Case {
    std::wstring extra;
    bool new_layout;
  };
  // COUNT needs a value to select the new layout. An empty COUNT is treated like a missing one,
  // and the wide path then writes the old layout only.
  const Case cases[] = {
      {L"COUNT=2&TIME-E=171101080614", true},
      {L"COUNT=1", true},
      {L"COUNT=&", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_.path() / "rec");
    EXPECT_EQ(store_.StoreText(L"%s", {WideRecord(c.extra)}), L"7");
    EXPECT_EQ(fs::exists(Device() / "new" / "CDR_2017_11_01.txt"), c.new_layout) << c.extra;
    EXPECT_EQ(fs::exists(Device() / "new" / "CDR_2017_11_01.csv"), c.new_layout) << c.extra;
    EXPECT_EQ(fs::exists(Device() / "old" / "CDR_2017_11_01.txt"), !c.new_layout) << c.extra;
  }
  // The last case has left one record here. It has no TIME-E, so the old layout works out the end
  // from start and duration: 08:05:09 plus 65 seconds is 08:06:14.
  std::string old = ReadFileBytes(Device() / "old" / "CDR_2017_11_01.txt");
  EXPECT_EQ(old, "#2.0.0.10&02-00-00-01-02-03\r\n00000000000000123-1 8001" + S(21) +
                     "075512345678" + S(13) + Gbk(L"市话") + S(11) + "OU 171101080509" + S(5) +
                     "171101080614 65" + S(4) + "IP 1" + S(32) + "8001" + S(11) + "\r\n");
}

TEST_F(RecordStoreTest, WideRecordHeadersAndCsv) {
  store_.StoreText(L"%s", {WideRecord(L"COUNT=3&TIME-E=171101080614")});
  store_.StoreText(L"%s", {WideRecord(L"COUNT=3")});
  std::string txt = ReadFileBytes(Device() / "new" / "CDR_2017_11_01.txt");
  std::string front = "00000000000000123-1 8001" + S(12) + "8001" + S(21) + "3  075512345678" +
                      S(13) + Gbk(L"市话") + S(15) + "OU   IP   171101080509 ";
  std::string first = front + "171101080614 65" + S(4) + "1" + S(32) + "\r\n";
  // In the new layout a missing TIME-E is not worked out from the duration. The 13 blanks are the
  // empty 12-character column and its separator.
  std::string second = front + S(13) + "65" + S(4) + "1" + S(32) + "\r\n";  // no TIME-E
  ASSERT_GT(txt.size(), first.size() + second.size());
  EXPECT_EQ(txt.substr(txt.size() - first.size() - second.size()), first + second);
  EXPECT_EQ(txt.substr(0, txt.size() - first.size() - second.size()),
            Gbk(HeaderText(Layout::kNewTxt, L"02-00-00-01-02-03")));
  std::string csv = ReadFileBytes(Device() / "new" / "CDR_2017_11_01.csv");
  // The wide csv header ends without a line end, so the store has to put one before the first
  // record. Were it missing, the record would run on from the titles.
  EXPECT_EQ(
      csv.find(Gbk(HeaderText(Layout::kNewCsv, L"02-00-00-01-02-03")) + "\r\n"
                                                                        "00000000000000123-1,8001"),
      0u);
  // Two header lines and two records.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
}

TEST_F(RecordStoreTest, IncompleteWideRecordGoesUnderErr) {
  // The configured root takes the place of rec, and a record without CDPN and TIME-S goes below
  // err in it.
  settings_.CdrPath = (folder_.path() / "CDR").wstring();
  std::wstring record = L"RECORD:ID=8&RID=5-1&TYPE=OU&DURATION=65&ROUTE=IP&MAC=02:00:00:01:02:03";
  EXPECT_EQ(store_.StoreText(L"%s", {record}), L"8");
  fs::path old =
      folder_.path() / "CDR" / "err" / "02-00-00-01-02-03" / "old" / "CDR_2000_00_00.txt";
  // Columns keep their width when empty: 26 blanks are a separator and an empty 25-character CPN,
  // "?" with 24 blanks fills the CDPN column, and the 33 and 15 blanks at the end stand for TRUNKN
  // and ACCOUNT. The file name has zeros for the date because there is no TIME-S to take it from.
  std::string bytes = ReadFileBytes(old);
  // CDPN and TIME-S show "?"; the end time is today's date plus the duration.
  EXPECT_EQ(bytes, "#2.0.0.10&02-00-00-01-02-03\r\n00000000000000005-1" + S(26) + "?" + S(24) +
                       Gbk(L"市话") + S(11) + "OU ?" + S(16) + "171101000105 65" + S(4) + "IP " +
                       S(33) + S(15) + "\r\n");
}

TEST_F(RecordStoreTest, TypeFilter) {
  struct Case {
    std::wstring filter;
    std::wstring type;
    bool written;
  };
  // The type is looked for as a piece of the filter text, not as a whole entry: NO passes INOU
  // because it straddles IN and OU. A filter that is empty or only a line end lets the types
  // through.
  const Case cases[] = {
      {L"IN\n", L"OU", false}, {L"IN\n", L"IN", true}, {L"INOU\n", L"NO", true},
      {L"\n", L"OU", true},    {L"", L"OU", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_.path() / "rec");
    settings_.TypeFilter = c.filter;
    std::wstring record = L"RECORD:ID=9&RID=1-1&TYPE=" + c.type +
                          L"&CDPN=1&TIME-S=171101080509&DURATION=1&ROUTE=IP&MAC=02:00:00:01:02:03";
    // The ID comes back even when the filter drops the record, so a caller cannot tell from it
    // whether anything was written.
    EXPECT_EQ(store_.StoreText(L"%s", {record}), L"9");
    EXPECT_TRUE(fs::is_directory(Device() / "old")) << "folders are made all the same";
    EXPECT_EQ(fs::exists(Device() / "old" / "CDR_2017_11_01.txt"), c.written) << c.type;
  }
}

TEST_F(RecordStoreTest, WidePathKeepsCallTypeAndRootsOfItsOwn) {
  settings_.CdrPath = (folder_.path() / "CDR").wstring();
  // The order matters: this record puts 市话 in its line, and the forwarded one stored next is
  // expected to show the same word, though its number begins with 010 and the area code is 0755.
  store_.StoreText(L"%s", {WideRecord(L"")});  // 市话
  std::wstring forwarded =
      L"RECORD:ID=3&RID=9-1&TYPE=FW&CDPN=0101234567&TIME-S=171101080509&"
      L"DURATION=1&ROUTE=XO&MAC=02:00:00:01:02:03";
  store_.StoreText(L"%s", {forwarded});
  std::string bytes =
      ReadFileBytes(folder_.path() / "CDR" / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt");
  EXPECT_NE(bytes.find("00000000000000009-1 " + S(25) + "0101234567" + S(15) + Gbk(L"市话")),
            std::string::npos);
  // The 8-bit path ignores the PATH root and has a call type of its own.
  store_.StoreTextA("RECORD:ID=4&RID=4-1&TYPE=FW&CDPN=1&TIME-S=171101080509&MAC=02:00:00:01:02:03");
  // Found under rec although CdrPath is set. The 19 blanks before FW, after the 24 that fill up
  // the number, are an empty call type column: 市话 from the wide records does not carry over.
  std::string narrow = ReadFileBytes(Device() / "old" / "CDR_2017_11_01.txt");
  EXPECT_NE(narrow.find("00000000000000004-1 " + S(25) + "1" + S(24) + S(16) + "   FW"),
            std::string::npos);
}

TEST_F(RecordStoreTest, WideRecordWithoutMacIsKeptInTheLog) {
  // Unlike an 8-bit record without a MAC, which vanishes, a wide one leaves its full text in the
  // log, and its ID is returned as usual.
  EXPECT_EQ(store_.StoreText(L"%s", {L"RECORD:ID=5&TIME=11-01 08:05:09&DURATION=3725"}), L"5");
  EXPECT_NE(Log().find("workbook export is not available in this build "
                       "[RECORD:ID=5&TIME=11-01 08:05:09&DURATION=3725]\r\n"),
            std::string::npos);
}

TEST_F(RecordStoreTest, LongWideLineIsWrittenWhole) {
  // 3000 characters make 6000 bytes, far beyond the column. ACCOUNT is last in the old layout, so
  // the value must be followed directly by the line end, with nothing cut and no padding.
  std::wstring account(3000, L'话');
  store_.StoreText(L"%s", {WideRecord(L"ACCOUNT=" + account)});
  std::string old = ReadFileBytes(Device() / "old" / "CDR_2017_11_01.txt");
  EXPECT_NE(old.find(Gbk(account) + "\r\n"), std::string::npos);
}

TEST_F(RecordStoreTest, KeptOnlyWhenAFileOrTheLogHasTheRecord) {
  // A file where each folder should be: the records tree and the event log both refuse.
  WriteFileBytes(folder_.path() / "rec", "");
  WriteFileBytes(folder_.path() / "log", "");
  const std::wstring wide_record = platform::AnsiToWide(kPlainRecord) + L"&COUNT=1";
  EXPECT_FALSE(store_.StoreTextA(kPlainRecord));
  EXPECT_FALSE(store_.StoreTextA("sendto error!"));
  EXPECT_FALSE(store_.Store(wide_record).kept);
  // The ID is read from the text and says nothing about storage; only kept does.
  EXPECT_EQ(store_.Store(wide_record).id, L"12") << "the ID all the same";
  EXPECT_FALSE(store_.Store(L"a log line\r\n").kept);

  // The event log alone keeps a record whose files fail, by its text.
  fs::remove(folder_.path() / "log");
  EXPECT_TRUE(store_.StoreTextA(kPlainRecord));
  EXPECT_TRUE(store_.Store(wide_record).kept);
  EXPECT_NE(Log().find("record not written to "), std::string::npos);

  // And the files alone keep it when the log cannot be written.
  fs::remove_all(folder_.path() / "log");
  fs::remove(folder_.path() / "rec");
  WriteFileBytes(folder_.path() / "log", "");
  EXPECT_TRUE(store_.StoreTextA(kPlainRecord));
  EXPECT_TRUE(store_.Store(wide_record).kept);
}

TEST_F(RecordStoreTest, ControlBytesInPlainRecordsBreakNoLine) {
  // A CR LF inside a value would end the record's line and forge one of its own.
  const std::string forged =
      "RECORD:ID=12&RID=8812-1&TYPE=OU&CDPN=110&TIME-S=171101080509&"
      "DURATION=5&TRUNKN=1\r\nFORGED-LINE\t&MAC=02:00:00:01:02:03";
  // CR and LF become one blank each, which gives the two blanks before FORGED-LINE, and the tab
  // becomes the blank after it.
  store_.StoreTextA(forged);
  for (const char* file :
       {"new/CDR_2017_11_01.txt", "new/CDR_2017_11_01.csv", "old/CDR_2017_11_01.txt"}) {
    const std::string bytes = ReadFileBytes(Device() / file);
    EXPECT_NE(bytes.find("1  FORGED-LINE "), std::string::npos) << file;
    EXPECT_EQ(bytes.find('\t'), std::string::npos) << file;
    // Header lines and the one record line: every line end is the file's own.
    const size_t lines = std::count(bytes.begin(), bytes.end(), '\n');
    EXPECT_EQ(lines, std::string(file).find("old") == 0 ? 2u : 3u) << file;
  }
  // In the event log, control bytes are shown as escapes and start no entry.
  store_.StoreTextA("record:ID=1&X=a\r\n2017-11-01   08:05:09   Pelmora stop 2.0.0.10\x01");
  EXPECT_EQ(Log(),
            "2017-11-01   08:05:09   record:ID=1&X=a\\x0D\\x0A2017-11-01   08:05:09   Pelmora "
            "stop 2.0.0.10\\x01\r\n");
}

// A value from the network with control characters in it, on both paths (the wide one
// with the value also last on the line, where a line of the encrypted channel keeps the CR
// of its CR LF): each control character becomes one blank in the day files, which then hold
// the very bytes of the record sent with blanks, and "\xHH" in the event log, whose entry
// stays one line. A value without them keeps its bytes.
TEST_F(RecordStoreTest, ControlCharactersAreBlanksInDayFilesAndEscapesInTheLog) {
  struct Case {
    const char* what;
    std::wstring value;
    std::wstring blanked;
    std::string escaped;
  };
  // The value 0x01 is written as two literals because a hex escape takes in all hex digits that
  // follow, so 8001 would become part of it. The last case has a backslash sequence typed as plain
  // text, which must pass unchanged.
  const Case cases[] = {
      {"CR", L"80\r01", L"80 01", "80\\x0D01"},
      {"LF", L"80\n01", L"80 01", "80\\x0A01"},
      {"CR LF and a forged line", L"1\r\nFORGED", L"1  FORGED", "1\\x0D\\x0AFORGED"},
      {"TAB", L"80\t01", L"80 01", "80\\x0901"},
      {"ESC", L"\x1b[2J", L" [2J", "\\x1B[2J"},
      {"0x01",
       L"\x01"
       L"8001",
       L" 8001", "\\x018001"},
      {"DEL", L"80\x7f", L"80 ", "80\\x7F"},
      {"trailing CR", L"8001\r", L"8001 ", "8001\\x0D"},
      {"none: GBK and a backslash", L"话\\x0D", L"话\\x0D", Gbk(L"话") + "\\x0D"},
  };
  auto plain = [](const std::wstring& value) {
    return "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=" + Gbk(value) +
           "&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=171101080509&DURATION=65&ROUTE=IP&"
           "Reserve=0&TRUNKN=" +
           Gbk(value) + "&MAC=02:00:00:01:02:03";
  };
  auto wide = [](const std::wstring& value, const wchar_t* count) {
    return L"RECORD:ID=7&RID=123-1&ACCOUNT=" + value +
           L"&CPN=8001&TYPE=OU&CDPN=075512345678&TIME-S=171101080509&DURATION=65&ROUTE=IP&"
           L"MAC=02:00:00:01:02:03" +
           count + L"&TRUNKN=" + value;
  };
  const char* const kFiles[] = {"new/CDR_2017_11_01.txt", "new/CDR_2017_11_01.csv",
                                "old/CDR_2017_11_01.txt"};
  // The day files after one record of each path and layout.
  auto day_files = [&](const std::wstring& value) {
    fs::remove_all(folder_.path() / "rec");
    store_.StoreTextA(plain(value));
    EXPECT_EQ(store_.StoreText(L"%s", {wide(value, L"&COUNT=1")}), L"7");
    EXPECT_EQ(store_.StoreText(L"%s", {wide(value, L"")}), L"7");
    std::vector<std::string> files;
    for (const char* file : kFiles) files.push_back(ReadFileBytes(Device() / file));
    return files;
  };
  const std::string stamp = "2017-11-01   08:05:09   ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> files = day_files(c.value);
    // The files of the first call are already in memory, since this second call deletes them from
    // disk.
    EXPECT_EQ(files, day_files(c.blanked));
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_TRUE(testing::OnlyCrLfLineEnds(files[i])) << kFiles[i];
      // The header's lines and one line from each path.
      EXPECT_EQ(std::count(files[i].begin(), files[i].end(), '\n'), i < 2 ? 4 : 3) << kFiles[i];
      EXPECT_NE(files[i].find(Gbk(c.blanked)), std::string::npos) << kFiles[i];
    }
    // Six records have been stored by now, and none of them may have left a note in the log.
    EXPECT_EQ(Log(), "<missing>");

    // Log entries of both paths, and a wide text without a line end of its own (a line that
    // is no record), which the next entry continues.
    store_.StoreText(L"recvfrom %s:%d [%s]\r\n", {L"1.2.3.4", 5, c.value});
    store_.StoreTextA("recvfrom 1.2.3.4:5 [" + Gbk(c.value) + "]");
    store_.StoreText(L"%s", {c.value});
    store_.StoreText(L"unknown message %s:%d [%s]\r\n", {L"1.2.3.4", 5, c.value});
    const std::string log = Log();
    // The line end in the format text stays a line end, while the same characters inside an
    // argument are escaped. The third entry has no line end, so the stamp of the fourth follows it
    // directly, even for the value that ends in CR.
    EXPECT_EQ(log, stamp + "recvfrom 1.2.3.4:5 [" + c.escaped + "]\r\n" + stamp +
                       "recvfrom 1.2.3.4:5 [" + c.escaped + "]\r\n" + stamp + c.escaped + stamp +
                       "unknown message 1.2.3.4:5 [" + c.escaped + "]\r\n");
    EXPECT_TRUE(testing::OnlyCrLfLineEnds(log));
    // Cleared so that the next case again finds no log after its records.
    fs::remove_all(folder_.path() / "log");
  }
}

TEST_F(RecordStoreTest, CommaInsideAValueSeparatesNothingInTheCsvFiles) {
  const std::string plain =
      std::string(kPlainRecord)
          .replace(std::string(kPlainRecord).find("ACCOUNT=8001"), 12, "ACCOUNT=Li,Wei");
  store_.StoreTextA(plain);
  store_.StoreText(L"%s", {L"RECORD:ID=13&RID=9-1&ACCOUNT=Wang,Fang&COUNT=1&TYPE=OU&CDPN=110&"
                           L"TIME-S=171101080509&DURATION=5&ROUTE=IP&MAC=02:00:00:01:02:03"});
  const std::string csv = ReadFileBytes(Device() / "new" / "CDR_2017_11_01.csv");
  // The full-width comma takes the place of the ASCII one in csv values. It reads the same to a
  // person but does not split the column.
  const std::string comma = Gbk(L"，");
  EXPECT_NE(csv.find(",Li" + comma + "Wei "), std::string::npos);
  EXPECT_NE(csv.find(",Wang" + comma + "Fang "), std::string::npos);
  // Every line of the file has the header's number of columns.
  size_t start = csv.find("\r\n") + 2;
  // The first header line has no columns and is skipped. The title line and both records must have
  // 10 commas for their 11 columns. Counting bytes works because the second byte of a GBK
  // character is never an ASCII comma. The loop relies on the last line ending in CR LF.
  while (start < csv.size()) {
    const size_t end = csv.find("\r\n", start);
    EXPECT_EQ(std::count(csv.begin() + start, csv.begin() + end, ','), 10) << start;
    start = end + 2;
  }
  // The fixed-column files keep the value as it came.
  EXPECT_NE(ReadFileBytes(Device() / "old" / "CDR_2017_11_01.txt").find("Li,Wei"),
            std::string::npos);
  EXPECT_NE(ReadFileBytes(Device() / "new" / "CDR_2017_11_01.txt").find("Wang,Fang"),
            std::string::npos);
}

TEST_F(RecordStoreTest, LinksPlantedInTheTreeSendNothingOutsideIt) {
  testing::TempFolder outside;
  std::error_code error;
  fs::create_directories(folder_.path() / "rec");
  // The device folder itself is the link here, so each of the three day files lies behind it. The
  // error code form lets systems that forbid links skip the test.
  fs::create_symlink(outside.path(), Device(), error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  EXPECT_TRUE(store_.StoreTextA(kPlainRecord)) << "kept in the log";
  EXPECT_EQ(Count(Log(), std::string(": ") + platform::kLinkRefused + " [" + kPlainRecord + "]"),
            3u)
      << Log();
  // The wide path likewise, and the event log's own folder.
  fs::remove(Device());
  fs::create_directories(Device() / "new");
  // The target does not exist, so an append that followed the link would create x.txt outside the
  // tree. This time only the file is a link, and its folders are real.
  fs::create_symlink(outside.path() / "x.txt", Device() / "new" / "CDR_2017_11_01.txt");
  store_.StoreText(L"%s", {L"RECORD:ID=13&RID=9-1&COUNT=1&TYPE=OU&CDPN=110&TIME-S=171101080509&"
                           L"DURATION=5&ROUTE=IP&MAC=02:00:00:01:02:03"});
  // The log is moved aside instead of deleted, because the refusal noted in it is still to be
  // checked, and its place is needed for the link.
  fs::rename(folder_.path() / "log", folder_.path() / "log.old");
  fs::create_symlink(outside.path(), folder_.path() / "log");
  // With its folder a link the log refuses the line, and no other place would take it, so the
  // result is false.
  EXPECT_FALSE(store_.StoreTextA("sendto error!"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_NE(ReadFileBytes(folder_.path() / "log.old" / "20171101.log")
                .find(std::string(": ") + platform::kLinkRefused + " [RECORD:ID=13&"),
            std::string::npos);
}

}  // namespace
}  // namespace pelmora
