/*
 * Checks, byte for byte, the text that call records turn into: data lines, headers, padded record
 * IDs, folder and day file names, and end times. The builders come in a wide form and an 8-bit
 * form with a final A, and the two do not always pad or parse alike, so expected values are
 * spelled out for both. Two sample records feed the line tests, and Gbk turns wide results into
 * bytes for comparison.
 */
#include "server/storage/record_lines.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

using testing::Gbk;

std::string S(size_t blanks) { return std::string(blanks, ' '); }

// The RID is already padded and TIME-E is present, because NewTxtLine and CsvLine are given only
// the record and the call type word.
FieldMap WideRecord() {
  FieldMap m;
  for (auto [key, value] : {std::pair{L"RID", L"00000000000008812-1"},
                            {L"ACCOUNT", L"8001"},
                            {L"CPN", L"8001"},
                            {L"COUNT", L"2"},
                            {L"CDPN", L"075512345678"},
                            {L"TYPE", L"OU"},
                            {L"ROUTE", L"IP"},
                            {L"TIME-S", L"171101080509"},
                            {L"TIME-E", L"171101080614"},
                            {L"DURATION", L"65"},
                            {L"TRUNKN", L"1"}}) {
    m.Set(key, value);
  }
  return m;
}

// This text has the short RID 8812-1 and no TIME-E, so the 8-bit builders take the padded RID and
// the end time as arguments of their own.
RecordFieldsA NarrowRecord() {
  return ExtractRecordFields(
      "RECORD:ID=12&RID=8812-1&CALL=1&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&"
      "TIME-S=171101080509&DURATION=65&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=02:00:00:01:02:03");
}

const std::string kRid = "00000000000008812-1";
const std::string kTail = "171101080509 171101080614 65" + S(4) + "1" + S(32);

TEST(RecordLinesTest, NewTxtKeepsTheSameByteColumnsInBothPaths) {
  struct Case {
    std::wstring word;
    size_t wide_pad;    // blanks after the word in the wide line
    size_t narrow_pad;  // blanks after the word in the 8-bit line
  };
  // The call type column is 19 bytes wide in both paths: two characters take 4 bytes and 15
  // blanks, four take 8 and 11.
  for (const Case& c : {Case{L"市话", 15, 15}, Case{L"国内长途", 11, 11}}) {
    std::string front = kRid + " 8001" + S(12) + "8001" + S(21);
    std::string wide = Gbk(NewTxtLine(WideRecord(), c.word));
    std::string narrow = NewTxtLineA(NarrowRecord(), kRid, Gbk(c.word), "171101080614");
    EXPECT_EQ(wide, front + "2  075512345678" + S(13) + Gbk(c.word) + S(c.wide_pad) + "OU   IP   " +
                        kTail);
    EXPECT_EQ(narrow, front + "1  075512345678" + S(13) + Gbk(c.word) + S(c.narrow_pad) +
                          "OU   IP   " + kTail);
    // 61 bytes of front, 15 for count and number, 13 blanks, 19 for the call type, 10 for type and
    // route, 65 of tail.
    EXPECT_EQ(wide.size(), 183u);
    EXPECT_EQ(narrow.size(), 183u);
  }
}

TEST(RecordLinesTest, OldTxtAndCsvLines) {
  std::wstring word = L"国内长途";
  std::string front = kRid + " 8001" + S(21) + "075512345678" + S(13) + Gbk(word);
  // The wide line pads the call type to 13 characters, here 4 + 9, so its width in bytes changes
  // with the word. The 8-bit line pads to 19 bytes, 8 + 11, and has one blank after the start time
  // instead of five.
  EXPECT_EQ(Gbk(OldTxtLine(WideRecord(), word, L"171101080614")),
            front + S(9) + "OU 171101080509" + S(5) + "171101080614 65" + S(4) + "IP 1" + S(32) +
                "8001" + S(11));
  EXPECT_EQ(
      OldTxtLineA(NarrowRecord(), kRid, Gbk(word), "171101080614"),
      front + S(11) + "OU 171101080509 171101080614 65" + S(4) + "IP 1" + S(32) + "8001" + S(11));

  std::wstring local = L"市话";
  // Both paths pad the word to 16, counted in characters here (2 + 14) and in bytes in the 8-bit
  // line (4 + 12). That is also why 呼出 gets two blanks here and none there.
  std::string csv_front = kRid + ",8001" + S(11) + ",8001" + S(20) + ",075512345678" + S(12) + "," +
                          Gbk(local) + S(14) + "," + Gbk(L"呼出") + S(2) + "," + Gbk(L"IP中继") +
                          ",171101080509,171101080614,65" + S(3) + ",1" + S(31);
  EXPECT_EQ(Gbk(CsvLine(WideRecord(), local)), csv_front);
  std::string narrow_csv = kRid + ",8001" + S(11) + ",8001" + S(20) + ",075512345678" + S(12) +
                           "," + Gbk(local) + S(12) + "," + Gbk(L"呼出") + "," + Gbk(L"IP中继") +
                           ",171101080509,171101080614,65" + S(3) + ",1" + S(31) + " ";
  EXPECT_EQ(CsvLineA(NarrowRecord(), kRid, Gbk(local), "171101080614"), narrow_csv);
}

