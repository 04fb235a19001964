// Forwarding: the receive loops put every filed record into the outbox before they answer,
// and only those; the forwarder sends the outbox in order, marks only what the store
// committed, sends a batch again whose commit went unanswered without doubling a call,
// says once that the store is away and once that it is back, and says from where the store
// misses records when the outbox is full.
#include "server/forward/forwarder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server/receive/encrypted_receiver.h"
#include "server/receive/plain_receiver.h"
#include "tests/support/test_support.h"

namespace pelmora::forward {
namespace {

using testing::LocalTime;
using testing::ReadFileBytes;
using testing::TempFolder;

// The store as a map of keys: a row whose key is there already is left out.
class FakeStore : public StoreClient {
 public:
  bool reachable = true;
  // The next insert is committed, but its answer is lost.
  bool lose_next_answer = false;
  int batches = 0;
  // A row with this RID is refused with the rest of its batch, as a value out of range is.
  std::string refused_rid = "none";
  std::vector<std::string> records;  // the record column of every row kept, in order
  // The cost and the tariff's version of every row kept, by its record column.
  std::map<std::string, std::pair<std::string, std::string>> costs;
  int version = kSchemaVersion;
  std::map<std::tuple<int, std::string, std::string, std::string, std::string>, int> keys;

  bool Connect(std::string* error) override {
    if (!reachable) *error = "connection refused";
    return reachable;
  }
  InsertResult Insert(const std::vector<StoreRow>& rows, std::string* error,
                      size_t* inserted) override {
    if (!reachable) {
      *error = "server closed the connection unexpectedly";
      return InsertResult::kFailed;
    }
    for (const StoreRow& row : rows) {
      if (row.cells[2] == refused_rid) {
        *error = "value \"99999999999\" is out of range for type integer";
        return InsertResult::kRefused;
      }
    }
    ++batches;
    size_t new_rows = 0;
    for (const StoreRow& row : rows) {
      // site, device, rid, started_at, segment
      const auto key = std::make_tuple(static_cast<int>(row.kind), *row.cells[1], *row.cells[2],
                                       row.cells[4].value_or("NULL"), *row.cells[3]);
      if (keys[key]++ == 0) {
        const std::string record = **CellOf(row, "record");
        records.push_back(record);
        costs[record] = {CellOf(row, "cost_fen")->value_or("NULL"),
                         CellOf(row, "tariff_version")->value_or("NULL")};
        ++new_rows;
      }
    }
    if (lose_next_answer) {
      lose_next_answer = false;
      *error = "server closed the connection unexpectedly";
      return InsertResult::kFailed;
    }
    if (inserted != nullptr) *inserted = new_rows;
    return InsertResult::kCommitted;
  }
  void Disconnect() override {}
  int schema_version() const override { return version; }
};

std::string PlainRecord(int id, const char* mac = "02:00:00:01:02:03",
                        const std::string& call = "TYPE=OU&CPN=8001&CDPN=02112345678") {
  return "RECORD:ID=" + std::to_string(id) + "&RID=88" + std::to_string(id) + "-1&" + call +
         "&TIME-S=171101080509&DURATION=5&ROUTE=IP&MAC=" + mac;
}

// A workbook that takes every record.
class TakingWorkbook : public WorkbookSink {
 public:
  bool FileRecord(RecordStore&, const FieldMap&, std::wstring_view, const std::wstring*) override {
    return true;
  }
  bool EndsWithRecord(RecordStore&, const FieldMap&, const std::wstring*) override { return false; }
};

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.AreaCode = L"0755";
    settings_.ExeFolderA = folder_.path().string();
    EnsureSpecialNumberFile(platform::DefaultFileSystem(), store_.SpecialNumberFile());
    store_.set_workbook_sink(&workbook_);
    ASSERT_TRUE(outbox_->Open().ok());
    MakeForwarder();
  }

  // A new forwarder (as after a restart); `keep_store`: with the store's rows so far.
  void MakeForwarder(bool keep_store = false) {
    auto client = std::make_unique<FakeStore>();
    if (keep_store && fake_ != nullptr) *client = *fake_;
    forwarder_.reset();
    fake_ = client.get();
    ForwardOptions options;
    options.site = "shenzhen";
    options.batch_entries = 100;
    options.day_files = {folder_.wide(), {}};
    forwarder_ = std::make_unique<Forwarder>(store_, lock_, *outbox_, std::move(client), options);
    plain_.set_forwarder(forwarder_.get());
  }

