/*
 * Checks the day's statistics from single IDs up to the text shown to people. IdRuns finds gaps in
 * one sender's numbering, Counters adds up batches per day and per device, and a snapshot taken
 * for a given time is what the text functions turn into JSON, a totals line or a status file. The
 * fixture in the middle sends datagrams through the real receivers into one Counters object, with
 * a fake clock and a file system that can be made to fail. Recovery is checked by rebuilding the
 * counters from the files those receivers wrote.
 */
#include "server/monitor/counters.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/text.h"
#include "server/monitor/recover.h"
#include "server/monitor/status_text.h"
#include "server/receive/encrypted_receiver.h"
#include "server/receive/plain_receiver.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

using Gaps = std::vector<std::pair<uint64_t, uint64_t>>;

// A gap is an inclusive range between the lowest and highest ID seen. A late ID shrinks, splits or
// closes a gap, while a number far below the highest can mean that the sender began counting
// again.
TEST(IdRunsTest, GapsBetweenLowestAndHighestAndRestartsOfTheNumbering) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    Gaps gaps;
    // Counts single IDs, not ranges: 10, 12, 15 lack 11, 13 and 14, which is 3 missing in two
    // gaps.
    uint64_t missing;
    size_t restarts;
  };
  // The order within a row matters. In 1, 2, 5, 1 the last ID is a late copy, but in 1, 2, 3,
  // 3000, 1 it is a restart, and the gap 4 to 2999 found before it stays counted. With 500, 501,
  // 499, 497 the lowest ID simply moves down to 497, leaving 498 missing.
  const Case cases[] = {
      {"in order", {1, 2, 3, 4}, {}, 0, 0},
      {"skipped", {1, 2, 3, 4, 5, 9, 10}, {{6, 8}}, 3, 0},
      {"two gaps", {10, 12, 15}, {{11, 11}, {13, 14}}, 3, 0},
      {"late one fills its gap", {1, 2, 4, 5, 3}, {}, 0, 0},
      {"resent copy", {1, 2, 2, 3}, {}, 0, 0},
      {"late one alone", {1, 5, 3}, {{2, 2}, {4, 4}}, 2, 0},
      {"late one joins the span after it", {1, 5, 4}, {{2, 3}}, 2, 0},
      {"late one joins the span before it", {1, 5, 2}, {{3, 4}}, 2, 0},
      {"late copy of an old one", {1, 2, 5, 1}, {{3, 4}}, 2, 0},
      {"a little below the lowest", {500, 501, 499, 497}, {{498, 498}}, 1, 0},
      // A gateway that starts counting again is no gap of thousands.
      {"restart at 1", {5000, 5001, 5002, 1, 2, 3}, {}, 0, 1},
      {"restart with a gap after it", {5000, 5001, 1, 3}, {{2, 2}}, 1, 1},
      // A number seen already, far below the highest: counting started again from below.
      {"restart onto numbers seen", {1, 2, 3, 3000, 1, 2}, {{4, 2999}}, 2996, 1},
  };
  for (const Case& c : cases) {
    IdRuns runs;
    for (const uint64_t id : c.ids) runs.Add(id);
    uint64_t missing = 0;
    // The limit of 100 ranges is above what any row produces, so nothing is cut off here.
    EXPECT_EQ(runs.Gaps(100, &missing), c.gaps) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
    EXPECT_EQ(runs.restarts(), c.restarts) << c.name;
  }
}

TEST(IdRunsTest, ShowsTheFirstRangesAndCountsThemAll) {
  IdRuns runs;
  // Adds the 100 even numbers from 0 to 198, which leaves 99 gaps of one ID each. The limit of 3
  // shortens the returned list but not the missing count. ID 0 counts like any other.
  for (uint64_t id = 0; id < 200; id += 2) runs.Add(id);
  uint64_t missing = 0;
  EXPECT_EQ(runs.Gaps(3, &missing), (Gaps{{1, 1}, {3, 3}, {5, 5}}));
  EXPECT_EQ(missing, 99u);
}

