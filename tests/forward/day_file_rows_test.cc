// Rows read back from the day files: a line made by the filer's own line routines must give
// the row that the same record's outbox entry gives (the key above all, so that the store
// keeps one row), and a line that no layout makes is refused.
#include "server/forward/day_file_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/text.h"
#include "server/core/message.h"
#include "tests/forward/row_columns.h"
#include "tests/support/test_support.h"

namespace pelmora::forward {
namespace {

using testing::Columns;
using testing::Gbk;
using testing::LocalTime;

// Both MakeDayFileRow and MakeRow are given this site, so the site column can be compared like the
// others.
constexpr char kSite[] = "深圳";

// The day-file line of a record (GBK), as the filer's path of its channel writes it.
std::string LineOf(RecordChannel channel, Layout layout, CallType type, const std::string& record,
                   const platform::Clock& clock) {
  // The plain path works on 8-bit fields throughout, and both of its layouts take an end time
  // worked out from start and duration.
  if (channel == RecordChannel::kPlain) {
    const RecordFieldsA fields = ExtractRecordFields(record);
    const std::string rid = PadRidA(fields[kFieldRid]);
    const std::string& word = CallTypeWordGbk(type);
    // The sum may cross midnight: a start of 170701235959 with 2 s ends at 170702000001.
    const std::string end = EndTimeTextA(fields[kFieldTimeS], fields[kFieldDuration]);
    return layout == Layout::kNewTxt ? NewTxtLineA(fields, rid, word, end)
                                     : OldTxtLineA(fields, rid, word, end);
  }
  // The encrypted path decodes to wide text, builds the line there and turns it into GBK only at
  // the end. The padded RID goes back into the map because the line routines read it from there.
  FieldMap map;
  DecodeMessage(platform::GbkToWide(record), &map);
  map.Set(L"RID", PadRid(map.Get(L"RID")));
  const std::wstring_view word = CallTypeWord(type);
  // The new layout gets no computed end here, since a combined record brings its own TIME-E; only
  // the old layout below needs one from start and duration.
  if (layout == Layout::kNewTxt) return platform::WideToGbk(NewTxtLine(map, word));
  const std::wstring end = EndTimeText(map.Get(L"TIME-S"), map.Get(L"DURATION"), clock);
  return platform::WideToGbk(OldTxtLine(map, word, end));
}

class DayFileRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests turn local times into instants, in summer as well as in winter, so they are
    // skipped in another time zone.
    if (!testing::LocalZoneIsBerlin()) GTEST_SKIP() << "needs TZ=Europe/Berlin";
  }
  // It must stay declared before clock_, which is initialised from it: members are initialised in
  // order of declaration.
  const platform::Seconds resent_ = LocalTime(2026, 12, 16, 9, 30, 0);
  testing::FakeClock clock_{resent_};
};