  void ReopenOutbox(OutboxOptions options, bool keep_store = false) {
    forwarder_->Stop();
    outbox_ = std::make_unique<Outbox>(platform::DefaultFileSystem(), folder_.wide(), options);
    ASSERT_TRUE(outbox_->Open().ok());
    MakeForwarder(keep_store);
  }

  std::vector<OutboxEntry> Unsent() {
    std::vector<OutboxEntry> entries;
    EXPECT_TRUE(outbox_->ReadFrom(0, 1000000, 1u << 30, &entries).ok());
    return entries;
  }

  std::string Log() { return ReadFileBytes(folder_.path() / "log" / "20171101.log"); }

  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  void AppendPlain(int first, int last) {
    std::vector<std::string> texts;
    for (int id = first; id <= last; ++id) texts.push_back(PlainRecord(id));
    std::vector<PlainDatagram> batch;
    for (const std::string& text : texts) batch.push_back({text, sender_});
    std::vector<PlainReply> replies;
    plain_.HandleBatch(batch.data(), batch.size(), &replies);
  }

  TempFolder folder_;
  testing::FakeClock clock_{LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  RecordStore store_{settings_, folder_.wide(), clock_, platform::DefaultFileSystem()};
  TakingWorkbook workbook_;
  DuplicateFilter duplicates_{clock_};
  std::mutex lock_;
  std::unique_ptr<Outbox> outbox_ =
      std::make_unique<Outbox>(platform::DefaultFileSystem(), folder_.wide());
  FakeStore* fake_ = nullptr;
  std::unique_ptr<Forwarder> forwarder_;
  PlainReceiver plain_{store_, duplicates_};
  EncryptedReceiver encrypted_{store_, duplicates_};
  platform::SocketAddress sender_{0x7F000001, 5000};
};

TEST_F(ForwarderTest, LoopsPutEachFiledRecordInTheOutboxAndNothingElse) {
  plain_.set_forwarder(forwarder_.get());
  encrypted_.set_forwarder(forwarder_.get());
  // Plain: two records, a copy, a text that is no record, a record without MAC (not filed).
  const std::vector<std::string> texts = {PlainRecord(1), PlainRecord(2), PlainRecord(1), "HELLO",
                                          "RECORD:ID=9&RID=1-1&TYPE=OU"};
  std::vector<PlainDatagram> batch;
  for (const std::string& text : texts) batch.push_back({text, sender_});
  std::vector<PlainReply> replies;
  plain_.HandleBatch(batch.data(), batch.size(), &replies);
  // Encrypted: a call of two lines, a line without MAC (a workbook's), and a line the TYPE
  // filter leaves out of the day files.
  settings_.TypeFilter = L"OUIN";
  std::vector<IncomingText> datagrams = {
      {L"RECORD:ID=20&RID=9001-1&TYPE=OU&ACCOUNT=张三&CPN=8006&CDPN=02087654321&TIME-S="
       L"171101140000&"
       L"DURATION=120&ROUTE=IP&TRUNKN=1&MAC=02:00:00:0a:0b:0c\n"
       L"RECORD:ID=21&RID=9001-2&TYPE=OU&CPN=8006&CDPN=02087654321&TIME-S=171101140200&"
       L"DURATION=45&ROUTE=IP&TRUNKN=2&MAC=02:00:00:0a:0b:0c",
       L"127.0.0.1", 5001},
      {L"RECORD:ID=30&TIME=11-01 08:05:09&DURATION=3725&TYPE=OU&CPN=8001&CDPN=1&ROUTE=IP",
       L"127.0.0.1", 5002},
      {L"RECORD:ID=40&RID=9100-1&TYPE=FW&CDPN=1&TIME-S=171101140000&DURATION=1&ROUTE=IP&"
       L"MAC=02:00:00:0a:0b:0c",
       L"127.0.0.1", 5003},
  };
  std::vector<OutgoingText> answers;
  encrypted_.HandleBatch(datagrams, &answers);

  std::vector<std::pair<RecordKind, std::string>> got;
  size_t in_gbk = 0;
  for (const OutboxEntry& entry : Unsent()) {
    if (entry.text.find("ACCOUNT=" + testing::Gbk(L"张三") + "&") != std::string::npos) ++in_gbk;
    got.emplace_back(entry.kind, entry.text.substr(entry.text.find('\n') + 1, 20));
  }
  const std::vector<std::pair<RecordKind, std::string>> expected = {
      {RecordKind::kSegmentLine, "RECORD:ID=1&RID=881-"},
      {RecordKind::kCombinedCall, "RECORD:ID=1&RID=881-"},
      {RecordKind::kSegmentLine, "RECORD:ID=2&RID=882-"},
      {RecordKind::kCombinedCall, "RECORD:ID=2&RID=882-"},
      {RecordKind::kSegmentLine, "RECORD:ID=20&RID=900"},
      {RecordKind::kSegmentLine, "RECORD:ID=21&RID=900"},
      {RecordKind::kCombinedCall, "RECORD:RID=9001-1&AC"},
      {RecordKind::kWorkbookRecord, "RECORD:ID=30&TIME=11"},
  };
  EXPECT_EQ(expected, got);
  EXPECT_EQ(2u, in_gbk) << "the line and the combined record, in GBK";
}

// Each row carries what the call cost by tariff.ini beside the server, and the tariff's
// version; the tariff is read again when the file changes.
TEST_F(ForwarderTest, RowsCarryTheirCostAndTheTariffsVersion) {
  testing::WriteFileBytes(folder_.path() / "tariff.ini",
                          testing::Gbk(L"version = t1\n[长途]\nmatch = 国内长途\nunit = 60 30\n"
                                       L"[特服]\nmatch = 特服电话\nunit = 60 10\n"));
  const struct {
    const char* call;  // TYPE, CPN, CDPN of a plain record of 5 s
    const char* cost;  // its row's cost
  } kCases[] = {
      {"TYPE=OU&CPN=8001&CDPN=02112345678", "30"},  // domestic (area 0755): one unit
      {"TYPE=OU&CPN=8001&CDPN=10086", "10"},        // special, tele.ini
      {"TYPE=FW&CPN=8001&CDPN=02112345678", "30"},  // FW: its number classified as outgoing
      {"TYPE=IN&CPN=02112345678&CDPN=8001", "0"},   // not charged
      {"TYPE=OU&CPN=8001&CDPN=87654321", "NULL"},   // local: no rule
  };
  std::vector<std::string> texts;
  for (const auto& c : kCases)
    texts.push_back(PlainRecord(static_cast<int>(texts.size()) + 1, "02:00:00:01:02:03", c.call));
  std::vector<PlainDatagram> batch;
  for (const std::string& text : texts) batch.push_back({text, sender_});
  std::vector<PlainReply> replies;
  plain_.HandleBatch(batch.data(), batch.size(), &replies);
  while (forwarder_->SendOnce()) {
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(std::make_pair(std::string(kCases[i].cost), std::string("t1")),
              fake_->costs[texts[i]])
        << kCases[i].call;
  }
  EXPECT_EQ(1u, Count(Log(), "tariff.ini read for the store's costs: version t1"));

  // The file changes: the next rows are rated by the new tariff.
  testing::WriteFileBytes(folder_.path() / "tariff.ini",
                          testing::Gbk(L"version = t2\n[长途]\nmatch = 国内长途\nunit = 1 1\n"));
  AppendPlain(50, 50);
  while (forwarder_->SendOnce()) {
  }
  EXPECT_EQ(std::make_pair(std::string("5"), std::string("t2")), fake_->costs[PlainRecord(50)]);
  EXPECT_EQ(1u, Count(Log(), "tariff.ini read for the store's costs: version t2"));
}

// A store whose tables are of version 1 still gets every record; the event log says once
// that the costs wait for the administrator.
TEST_F(ForwarderTest, AStoreOfVersionOneGetsTheRecordsAndTheLogSaysSoOnce) {
  fake_->version = 1;
  AppendPlain(1, 3);
  while (forwarder_->SendOnce()) {
  }
  AppendPlain(4, 5);
  while (forwarder_->SendOnce()) {
  }
  EXPECT_EQ(10u, fake_->records.size());
  EXPECT_EQ(1u, Count(Log(),
                      "the store's tables are of version 1: records are forwarded without their "
                      "cost until the store's administrator runs store_schema.sql again"));
}

TEST_F(ForwarderTest, SendsInOrderAndMarksOnlyWhatTheStoreCommitted) {
  plain_.set_forwarder(forwarder_.get());
  AppendPlain(1, 120);  // 240 entries
  // Away: nothing is marked, and the event log says so once.
  fake_->reachable = false;
  EXPECT_FALSE(forwarder_->SendOnce());
  EXPECT_FALSE(forwarder_->SendOnce());
  EXPECT_EQ(0u, outbox_->sent_up_to());
  EXPECT_EQ(1u, Count(Log(),
                      "store not reached: connection refused; the records wait in the "
                      "outbox from sequence 1"));
  // Back; the first commit's answer is lost: the batch goes again, and no call is doubled.
  fake_->reachable = true;
  fake_->lose_next_answer = true;
  EXPECT_FALSE(forwarder_->SendOnce());
  EXPECT_EQ(0u, outbox_->sent_up_to());
  while (forwarder_->SendOnce()) {
  }
  EXPECT_EQ(240u, outbox_->sent_up_to());
  EXPECT_EQ(4, fake_->batches);  // 100, 100 again, 100, 40
  ASSERT_EQ(240u, fake_->records.size());
  for (int id = 1; id <= 120; ++id) {
    EXPECT_EQ(PlainRecord(id), fake_->records[2 * (id - 1)]);
  }
  for (const auto& [key, times] : fake_->keys) EXPECT_LE(times, 2);
  EXPECT_EQ(1u, Count(Log(), "store reached: forwarding from outbox sequence 1\r\n"));
  // The forwarder starts again from the mark: nothing is sent twice.
  MakeForwarder();
  EXPECT_FALSE(forwarder_->SendOnce());
  EXPECT_EQ(0, fake_->batches);
}

// One row the store will not take stops neither its batch nor the rows after it.
TEST_F(ForwarderTest, ARowTheStoreRefusesIsLeftOutAndSaidSo) {
  plain_.set_forwarder(forwarder_.get());
  AppendPlain(1, 5);
  fake_->refused_rid = "00000000000000883-1";
  EXPECT_TRUE(forwarder_->SendOnce());
  EXPECT_EQ(10u, outbox_->sent_up_to());
  EXPECT_EQ(8u, fake_->records.size());
  EXPECT_EQ(1u, Count(Log(),
                      "outbox entry 5 refused by the store (value \"99999999999\" is out "
                      "of range for type integer): left out\r\n"));
  EXPECT_EQ(1u, Count(Log(), "outbox entry 6 refused by the store"));
}

TEST_F(ForwarderTest, AnEntryThatIsNoRecordIsLeftOutAndSaidSo) {
  ASSERT_TRUE(outbox_->Append(RecordKind::kSegmentLine, "no header").ok());
  ASSERT_TRUE(
      outbox_
          ->Append(RecordKind::kSegmentLine,
                   EntryText(clock_.Now(), CallType::kNone, RecordChannel::kPlain, PlainRecord(7)))
          .ok());
  EXPECT_TRUE(forwarder_->SendOnce());
  EXPECT_EQ(2u, outbox_->sent_up_to());
  EXPECT_EQ(std::vector<std::string>{PlainRecord(7)}, fake_->records);
  EXPECT_EQ(1u, Count(Log(), "outbox entry 1 cannot be forwarded (no header line): left out"));
}

TEST_F(ForwarderTest, AFullOutboxSaysFromWhereTheStoreMissesRecordsAndTakesThemAgainLater) {
  // 1 MB: segments of 256 KiB, about 500 records' entries each.
  OutboxOptions options;
  options.max_bytes = 1 << 20;
  ReopenOutbox(options);
  plain_.set_forwarder(forwarder_.get());
  fake_->reachable = false;
  // Records until the outbox takes no more: the batch that does not fit is filed all the same.
  int id = 0;
  uint64_t next = 0;
  for (int batch = 0; batch < 10000 && next != outbox_->next_sequence(); ++batch) {
    next = outbox_->next_sequence();
    AppendPlain(id + 1, id + 3);
    id += 3;
  }
  AppendPlain(id + 1, id + 3);  // three more, with nothing said again
  AppendPlain(id + 4, id + 4);  // one that would fit: the outbox waits until it is half empty
  id += 4;
  EXPECT_EQ(next, outbox_->next_sequence());
  const std::string full = "outbox full (1 MB): forwarding stopped at outbox sequence " +
                           std::to_string(next) +
                           "; the records filed from 2017-11-01 on are in the day files only: "
                           "once the store has caught up, resend them with pelmora "
                           "--resend-from-day-files 2017-10-31\r\n";
  EXPECT_EQ(1u, Count(Log(), full)) << Log();
  // The day files have them all the same.
  const std::string day_file =
      ReadFileBytes(folder_.path() / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt");
  EXPECT_EQ(static_cast<size_t>(id), Count(day_file, "02112345678"));
  // The store comes back and the outbox empties: records are taken again.
  fake_->reachable = true;
  while (forwarder_->SendOnce()) {
  }
  AppendPlain(id + 1, id + 1);
  EXPECT_EQ(next + 2, outbox_->next_sequence());
  EXPECT_EQ(1u, Count(Log(), "outbox takes records again: forwarding resumed at outbox sequence " +
                                 std::to_string(next) + "\r\n"));
}

// The segment files of the outbox, oldest first, and where in them each entry starts.
struct EntryPlace {
  std::filesystem::path segment;
  size_t offset = 0, bytes = 0;
  bool last_in_segment = false;
};

std::map<uint64_t, EntryPlace> EntryPlaces(const std::filesystem::path& folder) {
  std::map<uint64_t, EntryPlace> places;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.size() != 20) continue;
    const std::string bytes = ReadFileBytes(item.path());
    OutboxEntry entry;
    size_t used = 0;
    uint64_t last = 0;
    for (size_t at = 0;
         DecodeEntry(std::string_view(bytes).substr(at), &entry, &used) == DecodeStatus::kEntry;
         at += used) {
      places[entry.sequence] = {item.path(), at, used, false};
      last = entry.sequence;
    }
    if (last != 0) places[last].last_in_segment = true;
  }
  return places;
}

