#include "server/receive/duplicate_seed.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/text.h"
#include "server/export/utf16_text.h"
#include "server/export/workbook_case.h"
#include "server/export/workbook_connection.h"
#include "server/export/workbook_writer.h"
#include "server/receive/encrypted_receiver.h"
#include "server/receive/plain_receiver.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::FaultFileSystem;
using testing::ReadFileBytes;

constexpr char kPlainRecord[] =
    "RECORD:ID=12&RID=8812-1&TYPE=OU&CDPN=110&TIME-S=171101080509&DURATION=5&"
    "MAC=02:00:00:01:02:03";
const std::string kPlainAck("RECORD:ID=12\0", 13);

std::wstring Line(const std::wstring& id, const std::wstring& rid = L"4711") {
  return L"RECORD:ID=" + id + L"&RID=" + rid + L"-" + id +
         L"&ACCOUNT=8001&CPN=8001&CDPN=075512345678&TYPE=OU&ROUTE=IP&TIME-S=171101080509&"
         L"DURATION=65&TRUNKN=1&MAC=02:00:00:01:02:03";
}
// A call of three segments in one datagram; the reply carries the highest ID, 9.
const std::wstring kCall = Line(L"7") + L"\n" + Line(L"9") + L"\n" + Line(L"8");

// One run of the server over a folder: its tables made afresh, as a restart makes them,
// with the clock and the file system that outlive it.
struct ServerRun {
  ServerRun(const testing::TempFolder& folder, const platform::Clock& clock, FaultFileSystem& files)
      : store(settings, folder.wide(), clock, files), duplicates(clock) {
    settings.ExeFolderA = platform::WideToAnsi(folder.wide());
    settings.AreaCode = L"0755";
  }

  ServerSettings settings;
  RecordStore store;
  DuplicateFilter duplicates;
};

class DuplicateSeedTest : public ::testing::Test {
 protected:
  DuplicateSeedTest() { EnsureSpecialNumberFile(files_, run_->store.SpecialNumberFile()); }

  // The server ends and starts again `later` seconds on; returns the number of keys seeded.
  int Restart(platform::Seconds later, bool encrypted) {
    clock_.Advance(later);
    run_ = std::make_unique<ServerRun>(folder_, clock_, files_);
    run_->store.set_workbook_sink(workbook_sink_);
    return SeedDuplicateFilter(run_->store, encrypted, &run_->duplicates);
  }

  // The plain loop's reply to `datagram` ("<none>" without one).
  std::string Plain(std::string_view datagram) {
    std::string reply;
    PlainReceiver receiver(run_->store, run_->duplicates);
    return receiver.HandleDatagram(datagram, {0x7F000001, 5000}, &reply) ? reply : "<none>";
  }
  // The encrypted loop's replies to `text`.
  std::vector<std::wstring> Encrypted(const std::wstring& text) {
    std::vector<std::wstring> replies;
    EncryptedReceiver(run_->store, run_->duplicates)
        .HandleText(text, L"127.0.0.1", 5000, [&](const std::wstring& reply) {
          replies.push_back(reply);
          return true;
        });
    return replies;
  }

  fs::path LogFile(const char* day = "20171101") {
    return folder_.path() / "log" / (std::string(day) + ".log");
  }
  std::string Log() { return ReadFileBytes(LogFile()); }
  std::string OldDayFile() {
    return ReadFileBytes(folder_.path() / "rec" / "02-00-00-01-02-03" / "old" /
                         "CDR_2017_11_01.txt");
  }
  size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  FaultFileSystem files_;
  std::unique_ptr<ServerRun> run_ = std::make_unique<ServerRun>(folder_, clock_, files_);
  // The workbook sink of the runs that Restart makes; none unless a test sets one.
  WorkbookSink* workbook_sink_ = nullptr;
};