// Each record takes two ways to a row, once through its day-file line and once through an outbox
// entry, and the two rows are compared column by column.
TEST_F(DayFileRowsTest, LineGivesTheRowOfTheSameRecordsOutboxEntry) {
  const std::string plain =
      "RECORD:ID=0012&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
      "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03";
  // The kind decides the layout, and the channel decides which line routines are used. The records
  // include awkward values, such as a start of 17110115 and a duration of 1e3, for which both ways
  // must still agree.
  struct Case {
    const char* name;
    RecordChannel channel;
    RecordKind kind;
    CallType type;
    std::string record;
  } cases[] = {
      {"plain segment line", RecordChannel::kPlain, RecordKind::kSegmentLine, CallType::kLocal,
       plain},
      {"plain call", RecordChannel::kPlain, RecordKind::kCombinedCall, CallType::kLocal, plain},
      {"plain call in summer, no account, no call type, no trunk", RecordChannel::kPlain,
       RecordKind::kCombinedCall, CallType::kNone,
       "RECORD:ID=13&RID=8813-2&TYPE=IN&CPN=075512345678&CDPN=8001&TIME-S=170701235959&"
       "DURATION=2&ROUTE=XO&MAC=02:00:00:01:02:03"},
      {"plain segment line with a number longer than its column, a word of four characters",
       RecordChannel::kPlain, RecordKind::kSegmentLine, CallType::kInternational,
       "RECORD:ID=14&RID=8814&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=00442079460123456789012345678&"
       "TIME-S=171101080509&DURATION=3725&ROUTE=IP&TRUNKN=2&MAC=02:00:00:01:02:03"},
      {"plain segment line with a GBK account and a blank in its RID", RecordChannel::kPlain,
       RecordKind::kSegmentLine, CallType::kInternalLine,
       "RECORD:ID=15&RID=88 15-1&ACCOUNT=" + Gbk(L"张三") +
           "&TYPE=LO&CPN=8001&CDPN=8002&TIME-S=171101080509&DURATION=9&ROUTE=IC&TRUNKN=0&"
           "MAC=02:00:00:01:02:03"},
      {"encrypted segment line, a word of four characters", RecordChannel::kEncrypted,
       RecordKind::kSegmentLine, CallType::kDomestic,
       "RECORD:ID=7&RID=9001-2&ACCOUNT=8006&TYPE=OU&CPN=8006&CDPN=02087654321&"
       "TIME-S=171101140200&DURATION=45&ROUTE=IP&TRUNKN=2&MAC=02:00:00:0a:0b:0c"},
      {"encrypted segment line without account, in summer", RecordChannel::kEncrypted,
       RecordKind::kSegmentLine, CallType::kLocal,
       "RECORD:ID=8&RID=9002&TYPE=FI&CPN=8006&CDPN=075587654321&TIME-S=170715120000&"
       "DURATION=30&ROUTE=XO&TRUNKN=1&MAC=02:00:00:0a:0b:0c"},
      {"encrypted call of three segments", RecordChannel::kEncrypted, RecordKind::kCombinedCall,
       CallType::kDomestic,
       "RECORD:RID=9001-1&ACCOUNT=8006&CPN=8006&COUNT=3&CDPN=02087654321&TYPE=OU&ROUTE=IP&"
       "MAC=02:00:00:0a:0b:0c&TIME-S=171101140000&TIME-E=171101140200&DURATION=120&TRUNKN=1&"
       "TIME-S1=171101140200&TIME-E1=171101140245&DURATION1=45&TRUNKN1=2&"
       "TIME-S2=171101140245&TIME-E2=171101141245&DURATION2=600&TRUNKN2=1&"},
      {"encrypted call of one segment, a word of two characters", RecordChannel::kEncrypted,
       RecordKind::kCombinedCall, CallType::kSpecial,
       "RECORD:RID=9003&ACCOUNT=8006&CPN=8006&COUNT=1&CDPN=95588&TYPE=OU&ROUTE=IP&"
       "MAC=02:00:00:0a:0b:0c&TIME-S=171101150000&TIME-E=171101150010&DURATION=10&TRUNKN=1&"},
      {"encrypted call whose start is no time", RecordChannel::kEncrypted,
       RecordKind::kCombinedCall, CallType::kLocal,
       "RECORD:RID=9004&ACCOUNT=8006&CPN=8006&COUNT=1&CDPN=075512345678&TYPE=OU&ROUTE=IP&"
       "MAC=02:00:00:0a:0b:0c&TIME-S=17110115&TIME-E=&DURATION=1e3&TRUNKN=1&"},
  };
  // What a day file cannot give back: when and how it was sent, and the text itself.
  const std::string kNotFromTheLine[] = {"received_at", "outbox_seq", "gateway_id", "record",
                                         "call_duration"};
  // Each case is run in full before the next; a failed ASSERT ends the whole test, while a failed
  // EXPECT lets the remaining columns and cases be checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Combined calls are read from new-layout lines and segment lines from old-layout ones, so the
    // row's kind has to follow from the layout alone.
    const Layout layout = c.kind == RecordKind::kCombinedCall ? Layout::kNewTxt : Layout::kOldTxt;
    const std::string line = LineOf(c.channel, layout, c.type, c.record, clock_);
    StoreRow from_line;
    std::string error;
    // All lines are read as if from the encrypted device's folder, even the plain ones, whose MAC
    // is a different one. This shows that the device is not taken from the record.
    ASSERT_TRUE(
        MakeDayFileRow({layout, "02-00-00-0a-0b-0c", line}, kSite, resent_, &from_line, &error))
        << error << "\n[" << line << "]";
    StoreRow from_entry;
    const std::string entry_device =
        c.channel == RecordChannel::kPlain ? "02-00-00-01-02-03" : "02-00-00-0a-0b-0c";
    // Sequence 9 and a time one hour before the resend make outbox_seq and received_at differ from
    // the line's row, which is why those columns are not compared.
    ASSERT_TRUE(MakeRow({9, c.kind, EntryText(resent_ - 3600, c.type, c.channel, c.record)}, kSite,
                        &from_entry, &error))
        << error;
    ASSERT_EQ(from_entry.kind, from_line.kind);
    auto expected = Columns(from_entry);
    auto got = Columns(from_line);
    // The device is the folder the line was read from.
    EXPECT_EQ(entry_device, expected["device"]);
    // From here on the expected row carries the folder's device, so the loop below can compare
    // this column too.
    expected["device"] = "02-00-00-0a-0b-0c";
    for (const auto& [name, value] : expected) {
      bool comparable = true;
      // The flag stays true only if the name matches none of the excluded columns.
      for (const std::string& other : kNotFromTheLine) comparable = comparable && name != other;
      if (!comparable) continue;
      EXPECT_EQ(value, got[name]) << name << "\n[" << line << "]";
    }
    // No outbox entry stands behind a line, so its sequence is 0 and its gateway is NULL.
    EXPECT_EQ("0", got["outbox_seq"]);
    EXPECT_EQ("NULL", got["gateway_id"]);
    // The record column holds the day-file line itself, converted from GBK to UTF-8, not the
    // gateway's text.
    EXPECT_EQ(Utf8Text(platform::GbkToWide(line)), got["record"]);
    if (c.kind == RecordKind::kCombinedCall) {
      const bool one_segment = got["segment_count"] == "1";
      // Only a call of one segment gives its duration back. With COUNT=3 the row must say NULL
      // instead of passing off some other figure as the call's duration.
      EXPECT_EQ(one_segment ? expected["call_duration"] : "NULL", got["call_duration"]);
    }
  }
}