TEST(RecordLinesTest, Headers) {
  const std::string first = "#2.0.0.10&02-00-00-01-02-03\r\n";
  std::string new_txt = first + " Call-ID" + S(11) + "Account" + S(11) + "CPN" + S(18) +
                        "Count CDPN" + S(19) + "Teletype" + S(12) + "Type Route Time-S" + S(7) +
                        "Time-E" + S(5) + "Duration Trunk-N" + S(26) + "\r\n";
  EXPECT_EQ(Gbk(HeaderText(Layout::kNewTxt, L"02-00-00-01-02-03")), new_txt);
  EXPECT_EQ(HeaderTextA(Layout::kNewTxt, "02-00-00-01-02-03"), new_txt);
  EXPECT_EQ(HeaderTextA(Layout::kOldTxt, "02-00-00-01-02-03"), first);

  // Characters are counted here and bytes in the 8-bit header: 编号 is 2 + 15 here and 4 + 13 there.
  // This header has no line end after the titles, so the caller adds it; the 8-bit one brings its
  // own. The start time is also worded differently.
  std::string wide_csv = first + " " + Gbk(L"编号") + S(15) + "," + Gbk(L"账号") + S(15) + "," +
                         Gbk(L"主叫") + S(18) + "," + Gbk(L"被叫") + S(20) + "," +
                         Gbk(L"话务类型") + S(15) + "," + Gbk(L"通话类型") + "," +
                         Gbk(L"路由规则") + "," + Gbk(L"起始时间") + S(8) + "," + Gbk(L"结束时间") +
                         S(6) + "," + Gbk(L"通话时长") + S(1) + "," + Gbk(L"中继号") + S(29);
  EXPECT_EQ(Gbk(HeaderText(Layout::kNewCsv, L"02-00-00-01-02-03")), wide_csv);
  std::string narrow_csv =
      first + " " + Gbk(L"编号") + S(13) + "," + Gbk(L"账号") + S(13) + "," + Gbk(L"主叫") + S(16) +
      "," + Gbk(L"被叫") + S(18) + "," + Gbk(L"话务类型") + S(11) + "," + Gbk(L"通话类型") + "," +
      Gbk(L"路由规则") + "," + Gbk(L"开始时间") + S(4) + "," + Gbk(L"结束时间") + S(2) + "," +
      Gbk(L"通话时长") + "," + Gbk(L"中继号") + S(26) + " \r\n";
  EXPECT_EQ(HeaderTextA(Layout::kNewCsv, "02-00-00-01-02-03"), narrow_csv);
}

TEST(RecordLinesTest, PaddedRidAndDeviceNames) {
  EXPECT_EQ(PadRid(L"123-1"), L"00000000000000123-1");
  EXPECT_EQ(PadRidA(std::string(25, '7')), std::string(25, '7'));
  struct Case {
    std::string mac;
    std::string name;
    std::wstring wide_name;
  };
  // Colons, dots and both kinds of slash become dashes, so a name stays a single folder, and a
  // longer MAC is cut to 17 characters.
  const Case cases[] = {
      {"02:00:00:01:02:03", "02-00-00-01-02-03", L"02-00-00-01-02-03"},
      {"02:00:00:01:02:03:04:05", "02-00-00-01-02-03", L"02-00-00-01-02-03"},
      {"..\\..\\etc/passwd", "------etc-passwd", L"------etc-passwd"},
      {"ab\xC3\xA9", "ab--", L"ab-"},  // one character, two bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceNameA(c.mac), c.name) << c.mac;
    EXPECT_EQ(DeviceName(platform::AnsiToWide(c.mac)), c.wide_name) << c.mac;
  }
}