// The process before the restart may have been ended between a record's log entry and its
// day files. A record that the loop went on from was handled whole; the last one before the
// restart (or before a start line) counts only when its day files end with it.
TEST_F(DuplicateSeedTest, ARecordTheRestartMayHaveCutShortCountsOnlyWhenFiled) {
  const std::string next =
      "RECORD:ID=13&RID=8813-1&TYPE=OU&CDPN=110&TIME-S=171101080509&"
      "DURATION=5&MAC=02:00:00:01:02:03";
  struct Case {
    const char* what;
    bool files_kept;
    bool start_line_between;
    bool next_record;
    bool copy_is_filed;
  };
  const Case cases[] = {
      {"last, filed", true, false, false, false},
      {"last, not filed", false, false, false, true},
      {"followed by the next record", false, false, true, false},
      {"followed by a start line and the next record", false, true, true, true},
  };
  for (bool encrypted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (encrypted ? ", encrypted" : ", plain"));
      fs::remove_all(folder_.path() / "log");
      fs::remove_all(folder_.path() / "rec");
      clock_.Set(testing::LocalTime(2017, 11, 1, 8, 5, 9));
      run_ = std::make_unique<ServerRun>(folder_, clock_, files_);
      const std::string record = encrypted ? platform::WideToGbk(kCall) : kPlainRecord;
      auto send = [&](const std::string& text) {
        return encrypted ? !Encrypted(platform::GbkToWide(text)).empty() : Plain(text) != "<none>";
      };
      ASSERT_TRUE(send(record));
      // A process ended before the record's last day file (the new layout's .csv on the
      // encrypted channel, the old layout's .txt on the plain one) had it.
      if (!c.files_kept) fs::remove_all(folder_.path() / "rec");
      if (c.start_line_between) run_->store.StoreText(L"Pelmora startup %s\r\n", {L"2.0.0.10"});
      if (c.next_record) {
        ASSERT_TRUE(send(next));
      }
      Restart(2, encrypted);
      fs::remove_all(folder_.path() / "rec");  // what the copy files, alone
      ASSERT_TRUE(send(record));
      EXPECT_EQ(fs::exists(folder_.path() / "rec"), c.copy_is_filed);
    }
  }
}

// A copy that comes after a restart is a copy as long as the record's key would have been
// remembered without the restart: up to 10 s after the record was received, not 11.
TEST_F(DuplicateSeedTest, PlainCopyAfterARestartIsAnsweredAndNotFiledAgain) {
  for (platform::Seconds later : {0, 4, 10, 11}) {
    SCOPED_TRACE(::testing::Message() << later << " s later");
    fs::remove_all(folder_.path() / "log");
    fs::remove_all(folder_.path() / "rec");
    clock_.Set(testing::LocalTime(2017, 11, 1, 8, 5, 9));
    run_ = std::make_unique<ServerRun>(folder_, clock_, files_);
    ASSERT_EQ(Plain(kPlainRecord), kPlainAck);
    const std::string log = Log();

    EXPECT_EQ(Restart(later, false), later <= 10 ? 1 : 0);
    EXPECT_EQ(Plain(kPlainRecord), kPlainAck);
    EXPECT_EQ(Count(OldDayFile(), "8812-1"), later <= 10 ? 1u : 2u);
    if (later <= 10) {
      EXPECT_EQ(Log(), log) << "a copy leaves no trace";
    }
  }
}

TEST_F(DuplicateSeedTest, EncryptedCopyAfterARestartGetsTheHighestIdAndIsNotFiledAgain) {
  for (platform::Seconds later : {2, 10, 11}) {
    SCOPED_TRACE(::testing::Message() << later << " s later");
    fs::remove_all(folder_.path() / "log");
    fs::remove_all(folder_.path() / "rec");
    clock_.Set(testing::LocalTime(2017, 11, 1, 8, 5, 9));
    run_ = std::make_unique<ServerRun>(folder_, clock_, files_);
    // Before it another call, and a call without MAC (kept in the log, and answered).
    Encrypted(Line(L"3", L"5150"));
    EXPECT_EQ(Encrypted(L"RECORD:ID=5&RID=6000-1&TYPE=OU"),
              std::vector<std::wstring>{L"RECORD:ID=5"});
    ASSERT_EQ(Encrypted(kCall), std::vector<std::wstring>{L"RECORD:ID=9"});

    EXPECT_EQ(Restart(later, true), later <= 10 ? 3 : 0);
    EXPECT_EQ(Encrypted(kCall), std::vector<std::wstring>{L"RECORD:ID=9"});
    EXPECT_EQ(Count(OldDayFile(), "4711-9"), later <= 10 ? 1u : 2u);
    EXPECT_EQ(Encrypted(Line(L"3", L"5150")), std::vector<std::wstring>{L"RECORD:ID=3"});
    // The call without MAC is known by its sender, and its copy answered as it was.
    std::string reply;
    EXPECT_EQ(
        run_->duplicates.CheckAndRemember(RecordKey(L"6000-1", L"", "127.0.0.1:5000"), &reply),
        later <= 10);
    EXPECT_EQ(reply, later <= 10 ? "RECORD:ID=5" : "");
  }
}

