// The rows the central store gets: each kind of record with its columns as the day files
// show the values (device folder, padded RID), times with the site's offset from UTC, and
// hostile bytes that must not reach the store as they came.
#include "server/forward/store_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/forward/row_columns.h"
#include "tests/support/test_support.h"

namespace pelmora::forward {
namespace {

using testing::Columns;
using testing::Gbk;
using testing::LocalTime;

StoreRow Row(RecordKind kind, RecordChannel channel, CallType type, const std::string& record,
             platform::Seconds received) {
  const OutboxEntry entry{42, kind, EntryText(received, type, channel, record)};
  StoreRow row;
  std::string error;
  EXPECT_TRUE(MakeRow(entry, "深圳", &row, &error)) << error;
  return row;
}

class StoreRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::LocalZoneIsBerlin()) GTEST_SKIP() << "needs TZ=Europe/Berlin";
  }
};

TEST_F(StoreRowsTest, EveryKindHasItsColumns) {
  const platform::Seconds winter = LocalTime(2017, 11, 1, 8, 6, 15);
  struct Case {
    const char* name;
    RecordKind kind;
    RecordChannel channel;
    CallType type;
    std::string record;
    std::map<std::string, std::string> expected;  // the columns checked
  } cases[] = {
      {"plain record: a line and a call of one segment",
       RecordKind::kSegmentLine,
       RecordChannel::kPlain,
       CallType::kLocal,
       "RECORD:ID=0012&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
       "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03",
       {{"site", "深圳"},
        {"device", "02-00-00-01-02-03"},
        {"rid", "00000000000008812-1"},
        {"segment", "1"},
        {"started_at", "2017-11-01 08:05:09+01:00"},
        {"ended_at", "2017-11-01 08:06:14+01:00"},
        {"duration", "65"},
        {"account", "8001"},
        {"cdpn", "075512345678"},
        {"trunk", "1"},
        {"type_code", "OU"},
        {"route_code", "IP"},
        {"call_type", "市话"},
        {"gateway_id", "0012"},
        {"received_at", "2017-11-01 08:06:15+01:00"},
        {"outbox_seq", "42"}}},
      {"plain record as its call",
       RecordKind::kCombinedCall,
       RecordChannel::kPlain,
       CallType::kLocal,
       "RECORD:ID=12&RID=8812-1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
       "TIME-S=170701080509&DURATION=65&ROUTE=IP&TRUNKN=1&MAC=02:00:00:01:02:03",
       {{"started_at", "2017-07-01 08:05:09+02:00"},
        {"segment_count", "1"},
        {"call_duration", "65"},
        {"gateway_id", "12"}}},
      {"encrypted combined record: COUNT and the whole call's duration, no ID",
       RecordKind::kCombinedCall,
       RecordChannel::kEncrypted,
       CallType::kDomestic,
       "RECORD:RID=9001-1&ACCOUNT=8006&CPN=8006&COUNT=3&CDPN=02087654321&TYPE=OU&ROUTE=IP&"
       "MAC=02:00:00:0a:0b:0c&TIME-S=171101140000&TIME-E=171101140200&DURATION=120&TRUNKN=1&"
       "TIME-S1=171101140200&TIME-E1=171101140245&DURATION1=45&TRUNKN1=2&TIME-S2=171101140245&"
       "TIME-E2=171101141245&DURATION2=600&TRUNKN2=1&TIME-S3=&TIME-E3=&DURATION3=&TRUNKN3=&"
       "TIME-S4=&TIME-E4=&DURATION4=&TRUNKN4=&",
       {{"device", "02-00-00-0a-0b-0c"},
        {"rid", "00000000000009001-1"},
        {"started_at", "2017-11-01 14:00:00+01:00"},
        {"ended_at", "2017-11-01 14:02:00+01:00"},
        {"duration", "120"},
        {"segment_count", "3"},
        {"call_duration", "765"},
        {"call_type", "国内长途"},
        {"gateway_id", "NULL"}}},
      {"encrypted line without a start time or a duration in digits",
       RecordKind::kSegmentLine,
       RecordChannel::kEncrypted,
       CallType::kNone,
       "RECORD:ID=7&RID=77&TYPE=FW&DURATION=1e3&MAC=02:00:00:0a:0b:0c",
       {{"rid", "0000000000000000077"},
        {"segment", ""},
        {"started_at", "NULL"},
        {"ended_at", "NULL"},
        {"duration", "NULL"},
        {"call_type", ""}}},
      {"workbook record: TIME in the year it was filed, no device",
       RecordKind::kWorkbookRecord,
       RecordChannel::kEncrypted,
       CallType::kNone,
       "RECORD:ID=5&TIME=11-01 08:05:09&DURATION=3725&ACCOUNT=8001&TYPE=OU&CPN=8001&"
       "CDPN=075512345678&ROUTE=IP",
       {{"device", ""},
        {"rid", ""},
        {"started_at", "2017-11-01 08:05:09+01:00"},
        {"ended_at", "2017-11-01 09:07:14+01:00"},
        {"duration", "3725"},
        {"gateway_id", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto columns = Columns(Row(c.kind, c.channel, c.type, c.record, winter));
    for (const auto& [name, value] : c.expected) EXPECT_EQ(value, columns.at(name)) << name;
    EXPECT_EQ(c.record, columns.at("record"));
  }
}

// A gateway's bytes: GBK words become UTF-8, a control byte in the plain channel's RID is
// blanked as the day file writes it, bytes that are no GBK become U+FFFD, never a zero byte.
TEST_F(StoreRowsTest, TextReachesTheStoreAsUtf8) {
  const std::string record = "RECORD:ID=1&RID=88\t12-1&ACCOUNT=" + Gbk(L"张三") +
                             "&TYPE=OU&CPN=8001&CDPN=\x81&TIME-S=171101080509&DURATION=1&"
                             "ROUTE=IP&TRUNKN=1&MAC=02:00:00:01:02:03";
  const auto columns = Columns(Row(RecordKind::kSegmentLine, RecordChannel::kPlain,
                                   CallType::kLocal, record, LocalTime(2017, 11, 1, 9, 0, 0)));
  EXPECT_EQ("张三", columns.at("account"));
  EXPECT_EQ("00000000000088 12-1", columns.at("rid"));
  // The system's conversion gives "?" or U+FFFD for it, never the byte itself.
  EXPECT_TRUE(columns.at("cdpn") == "?" || columns.at("cdpn") == "\xEF\xBF\xBD")
      << columns.at("cdpn");
  for (const auto& [name, value] : columns) {
    EXPECT_EQ(std::string::npos, value.find('\0')) << name;
  }
}

TEST_F(StoreRowsTest, LocalTimestampsWithTheOffsetOfTheirDay) {
  struct Case {
    platform::CivilTime civil;
    const char* expected;  // "" for none
  } cases[] = {
      {{2026, 1, 15, 12, 0, 0}, "2026-01-15 12:00:00+01:00"},
      {{2026, 7, 15, 12, 0, 0}, "2026-07-15 12:00:00+02:00"},
      {{2026, 3, 29, 2, 30, 0}, ""},  // skipped by the change to summer time
      {{2026, 13, 1, 0, 0, 0}, ""},
      {{2026, 2, 30, 0, 0, 0}, ""},
      {{2026, 1, 1, 24, 0, 0}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, LocalTimestamp(c.civil).value_or("")) << c.expected;
  }
}

TEST_F(StoreRowsTest, EntriesThatAreNoFiledRecordAreRefused) {
  const std::string bad[] = {"no header line", "2017-11-01 08:06:15+01:00\tlocal\n",
                             "2017-11-01 08:06:15+01:00\tlocal\tsmoke signals\nRECORD:ID=1",
                             "yesterday\tlocal\tplain\nRECORD:ID=1"};
  for (const std::string& text : bad) {
    StoreRow row;
    std::string error;
    EXPECT_FALSE(MakeRow({1, RecordKind::kSegmentLine, text}, "x", &row, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
  StoreRow row;
  std::string error;
  const std::string good = EntryText(0, CallType::kNone, RecordChannel::kPlain, "RECORD:ID=1");
  EXPECT_FALSE(MakeRow({1, static_cast<RecordKind>(9), good}, "x", &row, &error));
  EXPECT_TRUE(MakeRow({1, RecordKind::kSegmentLine, good}, "x", &row, &error)) << error;
}

}  // namespace
}  // namespace pelmora::forward