TEST(CountersTest, StartAgainFromZeroAtLocalMidnight) {
  // One minute before midnight: the offsets of 10 and 20 seconds below stay on this day, while 120
  // seconds lands at 00:01 on the next.
  const platform::Seconds evening = testing::LocalTime(2017, 11, 1, 23, 59, 0);
  Counters counters(evening);
  CounterBatch batch;
  batch.datagrams = 2;
  batch.acks_sent = 1;
  batch.records.push_back({"02-00-00-01-02-03", "7", CallType::kLocal});
  WriteFailures failures;
  failures.Add(FileKind::kDayCsv);
  counters.Add(batch, failures, evening + 10);
  CounterSnapshot before = counters.Snapshot(evening + 20);
  EXPECT_EQ(before.datagrams, 2u);
  EXPECT_EQ(before.total_records(), 1u);
  EXPECT_EQ(before.types[static_cast<size_t>(CallType::kLocal)], 1u);
  EXPECT_EQ(before.failed_writes[static_cast<size_t>(FileKind::kDayCsv)], 1u);
  ASSERT_EQ(before.devices.size(), 1u);
  EXPECT_EQ(before.devices[0].last_id, "7");

  // After midnight, even without a record since, the new day counts from zero; a failure
  // of yesterday is not today's.
  const CounterSnapshot after = counters.Snapshot(evening + 120);
  EXPECT_EQ(after.datagrams, 0u);
  EXPECT_EQ(after.total_records(), 0u);
  EXPECT_TRUE(after.devices.empty());
  EXPECT_EQ(after.failed_writes[static_cast<size_t>(FileKind::kDayCsv)], 0u);
  // The new day starts at midnight itself, not at the time of the snapshot that noticed the
  // change, and the start time of the counters survives it.
  EXPECT_EQ(after.day_start, testing::LocalTime(2017, 11, 2, 0, 0, 0));
  EXPECT_EQ(after.started, evening);
}