// An unknown message that carries a CR LF and a forged recvfrom entry stays one entry of
// its own and seeds nothing. A call sent with CR LF shows "\x0D" in its entries where each
// line's last value kept the CR: it is still read back, and its copy after the restart
// answered as before and not filed again.
TEST_F(DuplicateSeedTest, ForgedEntriesSeedNothingAndEscapedOnesAreReadBack) {
  EXPECT_TRUE(Encrypted(L"x\r\n2017-11-01   08:05:09   recvfrom 6.6.6.6:1 "
                        L"[RECORD:ID=1&RID=666-1&MAC=02:00:00:01:02:03]")
                  .empty());
  const std::wstring call = Line(L"7") + L"\r\n" + Line(L"9") + L"\r\n" + Line(L"8");
  ASSERT_EQ(Encrypted(call), std::vector<std::wstring>{L"RECORD:ID=9"});
  ASSERT_EQ(Count(Log(), "MAC=02:00:00:01:02:03\\x0D]\r\n"), 2u);
  ASSERT_TRUE(testing::OnlyCrLfLineEnds(Log()));

  EXPECT_EQ(Restart(2, true), 1);
  EXPECT_FALSE(
      run_->duplicates.CheckAndRemember(RecordKey(L"666-1", L"02:00:00:01:02:03", "6.6.6.6:1")));
  EXPECT_EQ(Encrypted(call), std::vector<std::wstring>{L"RECORD:ID=9"});
  EXPECT_EQ(Count(OldDayFile(), "4711-9"), 1u);
}

// A gateway that sent the call again after the filter had let it go had it filed twice; the
// second receipt is what a copy after the restart is measured from.
TEST_F(DuplicateSeedTest, EncryptedCallReceivedAgainCountsFromItsLastReceipt) {
  ASSERT_EQ(Encrypted(kCall), std::vector<std::wstring>{L"RECORD:ID=9"});
  clock_.Advance(11);
  ASSERT_EQ(Encrypted(kCall), std::vector<std::wstring>{L"RECORD:ID=9"});
  ASSERT_EQ(Count(OldDayFile(), "4711-9"), 2u);
  EXPECT_EQ(Restart(3, true), 1);
  EXPECT_EQ(Encrypted(kCall), std::vector<std::wstring>{L"RECORD:ID=9"});
  EXPECT_EQ(Count(OldDayFile(), "4711-9"), 2u);
}

// The files refused the lines, and the log kept them: the call was acknowledged when the
// combined record's own refusal reached the log, and not when the log could not take the
// datagram's entries (they are written together, at the end of its batch).
TEST_F(DuplicateSeedTest, EncryptedCallWhoseFilesFailedIsSeededOnlyWhenTheLogKeptItAll) {
  for (bool log_full_for_combined : {false, true}) {
    SCOPED_TRACE(log_full_for_combined ? "log full for the combined record" : "log kept all");
    fs::remove_all(folder_.path() / "log");
    fs::remove_all(folder_.path() / "rec");
    clock_.Set(testing::LocalTime(2017, 11, 1, 8, 5, 9));
    run_ = std::make_unique<ServerRun>(folder_, clock_, files_);
    files_.Fail({FaultFileSystem::Call::kOpen, 1, true, L"CDR_", platform::FileStatus::kIoError,
                 "No space left on device"});
    // The log's entries: the line's refusal, its recvfrom entry, then the combined record's
    // two refusals (.txt and .csv), all in the one write of the datagram's batch.
    if (log_full_for_combined) {
      files_.Fail({FaultFileSystem::Call::kWrite, 1, true, L"log", platform::FileStatus::kIoError,
                   "No space left on device"});
    }
    ::testing::internal::CaptureStderr();
    const std::vector<std::wstring> replies = Encrypted(Line(L"7"));
    ::testing::internal::GetCapturedStderr();
    files_.Heal();
    ASSERT_EQ(replies.empty(), log_full_for_combined);
    ASSERT_EQ(Count(Log(), "record not written to "), log_full_for_combined ? 0u : 3u);

    EXPECT_EQ(Restart(3, true), log_full_for_combined ? 0 : 1);
    EXPECT_EQ(Encrypted(Line(L"7")), std::vector<std::wstring>{L"RECORD:ID=7"});
    EXPECT_EQ(Count(Log(), "recvfrom "), 1u);
  }
}

