#include "server/receive/encrypted_receiver.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;

class EncryptedReceiverTest : public ::testing::Test {
 protected:
  EncryptedReceiverTest() {
    settings_.AreaCode = L"0755";
    settings_.ExeFolderA = platform::WideToAnsi(folder_.wide());
  }

  // Handles `text`; returns the replies sent (one per element).
  std::vector<std::wstring> Handle(const std::wstring& text, bool send_works = true) {
    std::vector<std::wstring> replies;
    receiver_.HandleText(text, L"192.168.1.20", 5000, [&](const std::wstring& reply) {
      replies.push_back(reply);
      return send_works;
    });
    return replies;
  }
  std::string Log() { return ReadFileBytes(folder_.path() / "log" / "20171101.log"); }
  std::string Day(const char* layout, const char* extension) {
    return ReadFileBytes(folder_.path() / "rec" / "02-00-00-01-02-03" / layout /
                         (std::string("CDR_2017_11_01") + extension));
  }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  testing::FaultFileSystem files_;
  RecordStore store_{settings_, folder_.wide(), clock_, files_};
  DuplicateFilter duplicates_{clock_};
  EncryptedReceiver receiver_{store_, duplicates_};
};

std::wstring Line(const std::wstring& id, const std::wstring& extra = L"") {
  return L"RECORD:ID=" + id + L"&RID=4711-" + id + L"&ACCOUNT=8001&CPN=8001&CDPN=075512345678&" +
         L"TYPE=OU&ROUTE=IP&TIME-S=171101080509&DURATION=65&TRUNKN=T" + id + extra +
         L"&MAC=02:00:00:01:02:03";
}

TEST_F(EncryptedReceiverTest, ThreeSegmentsAreFiledRepliedAndCombined) {
  std::wstring text = Line(L"7") + L"\n" + Line(L"8") + L"\n" + Line(L"9");
  EXPECT_EQ(Handle(text), std::vector<std::wstring>{L"RECORD:ID=9"});

  // Each line in the old layout (no COUNT), the combined record in the new layout.
  std::string old = Day("old", ".txt");
  for (const char* rid : {"0000000000004711-7 ", "0000000000004711-8 ", "0000000000004711-9 "}) {
    EXPECT_NE(old.find(rid), std::string::npos) << rid;
  }
  std::string combined = Day("new", ".txt");
  EXPECT_NE(combined.find("0000000000004711-7 8001" + std::string(12, ' ') + "8001" +
                          std::string(21, ' ') + "3  075512345678"),
            std::string::npos);
  EXPECT_NE(combined.find("171101080509 171101080614 65    T7 "), std::string::npos);
  EXPECT_EQ(std::count(combined.begin(), combined.end(), '\n'), 3);  // header (2) + 1 line

  std::string expected_log;
  for (const wchar_t* id : {L"7", L"8", L"9"}) {
    expected_log += "2017-11-01   08:05:09   recvfrom 192.168.1.20:5000 [" +
                    platform::WideToAnsi(Line(id)) + "]\r\n";
  }
  EXPECT_EQ(Log(), expected_log);

  // The same datagram again: the same reply, and nothing else.
  EXPECT_EQ(Handle(text), std::vector<std::wstring>{L"RECORD:ID=9"});
  EXPECT_EQ(Log(), expected_log);
  EXPECT_EQ(Day("old", ".txt"), old);
}