TEST(RecordLinesTest, DirectionAndRouteWords) {
  struct Case {
    std::wstring code;
    std::wstring direction;
    std::wstring route;
  };
  // Case matters, so ip is not IP. Unknown and empty codes fall back to 内部通话 and 总机.
  const Case cases[] = {
      {L"IN", L"呼入", L"总机"},       {L"OU", L"呼出", L"总机"},
      {L"FI", L"呼叫转移入", L"总机"}, {L"FW", L"呼叫转移出", L"总机"},
      {L"CB", L"内部通话", L"总机"},   {L"?", L"内部通话", L"总机"},
      {L"", L"内部通话", L"总机"},     {L"IP", L"内部通话", L"IP中继"},
      {L"ip", L"内部通话", L"总机"},   {L"XO", L"内部通话", L"模拟中继"},
      {L"IC", L"内部通话", L"内部"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectionText(c.code), c.direction) << c.code;
    EXPECT_EQ(RouteText(c.code), c.route) << c.code;
    std::string narrow = platform::WideToAnsi(c.code);
    EXPECT_EQ(DirectionTextA(narrow), Gbk(c.direction)) << c.code;
    EXPECT_EQ(RouteTextA(narrow), Gbk(c.route)) << c.code;
  }
}

// The wide form replaces single characters: a non-digit counts as 0, so 1a gives 10. The 8-bit
// form reads a pair as a number up to the first non-digit, so 1a gives 01. Missing digits give 00
// in both.
TEST(RecordLinesTest, DayFileStems) {
  EXPECT_EQ(DayFileStem(L"171101235950"), L"CDR_2017_11_01");
  EXPECT_EQ(DayFileStem(L"000000000000"), L"CDR_2000_00_00");
  EXPECT_EQ(DayFileStem(L"1a11/1"), L"CDR_2010_11_01");
  EXPECT_EQ(DayFileStem(L"17"), L"CDR_2017_00_00");
  EXPECT_EQ(DayFileStem(L"../../x"), L"CDR_2000_00_00");
  EXPECT_EQ(DayFileStemA("171101235950"), L"CDR_2017_11_01");
  EXPECT_EQ(DayFileStemA("1a1b01"), L"CDR_2001_01_01");
  EXPECT_EQ(DayFileStemA(""), L"CDR_2000_00_00");
}

class EndTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::LocalZoneIsBerlin()) GTEST_SKIP() << "needs TZ=Europe/Berlin, as CTest sets it";
  }
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
};

TEST_F(EndTimeTest, WidePath) {
  struct Case {
    std::wstring start;
    std::wstring duration;
    std::wstring end;
  };
  // A duration without a number counts as 0. The last case adds elapsed seconds, not wall clock
  // time: 01:30 in summer time plus two hours is 02:30 in winter time, not 03:30.
  const Case cases[] = {
      {L"171101235950", L"20", L"171102000010"},
      {L"000000000000", L"65", L"171101000105"},    // a record without TIME-S: today
      {L"171301120000", L"0", L"171101120000"},     // month 13: today's date, its own time
      {L"391101120000", L"0", L"171101120000"},     // beyond 2038
      {L"171131120000", L"3600", L"171201130000"},  // day 31 of November rolls over
      {L"171101080509", L"?", L"171101080509"},
      {L"171101080509", L" -9x", L"171101080500"},
      {L"1711", L"0", L"171101000000"},
      // Daylight saving ends on 29 October 2017 at 03:00 in Berlin: an hour repeats.
      {L"171029013000", L"7200", L"171029023000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndTimeText(c.start, c.duration, clock_), c.end) << c.start << " + " << c.duration;
  }
}

TEST_F(EndTimeTest, NarrowPathTakesNumbersAsTheyStand) {
  struct Case {
    std::string start;
    std::string duration;
    std::string end;
  };
  // No clock is passed, so nothing falls back to today and parts out of range carry over: seconds
  // of 0070 plus 5 are 75 after 23:59:00, or 00:00:15 the next day.
  const Case cases[] = {
      {"171101235950", "20", "171102000010"},
      {"171301120000", "0", "180101120000"},    // month 13 rolls into the next year
      {"1711012359", "61", "171102000001"},     // no seconds: 0
      {"17110123590070", "5", "171102000015"},  // seconds run to the end of the value
      {"171101080509", "-9", "171101080500"},
  };
  for (const Case& c : cases) EXPECT_EQ(EndTimeTextA(c.start, c.duration), c.end) << c.start;
}

}  // namespace
}  // namespace pelmora