// A call without MAC goes into the month's workbook only, written before the datagram's log
// entries: a restart after those entries may have come before or after the workbook's commit
// of its row. It counts as filed when the last sheet of its day ("01", "01 2" once there is
// a second) ends with its row, and its copy is then answered and not filed again.
TEST_F(DuplicateSeedTest, CutShortCallWithoutMacCountsWhenItsRowEndsTheDaysSheet) {
  const std::wstring earlier =
      L"RECORD:ID=4&RID=5990-1&TIME=11-01 08:04:40&DURATION=3&ACCOUNT=8001&TYPE=OU&CPN=8001&"
      L"CDPN=075587654321&ROUTE=IP";
  const std::wstring call =
      L"RECORD:ID=5&RID=6000-1&TIME=11-01 08:05:09&DURATION=65&ACCOUNT=8001&TYPE=OU&CPN=8001&"
      L"CDPN=075512345678&ROUTE=IP";
  const fs::path workbook = folder_.path() / "rec" / "xls" / "201711.xls";
  // The call's rows in the workbook, in any sheet.
  auto rows = [&] {
    xls::Biff8Workbook read;
    std::u16string stream;
    if (xls::ReadWorkbookFile(files_, workbook.wstring(), folder_.wide(), &read, &stream)
            .failed()) {
      return -1;
    }
    int count = 0;
    for (size_t sheet = 0; sheet < read.sheet_count(); ++sheet) {
      for (const std::vector<std::u16string>& row : read.TextRows(sheet)) {
        count += row.size() > 3 && row[3] == u"075512345678";
      }
    }
    return count;
  };
  struct Case {
    const char* what;
    // What the workbook holds at the restart: "e" the earlier call's row, "c" the call's,
    // "+" the day's second sheet.
    const char* workbook;
    bool seeded;
  };
  const Case cases[] = {
      {"its row ends the sheet", "ec", true},
      {"ended before the row was committed", "e", false},
      {"no workbook yet", "", false},
      {"its row ends the day's second sheet", "e+c", true},
      {"its row ends the first sheet, another the second", "c+e", false},
  };
  WorkbookCase workbook_case;
  workbook_sink_ = &workbook_case;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_.path() / "log");
    fs::remove_all(folder_.path() / "rec");
    clock_.Set(testing::LocalTime(2017, 11, 1, 8, 5, 9));
    run_ = std::make_unique<ServerRun>(folder_, clock_, files_);
    run_->store.set_workbook_sink(&workbook_case);
    ASSERT_EQ(Encrypted(call), std::vector<std::wstring>{L"RECORD:ID=5"});
    ASSERT_EQ(rows(), 1);
    // The workbook as the restart found it.
    fs::remove_all(folder_.path() / "rec");
    for (const char* step = c.workbook; *step != '\0'; ++step) {
      if (*step == '+') {
        WorkbookWriter writer(files_);
        ASSERT_TRUE(writer.Open(workbook.wstring()));
        ASSERT_TRUE(writer.CreateSheet(
            L"01 2", {L"帐号", L"类型", L"主叫", L"被叫", L"时间", L"时长", L"线路"}));
        ASSERT_TRUE(writer.Commit());
        continue;
      }
      FieldMap map;
      const std::wstring& text = *step == 'c' ? call : earlier;
      DecodeMessage(text, &map);
      ASSERT_TRUE(workbook_case.FileRecord(run_->store, map, text, nullptr));
    }
    const int before = rows();

    EXPECT_EQ(Restart(2, true), c.seeded ? 1 : 0);
    EXPECT_EQ(Encrypted(call), std::vector<std::wstring>{L"RECORD:ID=5"});
    EXPECT_EQ(rows(), c.seeded ? before : std::max(before, 0) + 1);
  }
}