// A copy is the same call of the same device: two gateways that number their calls alike
// are each answered and filed; a gateway without a MAC value is known by its sender.
TEST_F(EncryptedReceiverTest, GatewaysThatNumberCallsAlikeAreNoCopies) {
  struct Sent {
    std::wstring text;
    const wchar_t* address;
    uint16_t port;
    bool filed;
  };
  std::wstring other = Line(L"7");
  other.replace(other.find(L"01:02:03"), 8, L"01:02:04");
  const Sent sent[] = {
      {Line(L"7"), L"192.168.1.20", 5000, true},
      {other, L"192.168.1.21", 5000, true},
      {Line(L"7"), L"192.168.1.21", 5001, false},  // a copy: the device is its MAC
      {L"RECORD:ID=5&RID=6000-1&TYPE=OU", L"192.168.1.20", 5000, true},
      {L"RECORD:ID=5&RID=6000-1&TYPE=OU", L"192.168.1.21", 5000, true},
      {L"RECORD:ID=5&RID=6000-1&TYPE=OU", L"192.168.1.20", 5000, false},
  };
  for (const Sent& one : sent) {
    SCOPED_TRACE(one.text);
    const std::string log = Log();
    std::vector<std::wstring> replies;
    receiver_.HandleText(one.text, one.address, one.port, [&](const std::wstring& reply) {
      replies.push_back(reply);
      return true;
    });
    const std::wstring id = one.text.substr(10, one.text.find(L'&') - 10);
    EXPECT_EQ(replies, std::vector<std::wstring>{L"RECORD:ID=" + id});
    EXPECT_EQ(Log() != log, one.filed);
    clock_.Advance(1);
  }
  for (const char* device : {"02-00-00-01-02-03", "02-00-00-01-02-04"}) {
    const std::string old =
        ReadFileBytes(folder_.path() / "rec" / device / "old" / "CDR_2017_11_01.txt");
    EXPECT_NE(old.find("4711-7 "), std::string::npos) << device;
    EXPECT_EQ(old.find("4711-7 "), old.rfind("4711-7 ")) << device;
  }
}

TEST_F(EncryptedReceiverTest, HighestIdIsNumericAndKeptAsWritten) {
  struct Case {
    std::vector<std::wstring> ids;
    std::wstring reply;
  };
  const Case cases[] = {
      {{L"10", L"9"}, L"RECORD:ID=10"},
      {{L"5", L"007"}, L"RECORD:ID=007"},
      {{L"99999999999999999998", L"99999999999999999999"}, L"RECORD:ID=99999999999999999999"},
      // Negative IDs never rise above the empty start value, which reads as 0: no reply.
      {{L"-3", L"-2"}, L""},
  };
  int call = 100;
  for (const Case& c : cases) {
    std::wstring text;
    for (const std::wstring& id : c.ids) {
      text += L"RECORD:ID=" + id + L"&RID=" + std::to_wstring(call) + L"-1&MAC=02:00:00:01:02:03\n";
    }
    ++call;
    std::vector<std::wstring> expected;
    if (!c.reply.empty()) expected.push_back(c.reply);
    EXPECT_EQ(Handle(text), expected) << c.reply;
  }
}

TEST_F(EncryptedReceiverTest, CombinedRecordTakesFirstValuesAndFiveSegments) {
  // Line 1: a call-back line with CBID; line 2 holds the first ACCOUNT; seven lines in all.
  std::wstring text =
      L"RECORD:ID=1&TYPE=CB&CBID=77&RID=555-1&TIME-S=231231235959&DURATION=2&TRUNKN=A&MAC=02:00:00:"
      L"01:02:03\n"
      L"RECORD:ID=2&ACCOUNT=8002&RID=555-2&TIME-S=000000120000&DURATION=60&TRUNKN=B\n";
  for (int i = 3; i <= 7; ++i) {
    text += L"RECORD:ID=" + std::to_wstring(i) + L"&TIME-S=17110108050" + std::to_wstring(i) +
            L"&DURATION=1&TRUNKN=" + std::to_wstring(i) + L"\n";
  }
  // Lines 2 to 7 have no MAC value; kept (here in the event log) they are answered too.
  EXPECT_EQ(Handle(text), std::vector<std::wstring>{L"RECORD:ID=7"});
  // The combined record was filed as a CB record under the first MAC: its RID is 77, its
  // first end time rolls into 2024.
  // It lacks CDPN and ROUTE, so it lies under the err level.
  fs::path day = folder_.path() / "rec" / "err" / "02-00-00-01-02-03" / "new" / "CDR_2023_12_31";
  std::string combined = ReadFileBytes(day.string() + ".csv");
  EXPECT_NE(combined.find("0000000000000000077,8002"), std::string::npos) << combined;
  EXPECT_NE(combined.find("231231235959,240101000001"), std::string::npos);
  std::string log = Log();
  for (int i = 1; i <= 7; ++i) {
    EXPECT_NE(log.find("[RECORD:ID=" + std::to_string(i) + "&"), std::string::npos) << i;
  }
  // COUNT is 7; segments beyond the fifth are counted but not written.
  std::string txt = ReadFileBytes(day.string() + ".txt");
  EXPECT_NE(txt.find("8002" + std::string(37, ' ') + "7  "), std::string::npos) << txt;
}