// Made-up MAC values, as any sender can send them, must not grow the day's table without
// bound: past the limit, devices are counted together and the totals still add up.
TEST(CountersTest, DevicesBeyondTheListAreCountedTogether) {
  const platform::Seconds morning = testing::LocalTime(2017, 11, 1, 8, 0, 0);
  Counters counters(morning);
  CounterBatch batch;
  // Added before the made-up devices so that it holds a row when the table fills up.
  batch.records.push_back({"02-00-00-00-00-01", "1", CallType::kLocal});
  counters.Add(batch, WriteFailures(), morning);
  constexpr int kMadeUp = 10000;
  // Spreads the index over the last three bytes, so every index gives a different MAC: 300 becomes
  // 0A-00-00-00-01-2C.
  auto made_up = [](int i) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "0A-00-00-%02X-%02X-%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF,
                  i & 0xFF);
    return std::string(mac);
  };
  // Each made-up device sends twice, in batches of 250 records.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kMadeUp; i += 250) {
      // The batch is reused, so it must be emptied first, or records already added would be
      // counted again.
      batch.Clear();
      for (int j = i; j < i + 250; ++j) batch.records.push_back({made_up(j), "7", CallType::kNone});
      counters.Add(batch, WriteFailures(), morning + 1);
    }
  }
  // The gateway listed before the table filled keeps its row; one recovered from the files
  // after it is counted with the others.
  batch.Clear();
  batch.records.push_back({"02-00-00-00-00-01", "2", CallType::kLocal});
  counters.Add(batch, WriteFailures(), morning + 2);
  // The table is full by now, so this new device gets no row and adds one device and one record to
  // the figures beyond the list.
  counters.AddRecovered(Channel::kPlain, "02-00-00-00-00-02", CallType::kLocal, morning);

  const CounterSnapshot c = counters.Snapshot(morning + 3);
  ASSERT_EQ(c.devices.size(), Counters::kMostDevices);
  // The first gateway takes one of the 4096 rows, which leaves 4095 for made-up devices.
  const uint64_t listed_made_up = Counters::kMostDevices - 1;
  const uint64_t beyond = kMadeUp - listed_made_up + 1;  // the recovered gateway too
  // 10000 - 4095 + 1 gives 5906 devices beyond the list. The device count may be off by 2 percent,
  // about 118, whereas the record counts around it must be exact.
  EXPECT_NEAR(static_cast<double>(c.devices_beyond), static_cast<double>(beyond), beyond * 0.02);
  // Each of the 5905 unlisted made-up devices sent twice and the recovered gateway adds one: 11811
  // records.
  EXPECT_EQ(c.records_beyond, 2 * (kMadeUp - listed_made_up) + 1);
  uint64_t listed_records = 0;
  for (const DeviceStatus& device : c.devices) listed_records += device.records;
  EXPECT_EQ(listed_records + c.records_beyond, c.total_records());
  // Two records from the first gateway, 20000 made-up ones and one recovered give 20003, which is
  // 8192 in the rows plus 11811 beyond them.
  EXPECT_EQ(c.total_records(), 2u * kMadeUp + 3);
  EXPECT_EQ(c.devices[0].device, "02-00-00-00-00-01");
  EXPECT_EQ(c.devices[0].records, 2u);
  // A listed device is still updated while the table is full.
  EXPECT_EQ(c.devices[0].last_id, "2");

  const std::string json = StatusJson(c, StatusContext());
  EXPECT_NE(json.find("\"devices_beyond\":{\"listed_at_most\":4096,\"devices\":" +
                      std::to_string(c.devices_beyond) +
                      ",\"records\":" + std::to_string(c.records_beyond) + "},"),
            std::string::npos)
      << json.substr(json.size() - 200);
  // The totals line adds the listed and the unlisted devices into one number.
  EXPECT_NE(TotalsLine(c).find(", devices " + std::to_string(4096 + c.devices_beyond) + ","),
            std::string::npos)
      << TotalsLine(c);

  // A new day has room again.
  const CounterSnapshot next_day = counters.Snapshot(morning + 86400);
  EXPECT_TRUE(next_day.devices.empty());
  EXPECT_EQ(next_day.devices_beyond, 0u);
  EXPECT_EQ(next_day.records_beyond, 0u);
}

// The receive loops count what they did with each datagram of a batch.
class CountingTest : public ::testing::Test {
 protected:
  CountingTest() {
    settings_.ExeFolderA = platform::WideToAnsi(folder_.wide());
    settings_.AreaCode = L"0755";
    // Runs before any test sets a fault on files_, so this file is not affected by the full-disk
    // test.
    EnsureSpecialNumberFile(files_, store_.SpecialNumberFile());
    // Both receivers report into the same counters, so one snapshot covers both channels.
    plain_.set_monitor(&counters_, nullptr);
    encrypted_.set_monitor(&counters_, nullptr);
  }
  CounterSnapshot Snapshot() { return counters_.Snapshot(clock_.Now()); }

  // The RID is derived from the ID, so calling this twice with the same arguments gives identical
  // text, which the receivers treat as a copy. TIME-S matches the fake clock's 2017-11-01
  // 08:05:09. The MAC is written with colons here, but the counters list it with dashes.
  static std::string Record(int id, const char* mac = "02:00:00:01:02:03") {
    return "RECORD:ID=" + std::to_string(id) + "&RID=88" + std::to_string(id) +
           "-1&TYPE=OU&CPN=8001&CDPN=02112345678&TIME-S=171101080509&DURATION=5&ROUTE=IP&MAC=" +
           mac;
  }

  // The order of the members matters: the store is built from the folder, settings, clock and
  // files above it, and the receivers from the store and the duplicate filter. Destruction runs
  // the other way, so the receivers go first.
  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  testing::FaultFileSystem files_;
  RecordStore store_{settings_, folder_.wide(), clock_, files_};
  DuplicateFilter duplicates_{clock_};
  Counters counters_{clock_.Now()};
  PlainReceiver plain_{store_, duplicates_};
  EncryptedReceiver encrypted_{store_, duplicates_};
  platform::SocketAddress sender_{0x7F000001, 5000};
};