struct DamageCase {
  const char* name;
  bool sent, at_end, store_away, restart;
};

class DamagedOutboxTest : public ForwarderTest, public ::testing::WithParamInterface<DamageCase> {};

// One byte changed on the disk in an entry of the outbox, sent or not yet, in the middle or
// at the end of a segment, while the store is away or not, with or without a restart
// afterwards: forwarding goes on with the next whole entry, the event log names the lost
// numbers and their days, the server resends those days from the day files, numbers never
// go back, and every acknowledged record ends in the store exactly once.
TEST_P(DamagedOutboxTest, NoAcknowledgedRecordIsLost) {
  const DamageCase& c = GetParam();
  const OutboxOptions small{.max_bytes = 0, .segment_bytes = 4096};
  ReopenOutbox(small);
  AppendPlain(1, 40);  // 80 entries, in several segments
  if (c.sent) {
    while (forwarder_->SendOnce()) {
    }
    ASSERT_EQ(80u, outbox_->sent_up_to());
  }
  const auto places = EntryPlaces(folder_.path() / "outbox");
  ASSERT_GT(places.size(), 20u);
  // The entry to damage: sent or not, in the middle or the last of its segment (the first
  // such unsent one, the last such sent one).
  uint64_t damaged = 0;
  for (const auto& [sequence, place] : places) {
    if ((sequence <= outbox_->sent_up_to()) == c.sent && place.last_in_segment == c.at_end &&
        sequence >= places.begin()->first + 3) {
      damaged = sequence;
      if (!c.sent) break;
    }
  }
  ASSERT_NE(0u, damaged);
  fake_->reachable = !c.store_away;
  const EntryPlace& place = places.at(damaged);
  std::string bytes = ReadFileBytes(place.segment);
  bytes[place.offset + place.bytes / 2] ^= 0x04;
  testing::WriteFileBytes(place.segment, bytes);
  if (!c.sent && !c.store_away) {
    EXPECT_TRUE(forwarder_->SendOnce());
  }

  AppendPlain(41, 60);  // acknowledged after the damage
  const uint64_t next = outbox_->next_sequence();
  int records = 60;
  if (c.restart) {
    ReopenOutbox(small, true);
    EXPECT_GE(outbox_->next_sequence(), next) << "numbers never go back";
    fake_->reachable = !c.store_away;
    AppendPlain(61, 70);
    records = 70;
  }
  if (c.store_away) {
    EXPECT_FALSE(forwarder_->SendOnce());
  }
  fake_->reachable = true;
  for (int round = 0; round < 50 && forwarder_->SendOnce(); ++round) {
  }
  forwarder_->SendOnce();  // caught up: the days are resent
  EXPECT_EQ(outbox_->sent_up_to() + 1, outbox_->next_sequence());

  // Each record once in each table: the store's keys, and no row kept twice.
  std::map<std::pair<int, std::string>, int> rows;
  for (const auto& [key, times] : fake_->keys) ++rows[{std::get<0>(key), std::get<2>(key)}];
  for (int id = 1; id <= records; ++id) {
    const std::string rid = "88" + std::to_string(id) + "-1";
    const std::string padded = std::string(19 - rid.size(), '0') + rid;
    for (const RecordKind table : {RecordKind::kSegmentLine, RecordKind::kCombinedCall}) {
      EXPECT_EQ(1, (rows[{static_cast<int>(table), padded}])) << "record " << id;
    }
  }
  EXPECT_EQ(rows.size(), static_cast<size_t>(2 * records));
  EXPECT_EQ(fake_->records.size(), static_cast<size_t>(2 * records));

  const std::string log = Log();
  if (c.sent) {
    // Its record is in the store already: nothing was lost, nothing is resent.
    EXPECT_EQ(0u, Count(log, "were lost")) << log;
    EXPECT_EQ(0u, Count(log, "resent")) << log;
    return;
  }
  const std::string range = std::to_string(damaged) + " to " + std::to_string(damaged);
  EXPECT_EQ(1u, Count(log, "outbox entries " + range +
                               " were lost to a damaged outbox file (filed on 2017-11-01): the "
                               "server resends the day files of 2017-10-31 to 2017-11-01 to the "
                               "store\r\n"))
      << log;
  EXPECT_EQ(1u, Count(log, "were lost")) << log;
  EXPECT_EQ(1u, Count(log,
                      "day files of 2017-10-31 to 2017-11-01 resent to the store for "
                      "outbox entries " +
                          range + ": "))
      << log;
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "outbox" / "resend"));
}

