// The resend command over a server folder of its own: which day files it reads (the days
// asked for, both records trees, not the err branch, not the comma-separated files), what it
// says, its exit statuses, and that resending twice leaves the store as it was.
#include "server/forward/day_file_resend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <tuple>

#include "platform/text.h"
#include "server/core/message.h"
#include "server/storage/call_type.h"
#include "server/storage/record_lines.h"
#include "tests/support/test_support.h"

namespace pelmora::forward {
namespace {

using ::testing::HasSubstr;
using testing::LocalTime;
using ::testing::Not;
using testing::WriteFileBytes;

// StoreLine puts this word into the STORE line and the tests search for it: it must reach the
// store's connection string and must not appear in what the command prints.
constexpr char kPassword[] = "s3cret-word";

// The store as a set of keys; what it was given, batch by batch.
struct StoreState {
  // When false, Connect and Insert both fail with an error text, and Insert records nothing.
  bool reachable = true;
  std::string connection;
  // Kind, site/device, RID, start time and segment, in that order; a row equal in all five counts
  // as one the store has already.
  std::set<std::tuple<int, std::string, std::string, std::string, std::string>> keys;
  std::vector<size_t> batches;
  // Repeats are kept here too, so this shows what was sent, while keys shows what the store would
  // hold.
  std::vector<StoreRow> rows;
};

// The client keeps only a reference to the state, so the state must outlive it; this lets a second
// run with a new client meet the keys left by the first.
class FakeStore : public StoreClient {
 public:
  explicit FakeStore(StoreState& state) : state_(state) {}
  bool Connect(std::string* error) override {
    if (!state_.reachable) *error = "connection refused";
    return state_.reachable;
  }
  // A repeated key is no error: the batch still commits, and the row is just not counted as new.
  // The bool from emplace adds 1 for a new key and 0 for a known one.
  InsertResult Insert(const std::vector<StoreRow>& rows, std::string* error,
                      size_t* inserted) override {
    if (!state_.reachable) {
      *error = "server closed the connection unexpectedly";
      return InsertResult::kFailed;
    }
    state_.batches.push_back(rows.size());
    size_t new_rows = 0;
    for (const StoreRow& row : rows) {
      // site, device, rid, started_at, segment
      new_rows += state_.keys
                      .emplace(static_cast<int>(row.kind), *row.cells[0] + "/" + *row.cells[1],
                               *row.cells[2], row.cells[4].value_or("NULL"), *row.cells[3])
                      .second;
      state_.rows.push_back(row);
    }
    // The count is optional, so a null pointer is passed over.
    if (inserted != nullptr) *inserted = new_rows;
    return InsertResult::kCommitted;
  }
  void Disconnect() override {}

 private:
  StoreState& state_;
};

// A plain record's old and new fixed-column lines and its comma-separated line, CR LF each.
struct PlainLines {
  std::string old_txt, new_txt, csv;
};
// The id goes into both ID and RID, so different ids give different store keys: id 1 has RID
// 881-1, id 2 has 882-1. The start is the same for all, 2026-12-14 08:05:09, and 65 s later the
// call ends at 08:06:14.
PlainLines LinesOf(int id) {
  const RecordFieldsA f = ExtractRecordFields(
      "RECORD:ID=" + std::to_string(id) + "&RID=88" + std::to_string(id) +
      "-1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=261214080509&DURATION=65&"
      "ROUTE=IP&TRUNKN=1&MAC=02:00:00:01:02:03");
  const std::string rid = PadRidA(f[kFieldRid]);
  const std::string& word = CallTypeWordGbk(CallType::kLocal);
  const std::string end = EndTimeTextA(f[kFieldTimeS], f[kFieldDuration]);
  return {OldTxtLineA(f, rid, word, end) + "\r\n", NewTxtLineA(f, rid, word, end) + "\r\n",
          CsvLineA(f, rid, word, end) + "\r\n"};
}

std::string EncryptedOldLine(const platform::Clock& clock) {
  FieldMap map;
  DecodeMessage(
      L"RECORD:ID=7&RID=9001-2&ACCOUNT=8006&TYPE=OU&CPN=8006&CDPN=02087654321&"
      L"TIME-S=261216090000&DURATION=45&ROUTE=IP&TRUNKN=2&MAC=02:00:00:0a:0b:0c",
      &map);
  // OldTxtLine gets no separate RID argument, unlike OldTxtLineA, so the padded form has to be in
  // the map before the line is built.
  map.Set(L"RID", PadRid(map.Get(L"RID")));
  const std::wstring end = EndTimeText(map.Get(L"TIME-S"), map.Get(L"DURATION"), clock);
  return platform::WideToGbk(OldTxtLine(map, CallTypeWord(CallType::kDomestic), end)) + "\r\n";
}

class DayFileResendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running as well.
    if (!testing::LocalZoneIsBerlin()) GTEST_SKIP() << "needs TZ=Europe/Berlin";
  }