TEST_F(EncryptedReceiverTest, CombinedRecordTextIsExact) {
  // With no MAC the combined record goes to the workbook case, which (without a workbook
  // writer) keeps its text in the event log: the text can be read back whole.
  Handle(
      L"RECORD:ID=3&RID=9-1&ACCOUNT=1&CPN=2&CDPN=3&TYPE=OU&ROUTE=IP&TIME-S=171101080509&"
      L"DURATION=65&TRUNKN=4\nRECORD:ID=4&TIME-S=000000120000&DURATION=60&TRUNKN=5");
  std::string expected =
      "RECORD:RID=9-1&ACCOUNT=1&CPN=2&COUNT=2&CDPN=3&TYPE=OU&ROUTE=IP&MAC=&"
      "TIME-S=171101080509&TIME-E=171101080614&DURATION=65&TRUNKN=4&"
      "TIME-S1=000000120000&TIME-E1=171101120100&DURATION1=60&TRUNKN1=5&"
      "TIME-S2=&TIME-E2=&DURATION2=&TRUNKN2=&TIME-S3=&TIME-E3=&DURATION3=&TRUNKN3=&"
      "TIME-S4=&TIME-E4=&DURATION4=&TRUNKN4=&";
  EXPECT_NE(Log().find("[" + expected + "]"), std::string::npos) << Log();
}

TEST_F(EncryptedReceiverTest, TextsThatAreNotRecords) {
  EXPECT_TRUE(Handle(L"HELLO").empty());
  EXPECT_EQ(Log(), "2017-11-01   08:05:09   unknown message 192.168.1.20:5000 [HELLO]\r\n");
  // Lower-case heads are accepted by the loop but not filed by storage: no ID, no reply.
  fs::remove_all(folder_.path() / "log");
  EXPECT_TRUE(Handle(L"record:ID=5&RID=66-1&MAC=02:00:00:01:02:03").empty());
  std::string log = Log();
  EXPECT_EQ(log.find("2017-11-01   08:05:09   record:ID=5&RID=66-1&MAC=02:00:00:01:02:03"
                     "2017-11-01   08:05:09   recvfrom"),
            0u)
      << log;
}