// The entry of a record without MAC is in the log before its row goes into the workbook, so
// that a restart in between finds it there; a refusal of the workbook, which follows the
// entry, is about that record and leaves the call after it seeded.
TEST_F(DuplicateSeedTest, EntryOfARecordWithoutMacIsOnDiskBeforeItsRow) {
  struct LogReadingSink : WorkbookSink {
    bool FileRecord(RecordStore&, const FieldMap& map, std::wstring_view,
                    const std::wstring*) override {
      if (!map.Get(L"TIME").empty()) logs.push_back(log());
      return true;
    }
    bool EndsWithRecord(RecordStore&, const FieldMap&, const std::wstring*) override {
      return false;
    }
    std::function<std::string()> log;
    std::vector<std::string> logs;
  } sink;
  sink.log = [this] { return Log(); };
  run_->store.set_workbook_sink(&sink);
  auto line = [](const wchar_t* id) {
    return L"RECORD:ID=" + std::wstring(id) + L"&RID=6000-1&TIME=11-01 08:05:09&TYPE=OU&CDPN=110";
  };
  ASSERT_EQ(Encrypted(line(L"5") + L"\n" + line(L"8")), std::vector<std::wstring>{L"RECORD:ID=8"});
  ASSERT_EQ(sink.logs.size(), 2u);
  EXPECT_EQ(Count(sink.logs[0], "recvfrom 127.0.0.1:5000 [RECORD:ID=5&"), 1u);
  EXPECT_EQ(Count(sink.logs[1], "recvfrom 127.0.0.1:5000 [RECORD:ID=8&"), 1u);

  // The month's workbook cannot be opened: the record's text follows its entry.
  WorkbookCase workbook_case;
  workbook_sink_ = &workbook_case;
  run_->store.set_workbook_sink(&workbook_case);
  fs::create_directories(folder_.path() / "rec" / "xls" / "201711.xls");
  ASSERT_EQ(Encrypted(L"RECORD:ID=6&RID=6001-1&TIME=11-01 08:05:10&TYPE=OU"),
            std::vector<std::wstring>{L"RECORD:ID=6"});
  ASSERT_EQ(Count(Log(), "record not written to "), 1u);
  ASSERT_EQ(Encrypted(Line(L"7")), std::vector<std::wstring>{L"RECORD:ID=7"});
  EXPECT_EQ(Restart(2, true), 3);
  EXPECT_EQ(Encrypted(Line(L"7")), std::vector<std::wstring>{L"RECORD:ID=7"});
  EXPECT_EQ(Count(OldDayFile(), "4711-7"), 1u);
}

TEST_F(DuplicateSeedTest, OnlyTodaysLogIsRead) {
  clock_.Set(testing::LocalTime(2017, 10, 31, 23, 59, 58));
  ASSERT_EQ(Plain(kPlainRecord), kPlainAck);
  ASSERT_TRUE(fs::exists(LogFile("20171031")));
  EXPECT_EQ(Restart(5, false), 0);
  EXPECT_FALSE(run_->duplicates.CheckAndRemember(PlainRecordKey(kPlainRecord, "127.0.0.1:5000")));
}

TEST_F(DuplicateSeedTest, AMissingOrUnreadableLogSeedsNothing) {
  EXPECT_EQ(Restart(0, false), 0);
  ASSERT_EQ(Plain(kPlainRecord), kPlainAck);
  files_.Fail({FaultFileSystem::Call::kRead, 1, true, L"log", platform::FileStatus::kIoError,
               "Permission denied"});
  EXPECT_EQ(Restart(1, false), 0);
  EXPECT_EQ(Restart(1, true), 0);
  files_.Heal();
  EXPECT_EQ(Restart(0, false), 1);
}