INSTANTIATE_TEST_SUITE_P(
    FlippedBytes, DamagedOutboxTest,
    ::testing::Values(DamageCase{"UnsentMiddleStoreAway", false, false, true, false},
                      DamageCase{"UnsentMiddleStoreAwayRestart", false, false, true, true},
                      DamageCase{"UnsentEndStoreAway", false, true, true, false},
                      DamageCase{"UnsentEndStoreUpRestart", false, true, false, true},
                      DamageCase{"UnsentMiddleStoreUp", false, false, false, false},
                      DamageCase{"SentMiddleStoreUp", true, false, false, false},
                      DamageCase{"SentMiddleStoreUpRestart", true, false, false, true},
                      DamageCase{"SentEndStoreAwayRestart", true, true, true, true},
                      DamageCase{"SentEndStoreUp", true, true, false, false}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(ForwarderTest, TheThreadSendsWhatTheLoopAppends) {
  plain_.set_forwarder(forwarder_.get());
  forwarder_->Start();
  for (int id = 1; id <= 30; ++id) {
    std::lock_guard lock(lock_);
    AppendPlain(id, id);
  }
  for (int wait = 0; wait < 1000 && outbox_->sent_up_to() < 60; ++wait) {
    platform::SleepMilliseconds(10);
  }
  forwarder_->Stop();
  EXPECT_EQ(60u, outbox_->sent_up_to());
}

}  // namespace
}  // namespace pelmora::forward