// Each refused line is a line the filer could have written, spoilt in one way.
TEST_F(DayFileRowsTest, LinesNoLayoutMakesAreRefused) {
  // The start 08:05:09 plus 65 s gives the end 08:06:14, which is the TIME-E of the new line and
  // the end time of the comma-separated one below.
  const std::string record =
      "RECORD:ID=12&RID=8812-1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
      "TIME-S=171101080509&DURATION=65&ROUTE=IP&TRUNKN=1&MAC=02:00:00:01:02:03";
  const std::string old_line =
      LineOf(RecordChannel::kPlain, Layout::kOldTxt, CallType::kLocal, record, clock_);
  // COUNT and TIME-E are added because this line takes the encrypted path, where the end is not
  // computed for the new layout.
  const std::string new_line =
      LineOf(RecordChannel::kEncrypted, Layout::kNewTxt, CallType::kDomestic,
             record + "&COUNT=2&TIME-E=171101080614", clock_);
  std::string csv_line = CsvLineA(ExtractRecordFields(record), "00000000000008812-1",
                                  CallTypeWordGbk(CallType::kLocal), "171101080614");
  std::string unknown_word = old_line;
  const std::string& local = CallTypeWordGbk(CallType::kLocal);
  // Only the word changes and the rest of the line stays as it was. If the word were not in the
  // line, find would return npos and replace would throw.
  unknown_word.replace(unknown_word.find(local), local.size(), Gbk(L"长途"));
  // The layout is the one the line is read as, not always the one it was made with: new_line is
  // refused as an old line here and taken as a new one further down.
  struct Case {
    const char* name;
    Layout layout;
    std::string line;
  } cases[] = {
      {"an empty line", Layout::kOldTxt, ""},
      {"cut short", Layout::kOldTxt, old_line.substr(0, 70)},
      {"the last column's padding lost", Layout::kOldTxt, old_line.substr(0, old_line.size() - 3)},
      {"one blank more at the start", Layout::kOldTxt, " " + old_line},
      {"a new line read as an old one", Layout::kOldTxt, new_line},
      {"an old line read as a new one", Layout::kNewTxt, old_line},
      {"a comma-separated line", Layout::kNewTxt, csv_line},
      {"a call-type word the filer never writes", Layout::kOldTxt, unknown_word},
      {"a header", Layout::kNewTxt, HeaderTextA(Layout::kNewTxt, "02-00-00-01-02-03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRow row;
    std::string error;
    EXPECT_FALSE(
        MakeDayFileRow({c.layout, "02-00-00-01-02-03", c.line}, kSite, resent_, &row, &error))
        << "[" << c.line << "]";
    // A refusal has to come with a reason, because the caller has nothing else to report.
    EXPECT_FALSE(error.empty());
  }
  // The lines they were made from are taken.
  for (const auto& [layout, line] :
       {std::pair{Layout::kOldTxt, old_line}, std::pair{Layout::kNewTxt, new_line}}) {
    // Were these refused as well, the cases above would prove nothing, since their lines might
    // fail for a reason other than the damage done to them.
    StoreRow row;
    std::string error;
    EXPECT_TRUE(MakeDayFileRow({layout, "02-00-00-01-02-03", line}, kSite, resent_, &row, &error))
        << error;
  }
}

// A small file of one header and one record is split into lines, and each line must be either
// known as a header or readable as a record.
TEST_F(DayFileRowsTest, HeadersAreToldFromRecordLines) {
  const std::string record =
      "RECORD:ID=12&RID=8812-1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
      "TIME-S=171101080509&DURATION=65&ROUTE=IP&TRUNKN=1&MAC=02:00:00:01:02:03";
  for (Layout layout : {Layout::kOldTxt, Layout::kNewTxt}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(layout)) + (wide ? " wide" : " 8-bit"));
      // The wide header is turned into GBK first, so both variants are tested as the bytes a day
      // file holds.
      const std::string header = wide ? Gbk(HeaderText(layout, L"02-00-00-01-02-03"))
                                      : HeaderTextA(layout, "02-00-00-01-02-03");
      const std::string file =
          header + LineOf(wide ? RecordChannel::kEncrypted : RecordChannel::kPlain, layout,
                          CallType::kLocal, record + "&COUNT=1", clock_);
      // The index counts header lines too, because IsDayFileHeader is given the line's place in
      // the file along with its text.
      size_t index = 0, records = 0;
      for (size_t at = 0; at <= file.size(); ++index) {
        size_t end = file.find("\r\n", at);
        // The record has no line end, so the last piece runs to the end of the file; at then
        // becomes size + 2 and the loop stops.
        if (end == std::string::npos) end = file.size();
        const std::string text = file.substr(at, end - at);
        at = end + 2;
        if (!IsDayFileHeader(layout, index, text)) {
          ++records;
          StoreRow row;
          std::string error;
          // The device is just passed in, and a name as short as "d" is accepted.
          EXPECT_TRUE(MakeDayFileRow({layout, "d", text}, kSite, resent_, &row, &error))
              << error << " [" << text << "]";
        }
      }
      // A header line taken for a record would raise this count, and a record taken for a header
      // would leave it at 0.
      EXPECT_EQ(1u, records);
    }
  }
}

}  // namespace
}  // namespace pelmora::forward