TEST_F(CountingTest, PlainBatchCountsRecordsCopiesUnknownsAndGaps) {
  // Three new records, a copy of ID 2, a text that is no record, and a record without a MAC.
  const std::vector<std::string> texts = {Record(1), Record(2), Record(5),
                                          Record(2), "HELLO",   "RECORD:ID=9&RID=1-1&TYPE=OU"};
  std::vector<PlainDatagram> batch;
  for (const std::string& text : texts) batch.push_back({text, sender_});
  std::vector<PlainReply> replies;
  plain_.HandleBatch(batch.data(), batch.size(), &replies);

  const CounterSnapshot c = Snapshot();
  EXPECT_EQ(c.datagrams, 6u);
  EXPECT_EQ(c.records[static_cast<size_t>(Channel::kPlain)], 4u);  // the MAC-less one too
  EXPECT_EQ(c.duplicates, 1u);
  EXPECT_EQ(c.unknown, 1u);
  EXPECT_EQ(c.acks_sent, 4u);
  // Fewer acknowledgments than datagrams does not mean any were withheld. That counter is for
  // records that could not be stored, as the full-disk test shows.
  EXPECT_EQ(c.acks_withheld, 0u);
  // Only IDs 1, 2 and 5 are counted here: the record without a MAC has no called number to
  // classify, and the copy is not counted twice.
  EXPECT_EQ(c.types[static_cast<size_t>(CallType::kDomestic)], 3u);
  EXPECT_EQ(c.last_record, clock_.Now());
  // A record without a MAC adds to the channel's total but gets no device row.
  ASSERT_EQ(c.devices.size(), 1u);
  EXPECT_EQ(c.devices[0].device, "02-00-00-01-02-03");
  EXPECT_EQ(c.devices[0].records, 3u);
  EXPECT_EQ(c.devices[0].last_id, "5");
  // ID 9 came without a MAC, so it does not extend this device's range, and the only gap is 3 to
  // 4.
  EXPECT_EQ(c.devices[0].gaps, (Gaps{{3, 4}}));
  EXPECT_EQ(c.devices[0].first_seen, clock_.Now());
}

TEST_F(CountingTest, RecordsNowhereOnDiskAreWithheldAndTheFailedFilesCounted) {
  // A full disk: every day file and the log fail.
  testing::FaultFileSystem::Fault full;
  // Keeps the fault in force after the first failure, so that all the files checked below fail and
  // no copy of the record reaches the disk.
  full.and_later = true;
  files_.Fail(full);
  const std::string text = Record(1);
  const PlainDatagram datagram{text, sender_};
  std::vector<PlainReply> replies;
  plain_.HandleBatch(&datagram, 1, &replies);
  const CounterSnapshot c = Snapshot();
  EXPECT_EQ(c.acks_withheld, 1u);
  EXPECT_EQ(c.acks_sent, 0u);
  // A record that was not stored is not counted as received, only as withheld.
  EXPECT_EQ(c.total_records(), 0u);
  for (const FileKind kind :
       {FileKind::kDayTxt, FileKind::kDayCsv, FileKind::kDayOld, FileKind::kEventLog}) {
    // At least one failure per file is required. The exact number of attempts is left open.
    EXPECT_GE(c.failed_writes[static_cast<size_t>(kind)], 1u) << static_cast<int>(kind);
  }
}