TEST_F(EncryptedReceiverTest, EmptyLinesAreSkippedAndFailedRepliesLogged) {
  std::wstring text = Line(L"1") + L"\n\n" + Line(L"2") + L"\n";
  EXPECT_EQ(Handle(text, false), std::vector<std::wstring>{L"RECORD:ID=2"});
  std::string log = Log();
  EXPECT_NE(log.find("sendto error!\r\n"), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_NE(Day("new", ".txt").find(" 2  075512345678"), std::string::npos);
}

// The default passphrase is published: anybody can send an unknown message with a CR LF
// and a whole forged entry after it, and lines sent with CR LF keep the CR at the end of
// their last value. The event log shows them as "\xHH" (each entry one line), the day files
// as blanks.
TEST_F(EncryptedReceiverTest, ControlCharactersForgeNoLineAndNoEntry) {
  EXPECT_TRUE(
      Handle(L"x\r\n2017-11-01   08:05:09   recvfrom 6.6.6.6:1 [RECORD:ID=1&RID=666-1&FORGED]")
          .empty());
  EXPECT_EQ(Log(),
            "2017-11-01   08:05:09   unknown message 192.168.1.20:5000 [x\\x0D\\x0A2017-11-01   "
            "08:05:09   recvfrom 6.6.6.6:1 [RECORD:ID=1&RID=666-1&FORGED]]\r\n");
  fs::remove_all(folder_.path() / "log");

  auto line = [](const std::wstring& id) {
    return L"RECORD:ID=" + id + L"&RID=4711-" + id +
           L"&ACCOUNT=8001&CPN=8001&CDPN=075512345678&TYPE=OU&ROUTE=IP&TIME-S=171101080509&"
           L"DURATION=65&MAC=02:00:00:01:02:03&TRUNKN=T" +
           id;
  };
  EXPECT_EQ(Handle(line(L"7") + L"\r\n" + line(L"8") + L"\r\n"),
            std::vector<std::wstring>{L"RECORD:ID=8"});
  auto received = [&](const std::wstring& id) {
    return "2017-11-01   08:05:09   recvfrom 192.168.1.20:5000 [" + platform::WideToGbk(line(id)) +
           "\\x0D]\r\n";
  };
  EXPECT_EQ(Log(), received(L"7") + received(L"8"));
  const std::string blanks(31, ' ');
  const std::string old = Day("old", ".txt");
  EXPECT_NE(old.find("T7" + blanks + "8001"), std::string::npos) << old;
  EXPECT_NE(old.find("T8" + blanks + "8001"), std::string::npos) << old;
  // The combined record takes the first line's TRUNKN, CR and all.
  const std::string new_txt = Day("new", ".txt");
  EXPECT_EQ(new_txt.substr(new_txt.size() - 35), "T7" + blanks + "\r\n");
  const std::string csv = Day("new", ".csv");
  EXPECT_EQ(csv.substr(csv.size() - 34), "T7" + std::string(30, ' ') + "\r\n");
  for (const std::string& file : {old, new_txt, csv}) {
    EXPECT_TRUE(testing::OnlyCrLfLineEnds(file)) << file;
  }
}

TEST_F(EncryptedReceiverTest, HostileLinesAreHandledWhole) {
  // Thousands of lines, lines without "=", a TIME-S of letters and a DURATION of 20 digits.
  std::wstring text =
      L"RECORD:ID=1&RID=31-1&TIME-S=abcdefghijkl&DURATION=99999999999999999999&"
      L"MAC=02:00:00:01:02:03";
  for (int i = 0; i < 3000; ++i) text += L"\nno pairs here";
  EXPECT_EQ(Handle(text), std::vector<std::wstring>{L"RECORD:ID=1"});
  std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3001);
  // The letters give today's date; the duration is held at 999,999,999 seconds.
  std::string old = ReadFileBytes(folder_.path() / "rec" / "err" / "02-00-00-01-02-03" / "old" /
                                  "CDR_2000_00_00.txt");
  EXPECT_NE(old.find("abcdefghijkl" + std::string(5, ' ') + "490710024639 "), std::string::npos)
      << old;
  EXPECT_TRUE(fs::exists(folder_.path() / "rec" / "err" / "02-00-00-01-02-03" / "new"));
}

TEST(IsGreaterIdTest, Cases) {
  struct Case {
    std::wstring a, b;
    bool greater;
  };
  const Case cases[] = {
      {L"10", L"9", true}, {L"9", L"10", false}, {L"007", L"5", true},  {L"5", L"", true},
      {L"", L"", false},   {L"0", L"", false},   {L"-1", L"", false},   {L" +8x", L"7", true},
      {L"x", L"0", false}, {L"-2", L"-3", true}, {L"-00", L"0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsGreaterId(c.a, c.b), c.greater) << c.a << " " << c.b;
}

TEST_F(EncryptedReceiverTest, CombinedRecordIsOnDiskBeforeTheReplyLeaves) {
  const fs::path combined =
      folder_.path() / "rec" / "02-00-00-01-02-03" / "new" / "CDR_2017_11_01.txt";
  bool filed_at_reply = false;
  receiver_.HandleText(
      Line(L"7") + L"\n" + Line(L"8"), L"192.168.1.20", 5000, [&](const std::wstring&) {
        filed_at_reply = ReadFileBytes(combined).find("4711-7") != std::string::npos;
        return true;
      });
  EXPECT_TRUE(filed_at_reply);
}

TEST_F(EncryptedReceiverTest, CallKeptNowhereIsNotAcknowledgedAndItsResendIsFiled) {
  testing::WriteFileBytes(folder_.path() / "rec", "");
  testing::WriteFileBytes(folder_.path() / "log", "");
  const std::wstring text = Line(L"7") + L"\n" + Line(L"8");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Handle(text).empty());
  ::testing::internal::GetCapturedStderr();
  fs::remove(folder_.path() / "rec");
  fs::remove(folder_.path() / "log");
  clock_.Advance(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Handle(text), std::vector<std::wstring>{L"RECORD:ID=8"});
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(Day("new", ".txt").find("4711-7"), std::string::npos);
}

// The disk fills once the call's two lines are written to their day file (the first file
// of the batch written): the combined record finds no room, in its day files or the event
// log, so the call is not acknowledged and its lines are taken out again; once there is
// room again, the call sent again is answered and filed whole, each line once.
TEST_F(EncryptedReceiverTest, DiskFullBeforeTheCombinedRecordWithholdsTheReply) {
  files_.Fail({testing::FaultFileSystem::Call::kWrite,
               2,
               true,
               {},
               platform::FileStatus::kIoError,
               "No space left on device"});
  const std::wstring text = Line(L"7") + L"\n" + Line(L"8");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Handle(text).empty());
  EXPECT_EQ(Day("old", ".txt").find("4711-8"), std::string::npos) << "the lines taken back";
  EXPECT_EQ(Day("new", ".txt").find("4711-7"), std::string::npos) << "no combined record";
  files_.Heal();
  clock_.Advance(1);
  EXPECT_EQ(Handle(text), std::vector<std::wstring>{L"RECORD:ID=8"});
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(Day("new", ".txt").find("4711-7"), std::string::npos);
  EXPECT_NE(Day("new", ".csv").find("4711-7"), std::string::npos);
  const std::string old = Day("old", ".txt");
  EXPECT_EQ(old.find("4711-8"), old.rfind("4711-8")) << "one line each";
}