  void WriteConfig(const std::string& lines) {
    WriteFileBytes(folder_.path() / "Pelmora.ini", lines);
  }
  std::string StoreLine() const {
    return "STORE=host=127.0.0.1 port=5432 dbname=cdr user=pelmora password=" +
           std::string(kPassword) + "\r\n";
  }
  void Write(const std::filesystem::path& path, const std::string& bytes) {
    // A fresh temporary folder has no device folders yet; create_directories also accepts those
    // that exist.
    std::filesystem::create_directories(path.parent_path());
    WriteFileBytes(path, bytes);
  }

  // Both output streams are emptied first, so each expectation sees one run only. store_ is left
  // alone, which is what makes a second run over the same files a resend.
  int Run(int year, int month, int day) {
    out_.str("");
    err_.str("");
    const ResendRequest request{folder_.wide(), year, month, day};
    return ResendFromDayFiles(
        request, platform::DefaultFileSystem(), clock_,
        [this](const std::string& connection) {
          // The connection string is kept as it was handed over, password included, so that a test
          // can compare it with the printed text.
          store_.connection = connection;
          return std::make_unique<FakeStore>(store_);
        },
        out_, err_);
  }

  testing::TempFolder folder_;
  // The clock's day closes the range: a run from the 12th takes the files of the 14th and the 16th
  // but not the one of the 17th.
  testing::FakeClock clock_{LocalTime(2026, 12, 16, 10, 0, 0)};
  StoreState store_;
  std::ostringstream out_, err_;
};