TEST_F(CountingTest, EncryptedCallCountsEachRecordLineNotItsCombinedRecord) {
  // One datagram carries two records, one per line. It yields two counted records but a single
  // acknowledgment.
  const std::wstring call = platform::AnsiToWide(Record(7) + "\n" + Record(8));
  std::vector<OutgoingText> replies;
  encrypted_.HandleBatch({{call, L"127.0.0.1", 5000}}, &replies);
  const CounterSnapshot c = Snapshot();
  EXPECT_EQ(c.datagrams, 1u);
  EXPECT_EQ(c.records[static_cast<size_t>(Channel::kEncrypted)], 2u);
  EXPECT_EQ(c.acks_sent, 1u);
  ASSERT_EQ(c.devices.size(), 1u);
  EXPECT_EQ(c.devices[0].last_id, "8");
  EXPECT_EQ(c.devices[0].records, 2u);
}

TEST_F(CountingTest, RestartRecoversRecordsTypesIdsAndUnknownsFromTodaysFiles) {
  std::vector<std::string> texts;
  // Leaves 4 to 6 missing for the first device. The next record has ID 4 but comes from another
  // MAC, so it must not fill that gap.
  for (int id : {1, 2, 3, 7, 8}) texts.push_back(Record(id));
  texts.push_back(Record(4, "02:00:00:0A:0B:0C"));
  texts.push_back("HELLO");
  std::vector<PlainDatagram> batch;
  for (const std::string& text : texts) batch.push_back({text, sender_});
  std::vector<PlainReply> replies;
  plain_.HandleBatch(batch.data(), batch.size(), &replies);
  // Serves as the reference: the counters rebuilt from the files have to match it.
  const CounterSnapshot live = Snapshot();

  // Moves the clock on within the same day, so that a time taken from the files can be told from
  // the time of the restart.
  clock_.Advance(60);
  Counters restarted(clock_.Now());
  const Recovered recovered = RecoverCounters(store_, false, &restarted);
  // Five records from the first device and one from the second. HELLO is not among them but is
  // recovered into the unknown count.
  EXPECT_EQ(recovered.records, 6u);
  EXPECT_EQ(recovered.received, 6u);
  const CounterSnapshot c = restarted.Snapshot(clock_.Now());
  EXPECT_EQ(c.total_records(), live.total_records());
  EXPECT_EQ(c.unknown, 1u);
  for (size_t type = 0; type < CounterSnapshot::kTypes; ++type) {
    EXPECT_EQ(c.types[type], live.types[type]) << type;
  }
  ASSERT_EQ(c.devices.size(), live.devices.size());
  for (size_t d = 0; d < c.devices.size(); ++d) {
    EXPECT_EQ(c.devices[d].device, live.devices[d].device);
    EXPECT_EQ(c.devices[d].records, live.devices[d].records);
    EXPECT_EQ(c.devices[d].last_id, live.devices[d].last_id);
    EXPECT_EQ(c.devices[d].gaps, live.devices[d].gaps);
    // Equal although the restart came a minute later, so the time stems from the stored records
    // and not from the clock.
    EXPECT_EQ(c.devices[d].last_seen, live.devices[d].last_seen);
  }
  EXPECT_EQ(c.devices[0].gaps, (Gaps{{4, 6}}));
}

TEST_F(CountingTest, RecoveryOfAnEmptyFolderCountsNothing) {
  Counters restarted(clock_.Now());
  const Recovered recovered = RecoverCounters(store_, true, &restarted);
  // No record has been handled yet, so whatever the fixture's constructor put into the folder must
  // not be taken for one.
  EXPECT_EQ(recovered.records, 0u);
  EXPECT_EQ(restarted.Snapshot(clock_.Now()).total_records(), 0u);
}

TEST(StatusTextTest, HostileBytesNeverLeaveTheirJsonString) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain 12", "\"plain 12\""},
      {"quote\" back\\slash", "\"quote\\\" back\\\\slash\""},
      {"line\r\nend\x01", "\"line\\u000d\\u000aend\\u0001\""},
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"\xE5\xB8\x82", "\"\xE5\xB8\x82\""},           // UTF-8 kept
      {"\xC0\xAF\xFF", "\"\\ufffd\\ufffd\\ufffd\""},  // overlong and invalid bytes
      {"cut \xE5\xB8", "\"cut \\ufffd\\ufffd\""},     // a sequence cut short
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  for (const Case& c : cases) {
    std::string json;
    // The function adds the surrounding quotes itself, as the expected texts show.
    AppendJsonString(&json, c.text);
    EXPECT_EQ(json, c.json);
  }
  // Two GBK characters become two UTF-8 sequences of three bytes each.
  EXPECT_EQ(GbkToUtf8(testing::Gbk(L"市话")), "\xE5\xB8\x82\xE8\xAF\x9D");
}