TEST_F(EncryptedReceiverTest, LongUnknownMessageIsLoggedByItsBeginningAndLength) {
  Handle(std::wstring(511, L'u') + L"话");
  Handle(std::wstring(512, L'v') + L"话话");
  EXPECT_EQ(Log(), "2017-11-01   08:05:09   unknown message 192.168.1.20:5000 [" +
                       std::string(511, 'u') + testing::Gbk(L"话") +
                       "]\r\n2017-11-01   08:05:09   unknown message 192.168.1.20:5000 [" +
                       std::string(512, 'v') + "...] 516 bytes\r\n");
}

// A call of two lines under call key `key`.
std::wstring Call(const std::wstring& key, const std::wstring& first, const std::wstring& second) {
  std::wstring text = Line(first) + L"\n" + Line(second);
  for (size_t at = text.find(L"4711"); at != std::wstring::npos; at = text.find(L"4711", at)) {
    text.replace(at, 4, key);
  }
  return text;
}

// Calls that arrived together: every file takes them in arrival order, each in one write;
// then each call is answered in the order they came, a copy of one of them as it is, and
// the copy is filed once.
TEST_F(EncryptedReceiverTest, ABatchIsFiledInArrivalOrderAndACopyInItIsAnsweredOnce) {
  const std::vector<IncomingText> batch = {{Call(L"501", L"1", L"2"), L"192.168.1.20", 5000},
                                           {Call(L"502", L"3", L"4"), L"192.168.1.21", 5001},
                                           {Call(L"501", L"1", L"2"), L"192.168.1.20", 5000},
                                           {L"HELLO", L"192.168.1.22", 5002}};
  std::vector<OutgoingText> replies;
  receiver_.HandleBatch(batch, &replies);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].index, 0u);
  EXPECT_EQ(replies[0].text, L"RECORD:ID=2");
  EXPECT_FALSE(replies[0].copy);
  EXPECT_EQ(replies[1].index, 1u);
  EXPECT_EQ(replies[1].text, L"RECORD:ID=4");
  EXPECT_EQ(replies[2].index, 2u);
  EXPECT_EQ(replies[2].text, L"RECORD:ID=2");
  EXPECT_TRUE(replies[2].copy);

  const std::string old = Day("old", ".txt");
  const size_t first = old.find("501-1 "), second = old.find("501-2 "), third = old.find("502-3 ");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(old.find("502-4 "), std::string::npos);
  EXPECT_EQ(old.find("501-1 ", first + 1), std::string::npos) << "the copy is not filed";
  const std::string combined = Day("new", ".csv");
  EXPECT_LT(combined.find("501-1"), combined.find("502-3"));
  const std::string log = Log();
  EXPECT_LT(log.find("recvfrom 192.168.1.20:5000"), log.find("recvfrom 192.168.1.21:5001"));
  EXPECT_NE(log.find("unknown message 192.168.1.22:5002 [HELLO]"), std::string::npos);
}

}  // namespace
}  // namespace pelmora