// Five lines count: two in old/ and two in new/ for the plain device, and one encrypted line. The
// comma-separated file, the err branch and the days outside the range would each raise that number
// if they were read.
TEST_F(DayFileResendTest, ReadsTheFixedColumnFilesOfTheDaysAskedForInBothTrees) {
  const std::filesystem::path cdr = folder_.path() / "cdr";
  WriteConfig(StoreLine() + "SITE=shenzhen\r\nPATH=" + cdr.string() + "\r\n");
  const std::filesystem::path plain = folder_.path() / "rec" / "02-00-00-01-02-03";
  const PlainLines a = LinesOf(1), b = LinesOf(2), before = LinesOf(3), after = LinesOf(4);
  Write(plain / "old" / "CDR_2026_12_14.txt",
        HeaderTextA(Layout::kOldTxt, "02-00-00-01-02-03") + a.old_txt + b.old_txt);
  Write(plain / "new" / "CDR_2026_12_14.txt",
        HeaderTextA(Layout::kNewTxt, "02-00-00-01-02-03") + a.new_txt + b.new_txt);
  Write(plain / "new" / "CDR_2026_12_14.csv", a.csv + b.csv);
  // The lines in these two files also start on 14 December, so it is the date in the file name
  // that keeps them out.
  Write(plain / "old" / "CDR_2026_12_11.txt", before.old_txt);
  Write(plain / "old" / "CDR_2026_12_17.txt", after.old_txt);
  const std::string encrypted = EncryptedOldLine(clock_);
  // The second line is cut short. It turns the exit status into a failure and is named on the
  // error stream, yet the whole line before it is still sent.
  Write(cdr / "02-00-00-0a-0b-0c" / "old" / "CDR_2026_12_16.txt",
        encrypted + "00000000000009001-3 cut sho\r\n");
  // This is the same record as above, so its key would not be new; only the number of lines, 6
  // instead of 5, would show that err had been read.
  Write(cdr / "err" / "02-00-00-0a-0b-0c" / "old" / "CDR_2026_12_16.txt", encrypted);

  EXPECT_EQ(kResendFailed, Run(2026, 12, 12));  // the cut-short line
  EXPECT_THAT(out_.str(), HasSubstr("host=127.0.0.1"));
  EXPECT_THAT(out_.str(), HasSubstr("as site shenzhen"));
  EXPECT_THAT(out_.str(), HasSubstr("resent 5 lines from 2 days of 2 devices: the store had 0 of "
                                    "them already\n"));
  EXPECT_THAT(err_.str(), HasSubstr("CDR_2026_12_16.txt line 2"));
  EXPECT_THAT(out_.str() + err_.str(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(store_.connection, HasSubstr(kPassword));
  size_t segments = 0;
  for (const StoreRow& row : store_.rows) {
    // The comparison adds 1 for each line from an old/ file: two plain and one encrypted make 3.
    segments += row.kind == RecordKind::kSegmentLine;
    EXPECT_EQ("shenzhen", *row.cells[0]);
  }
  EXPECT_EQ(3u, segments);

  // Resent again: the store keeps what it has.
  store_.rows.clear();
  // The keys were kept, so Insert reports 0 new rows for the five sent, and 5 - 0 = 5 were there
  // already.
  Run(2026, 12, 12);
  EXPECT_THAT(out_.str(), HasSubstr("resent 5 lines from 2 days of 2 devices: the store had 5 of "
                                    "them already\n"));
  EXPECT_EQ(5u, store_.keys.size());
}

// The rows read back from the day files carry their cost by tariff.ini beside the server, as
// the outbox's rows do: local calls by the word of the line; encrypted domestic call by its.
TEST_F(DayFileResendTest, RowsCarryTheirCostByTheServersTariff) {
  const std::filesystem::path cdr = folder_.path() / "cdr";
  WriteConfig(StoreLine() + "AREACODE=0755\r\nPATH=" + cdr.string() + "\r\n");
  WriteFileBytes(folder_.path() / "tariff.ini",
                 testing::Gbk(L"version = r1\n[本地]\nmatch = 市话\nunit = 60 11\n"));
  const std::filesystem::path plain = folder_.path() / "rec" / "02-00-00-01-02-03";
  const PlainLines a = LinesOf(1);
  Write(plain / "old" / "CDR_2026_12_14.txt", a.old_txt);
  Write(plain / "new" / "CDR_2026_12_14.txt", a.new_txt);
  Write(cdr / "02-00-00-0a-0b-0c" / "old" / "CDR_2026_12_16.txt", EncryptedOldLine(clock_));
  EXPECT_EQ(kResendDone, Run(2026, 12, 14)) << err_.str();
  // A multiset keeps the two equal local rows apart and makes the check independent of the order
  // in which the files are read.
  std::multiset<std::string> costs;
  for (const StoreRow& row : store_.rows) {
    // A missing cost becomes the text NULL, so a call without a rule cannot be mistaken for one
    // that costs 0.
    costs.insert(CellOf(row, "cost_fen")->value_or("NULL") + " " +
                 CellOf(row, "tariff_version")->value_or("NULL"));
  }
  // 65 s local: two units of 11, in old/ and new/; the domestic call has no rule.
  EXPECT_EQ(costs, (std::multiset<std::string>{"22 r1", "22 r1", "NULL r1"}));
}

TEST_F(DayFileResendTest, SendsInBatchesOfAThousandRows) {
  WriteConfig(StoreLine());
  std::string lines;
  // Each id has its own RID, so these are 2001 different rows; two full batches leave a last one
  // of a single row.
  for (int id = 1; id <= 2001; ++id) lines += LinesOf(id).old_txt;
  Write(folder_.path() / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2026_12_14.txt", lines);
  EXPECT_EQ(kResendDone, Run(2026, 12, 14)) << err_.str();
  EXPECT_EQ((std::vector<size_t>{1000, 1000, 1}), store_.batches);
  EXPECT_EQ("", err_.str());
}

TEST_F(DayFileResendTest, WithoutAStoreOrItsAnswerNothingIsSent) {
  // A readable day file is there in every case, so an empty store cannot be put down to having
  // nothing to send.
  Write(folder_.path() / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2026_12_14.txt",
        LinesOf(1).old_txt);
  struct Case {
    const char* name;
    std::string config;
    bool reachable;
    int status;
    const char* said;
  } cases[] = {
      {"no Pelmora.ini", "", true, kResendNoStore, "no STORE line"},
      {"no STORE line", "ENCRYPT=0\r\nSITE=x\r\n", true, kResendNoStore, "no STORE line"},
      {"a STORE line libpq cannot read", "STORE=host='unclosed\r\n", true, kResendNoStore,
       "cannot be read"},
      {"the store away", StoreLine(), false, kResendFailed, "cannot be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings of the case before must not leak into this one; remove does not fail if there
    // is no file. An empty config then means no Pelmora.ini at all.
    std::filesystem::remove(folder_.path() / "Pelmora.ini");
    if (!c.config.empty()) WriteConfig(c.config);
    store_.reachable = c.reachable;
    EXPECT_EQ(c.status, Run(2026, 12, 14));
    EXPECT_THAT(err_.str(), HasSubstr(c.said));
    EXPECT_THAT(err_.str(), Not(HasSubstr(kPassword)));
    // The closing summary starts with this word, so its absence shows that the run ended before
    // reporting any lines.
    EXPECT_THAT(out_.str(), Not(HasSubstr("resent")));
    EXPECT_TRUE(store_.rows.empty());
  }
}

}  // namespace
}  // namespace pelmora::forward