TEST(StatusTextTest, TotalsLineAndStatusFile) {
  const platform::Seconds now = testing::LocalTime(2017, 11, 1, 8, 5, 9);
  Counters counters(now);
  CounterBatch batch;
  batch.datagrams = 3;
  batch.acks_sent = 2;
  batch.duplicates = 1;
  // IDs 1 and 4 from one device leave 2 and 3 missing. This shows up as "missing IDs 2" in the
  // totals line and as the range [2,3] in the JSON.
  batch.records = {{"02-00-00-01-02-03", "1", CallType::kLocal},
                   {"02-00-00-01-02-03", "4", CallType::kLocal}};
  counters.Add(batch, WriteFailures(), now);
  const CounterSnapshot snapshot = counters.Snapshot(now);
  EXPECT_EQ(TotalsLine(snapshot),
            "totals today: datagrams 3, records 2 (plain 2, encrypted 0), acknowledged 2, "
            "withheld 0, copies 1, unknown 0, failed writes 0, devices 1, missing IDs 2");
  StatusContext context;
  context.page_url = "http://127.0.0.1:8180/";
  // The status file has one key=value pair per line, each ended by CR LF, including the last. The
  // time of the last record is given in local time.
  EXPECT_EQ(StatusFileText(snapshot, context),
            "date=2017-11-01\r\nrecords=2\r\nlast=2017-11-01 08:05:09\r\n"
            "http=http://127.0.0.1:8180/\r\n");
  const std::string json = StatusJson(snapshot, context);
  EXPECT_NE(json.find("\"gaps\":[[2,3]]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"local\":2"), std::string::npos) << json;
}

// The alerts that hold now go with the status, past the day's end, until the alerter says
// otherwise.
TEST(StatusTextTest, AlertsHeldNowAreListedWhateverTheDay) {
  // A minute before midnight, so the later snapshots at 120 and 180 seconds fall on the next day,
  // when the day's counters have been reset but the alerts must remain.
  const platform::Seconds now = testing::LocalTime(2017, 11, 1, 23, 59, 0);
  Counters counters(now);
  // With no alerts the key is still present, as an empty list, and it is the last member of the
  // object.
  EXPECT_NE(StatusJson(counters.Snapshot(now), StatusContext()).find(",\"alerts\":[]}"),
            std::string::npos);
  // The first alert began at 23:58:00. Its start must keep that date in a snapshot taken after
  // midnight, and the quotes in its text must come out escaped.
  counters.SetAlerts({{"gateway_silent", "02:00:00:01:02:03", now - 60, 61, "silent \"61\""},
                      {"disk_low", "", now, 7, "disk"}});
  const std::string json = StatusJson(counters.Snapshot(now + 120), StatusContext());
  EXPECT_NE(json.find(",\"alerts\":[{\"condition\":\"gateway_silent\",\"mac\":"
                      "\"02:00:00:01:02:03\",\"since\":\"2017-11-01 23:58:00\",\"value\":61,"
                      "\"text\":\"silent \\\"61\\\"\"},{\"condition\":\"disk_low\",\"mac\":\"\","
                      "\"since\":\"2017-11-01 23:59:00\",\"value\":7,\"text\":\"disk\"}]}"),
            std::string::npos)
      << json;
  // Each call replaces the whole list, so an empty one ends both alerts.
  counters.SetAlerts({});
  EXPECT_NE(StatusJson(counters.Snapshot(now + 180), StatusContext()).find(",\"alerts\":[]}"),
            std::string::npos);
}

}  // namespace
}  // namespace pelmora