// Lines of the log that are not entries the loops wrote, or that the log may not show as
// they came, are passed over; the entries among them count.
TEST_F(DuplicateSeedTest, MalformedLinesArePassedOver) {
  const std::string stamp = "2017-11-01   08:05:09   ";
  const std::string log =
      stamp + "recvfrom 1.2.3.4:5 [RECORD:ID=20&RID=199-1&MAC=x]\r\n" +
      "garbage without a stamp\r\n" +
      std::string("2017-11-01 08:05:09 recvfrom 1.2.3.4:5 [RECORD:ID=1&RID=101-1&]\r\n") +
      "2017-11-01   08:05   recvfrom 1.2.3.4:5 [RECORD:ID=1&RID=102-1&]\r\n" +
      "2017-13-01   08:05:09   recvfrom 1.2.3.4:5 [RECORD:ID=1&RID=103-1&]\r\n" + stamp +
      "recvfrom 1.2.3.4:5 RECORD:ID=1&RID=104-1&\r\n" + stamp +
      "recvfrom [RECORD:ID=1&RID=105-1&]\r\n" + stamp +
      "recvfrom 1.2.3.4:5 [HELLO RID=106-1&]\r\n" + stamp +
      "recvfrom 1.2.3.4:5 [RECORD:ID=1&RID=107\\x0D-1&]\r\n" + stamp +
      "recvfrom 1.2.3.4:5 [RECORD:ID=1&RID=" + std::string(128, '8') + "-1&]\r\n" + stamp +
      "unknown message 1.2.3.4:5 [RECORD:ID=1&RID=108-1&]\r\n" + stamp +
      "recvfrom 1.2.3.4:5 [RECORD:ID=21&RID=200-1&MAC=x] ]\r\n" + stamp +
      "recvfrom 1.2.3.4:5 [RECORD:ID=22&RID=201-1&MAC=x]";
  fs::create_directories(LogFile().parent_path());
  testing::WriteFileBytes(LogFile(), log);
  EXPECT_EQ(Restart(1, false), 2);
  std::string reply;
  EXPECT_TRUE(run_->duplicates.CheckAndRemember(DuplicateKey("199-1", "x"), &reply));
  EXPECT_EQ(reply, std::string("RECORD:ID=20\0", 13));
  EXPECT_TRUE(run_->duplicates.CheckAndRemember(DuplicateKey("200-1", "x] "), &reply));
  EXPECT_EQ(reply, std::string("RECORD:ID=21\0", 13));
  // The last entry, which no day file shows: the restart may have cut it short.
  for (const char* rid :
       {"101-1", "102-1", "103-1", "104-1", "105-1", "106-1", "107\\x0D-1", "108-1"}) {
    EXPECT_FALSE(run_->duplicates.CheckAndRemember(DuplicateKey(rid, "1.2.3.4:5"))) << rid;
  }
  EXPECT_FALSE(run_->duplicates.CheckAndRemember(DuplicateKey("201-1", "x")));
}

// Where daylight saving ends, the clock shows 02:00 to 03:00 twice: an entry of the first
// such hour is no copy of a record received in the second, though its stamp says so.
TEST_F(DuplicateSeedTest, AStampTheClockShowedTwiceIsNotTakenForNow) {
  if (!testing::LocalZoneIsBerlin()) GTEST_SKIP() << "needs the Europe/Berlin time zone";
  const platform::Seconds summer = testing::LocalTime(2017, 10, 29, 1, 30, 0) + 3600;
  clock_.Set(summer);  // 02:30:00 summer time
  ASSERT_EQ(Plain(kPlainRecord), kPlainAck);
  EXPECT_EQ(Restart(3600 + 5, false), 0);  // 02:30:05 winter time
  EXPECT_FALSE(run_->duplicates.CheckAndRemember(PlainRecordKey(kPlainRecord, "127.0.0.1:5000")));
}

// A day's log can be tens of megabytes: only its end is read, and when the window holds
// more than the first read, the read grows.
TEST_F(DuplicateSeedTest, BusyLogIsReadFromItsEnd) {
  std::string log(kSeedFirstRead * 3, 'x');
  log += "\r\n";
  for (int i = 0; i < 2000; ++i) {
    log += "2017-11-01   08:05:09   recvfrom 1.2.3.4:5 [RECORD:ID=" + std::to_string(i) +
           "&RID=" + std::to_string(1000 + i) + "-1&" + std::string(100, 'v') + "]\r\n";
  }
  ASSERT_GT(log.size(), kSeedFirstRead * 4);
  fs::create_directories(LogFile().parent_path());
  testing::WriteFileBytes(LogFile(), log);
  EXPECT_EQ(Restart(2, false), static_cast<int>(DuplicateFilter::kSlots));
  EXPECT_TRUE(run_->duplicates.CheckAndRemember(DuplicateKey("1000-1", "1.2.3.4:5")))
      << "the window's first entry";
}

}  // namespace
}  // namespace pelmora
