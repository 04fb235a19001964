#include "server/receive/plain_receiver.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;

class PlainReceiverTest : public ::testing::Test {
 protected:
  PlainReceiverTest() {
    settings_.ExeFolderA = platform::WideToAnsi(folder_.wide());
    EnsureSpecialNumberFile(files_, store_.SpecialNumberFile());
  }

  // Handles one datagram; returns the reply, or "<none>".
  std::string Receive(std::string_view datagram) {
    std::string reply;
    return receiver_.HandleDatagram(datagram, sender_, &reply) ? reply : "<none>";
  }
  std::string Log() { return ReadFileBytes(folder_.path() / "log" / "20171101.log"); }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  testing::FaultFileSystem files_;
  RecordStore store_{settings_, folder_.wide(), clock_, files_};
  DuplicateFilter duplicates_{clock_};
  PlainReceiver receiver_{store_, duplicates_};
  platform::SocketAddress sender_{0xC0A80114, 5000};  // 192.168.1.20:5000
};

constexpr char kRecord[] =
    "RECORD:ID=12&RID=8812-1&TYPE=OU&CDPN=110&TIME-S=171101080509&DURATION=5&MAC=02:00:00:01:02:03";
constexpr char kStamp[] = "2017-11-01   08:05:09   ";

TEST_F(PlainReceiverTest, RecordIsLoggedFiledAndAcknowledged) {
  EXPECT_EQ(Receive(kRecord), std::string("RECORD:ID=12\0", 13));
  EXPECT_EQ(Log(), std::string(kStamp) + "recvfrom 192.168.1.20:5000 [" + kRecord + "]\r\n");
  EXPECT_TRUE(
      fs::exists(folder_.path() / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt"));
}

TEST_F(PlainReceiverTest, CopyWithinTenSecondsIsAnsweredAgainAndLeavesNoTrace) {
  Receive(kRecord);
  std::string log = Log();
  // A gateway whose acknowledgement was lost resends every half second: each copy renews
  // the window, and each gets the acknowledgement the record got.
  for (int i = 0; i < 30; ++i) {
    clock_.Advance(i % 2);
    EXPECT_EQ(Receive(kRecord), std::string("RECORD:ID=12\0", 13));
  }
  EXPECT_EQ(Log(), log);
  clock_.Advance(11);
  EXPECT_EQ(Receive(kRecord), std::string("RECORD:ID=12\0", 13));
}

// A copy is the same segment of the same device: the second segment of a call, and a
// record of another gateway that numbers its calls alike, are records of their own.
TEST_F(PlainReceiverTest, SegmentsAndGatewaysAreNoCopies) {
  struct Sent {
    std::string text;
    uint32_t address;
    uint16_t port;
    bool filed;
  };
  const std::string a = "&TYPE=OU&CDPN=110&TIME-S=171101080509&DURATION=5&MAC=02:00:00:01:02:0";
  const Sent sent[] = {
      {"RECORD:ID=1&RID=62000-1" + a + "1", 0xC0A80114, 5000, true},
      {"RECORD:ID=1&RID=62000-1" + a + "2", 0xC0A80115, 5000, true},  // another gateway
      {"RECORD:ID=2&RID=63000-1" + a + "1", 0xC0A80114, 5000, true},
      {"RECORD:ID=3&RID=63000-2" + a + "1", 0xC0A80114, 5000, true},   // the call's 2nd segment
      {"RECORD:ID=3&RID=63000-2" + a + "1", 0xC0A80114, 5000, false},  // a copy
      {"RECORD:ID=1&RID=62000-1" + a + "2", 0xC0A80115, 5001, false},  // a copy, by its MAC
      // Without a MAC value the sender tells the gateway.
      {"RECORD:ID=4&RID=64000-1&TYPE=OU", 0xC0A80114, 5000, true},
      {"RECORD:ID=4&RID=64000-1&TYPE=OU", 0xC0A80115, 5000, true},
      {"RECORD:ID=4&RID=64000-1&TYPE=OU", 0xC0A80114, 5001, true},
      {"RECORD:ID=4&RID=64000-1&TYPE=OU", 0xC0A80114, 5000, false},
  };
  for (const Sent& one : sent) {
    SCOPED_TRACE(one.text);
    const std::string log = Log();
    std::string reply;
    ASSERT_TRUE(receiver_.HandleDatagram(one.text, {one.address, one.port}, &reply));
    EXPECT_EQ(reply, PlainAcknowledgement(one.text)) << "each answered with its own ID";
    EXPECT_EQ(Log() != log, one.filed);
    clock_.Advance(1);
  }
  for (const char* device : {"02-00-00-01-02-01", "02-00-00-01-02-02"}) {
    const std::string old =
        ReadFileBytes(folder_.path() / "rec" / device / "old" / "CDR_2017_11_01.txt");
    EXPECT_NE(old.find("62000-1 "), std::string::npos) << device;
    EXPECT_EQ(old.find("62000-1 "), old.rfind("62000-1 ")) << device;
  }
  const std::string old =
      ReadFileBytes(folder_.path() / "rec" / "02-00-00-01-02-01" / "old" / "CDR_2017_11_01.txt");
  EXPECT_NE(old.find("63000-1 "), std::string::npos);
  EXPECT_NE(old.find("63000-2 "), std::string::npos);
  EXPECT_EQ(old.find("63000-2 "), old.rfind("63000-2 "));
}

TEST(PlainRecordKeyTest, HoldsTheWholeRidAndTheDevice) {
  const std::string mac = "&MAC=02:00:00:01:02:03";
  EXPECT_EQ(PlainRecordKey("RECORD:RID=8812-1" + mac, "1.2.3.4:5"),
            DuplicateKey("8812-1", "02:00:00:01:02:03"));
  EXPECT_EQ(PlainRecordKey("RECORD:RID=8812-1&", "1.2.3.4:5"), DuplicateKey("8812-1", "1.2.3.4:5"));
  EXPECT_EQ(PlainRecordKey("RECORD:RID=8812&" + mac, "1.2.3.4:5"), "") << "no call key";
  EXPECT_EQ(PlainRecordKey("RECORD:RID=-1&" + mac, "1.2.3.4:5"), "");
  EXPECT_NE(DuplicateKey("1-1", "ab"), DuplicateKey("b1-1", "a")) << "no key runs into another";
}

TEST_F(PlainReceiverTest, Replies) {
  struct Case {
    std::string datagram;
    std::string reply;
  };
  const Case cases[] = {
      {"RECORD:ID=1", std::string(1, '\0')},  // no "&": a lone zero byte
      {"record:ID=2&RID=2-1", std::string("record:ID=2\0", 12)},
      {"Record:ID=3&", std::string("Record:ID=3\0", 12)},
      // A long acknowledgement is sent whole rather than cut to another ID.
      {"RECORD:ID=123456789012345678&", std::string("RECORD:ID=123456789012345678\0", 29)},
      {std::string("RECORD:ID=4&\0RID=9-9&", 21), std::string("RECORD:ID=4\0", 12)},
      {"HELLO", "<none>"},
      {"RECORD", "<none>"},
      {"", "<none>"},
      {std::string("\0RECORD:ID=5&", 13), "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Receive(c.datagram), c.reply) << c.datagram;
}

TEST_F(PlainReceiverTest, UnknownMessagesAndLowerCaseRecordsAreLogged) {
  Receive("HELLO");
  Receive("record:ID=2&RID=2-1&MAC=02:00:00:01:02:03");
  EXPECT_EQ(Log(),
            std::string(kStamp) + "unknown message 192.168.1.20:5000 [HELLO]\r\n" + kStamp +
                "recvfrom 192.168.1.20:5000 [record:ID=2&RID=2-1&MAC=02:00:00:01:02:03]\r\n" +
                kStamp + "record:ID=2&RID=2-1&MAC=02:00:00:01:02:03\r\n");
  EXPECT_FALSE(fs::exists(folder_.path() / "rec" / "02-00-00-01-02-03"));
}

TEST_F(PlainReceiverTest, LongestDatagramIsLoggedWhole) {
  std::string datagram = "RECORD:ID=6&RID=6-1&TYPE=" + std::string(4096 - 25, 'x');
  ASSERT_EQ(datagram.size(), 4096u);
  EXPECT_EQ(Receive(datagram), std::string("RECORD:ID=6\0", 12));
  EXPECT_NE(Log().find("[" + datagram + "]\r\n"), std::string::npos);
}

TEST_F(PlainReceiverTest, RecordKeptNowhereIsNotAcknowledgedAndItsResendIsFiled) {
  // A file where each folder should be: neither a day file nor the event log can be written.
  testing::WriteFileBytes(folder_.path() / "rec", "");
  testing::WriteFileBytes(folder_.path() / "log", "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Receive(kRecord), "<none>");
  clock_.Advance(1);
  EXPECT_EQ(Receive(kRecord), "<none>") << "the resend is handled anew, not dropped";
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "Pelmora: records cannot be written to the records tree or the event log; "
            "acknowledgements are withheld, so the gateways send them again\n")
      << "said once";

  fs::remove(folder_.path() / "rec");
  fs::remove(folder_.path() / "log");
  clock_.Advance(1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Receive(kRecord), std::string("RECORD:ID=12\0", 13));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Pelmora: records are written again\n");
  EXPECT_TRUE(
      fs::exists(folder_.path() / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt"));
}

// A full disk: under the records tree alone, the event log keeps the record and it is
// acknowledged; under the event log too, it is not, until the disk has room again.
TEST_F(PlainReceiverTest, FullDiskAcknowledgesOnlyWhatTheLogOrADayFileKept) {
  const std::string full = "No space left on device";
  files_.Fail({testing::FaultFileSystem::Call::kWrite, 1, true, (folder_.path() / "rec").wstring(),
               platform::FileStatus::kIoError, full});
  EXPECT_EQ(Receive(kRecord), std::string("RECORD:ID=12\0", 13));
  EXPECT_NE(Log().find(": " + full + " [" + kRecord + "]\r\n"), std::string::npos);

  const std::string second =
      std::string(kRecord).replace(std::string(kRecord).find("8812-1"), 6, "8813-1");
  files_.Fail({testing::FaultFileSystem::Call::kWrite, 1, true, (folder_.path() / "log").wstring(),
               platform::FileStatus::kIoError, full});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Receive(second), "<none>");
  EXPECT_EQ(Log().find(second), std::string::npos);
  files_.Heal();
  clock_.Advance(1);
  EXPECT_EQ(Receive(second), std::string("RECORD:ID=12\0", 13));
  ::testing::internal::GetCapturedStderr();
  const std::string old =
      ReadFileBytes(folder_.path() / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt");
  EXPECT_EQ(old.find("8812-1"), std::string::npos);
  EXPECT_NE(old.find("8813-1"), std::string::npos);
}

// kRecord with its own ID and call key, from device `mac`.
std::string Numbered(int id, const std::string& mac = "02:00:00:01:02:03") {
  std::string record = kRecord;
  record.replace(record.find("ID=12"), 5, "ID=" + std::to_string(id));
  record.replace(record.find("8812-1"), 6, std::to_string(id) + "-1");
  record.replace(record.find("02:00:00:01:02:03"), 17, mac);
  return record;
}

std::string Ack(int id) { return "RECORD:ID=" + std::to_string(id) + std::string(1, '\0'); }

// Datagrams that arrived together: the files take them in arrival order, each file in one
// write, and each record is answered; a copy within the batch is filed once and answered
// as its record is, and leaves no trace.
TEST_F(PlainReceiverTest, ABatchIsFiledInArrivalOrderAndACopyInItIsAnsweredOnce) {
  const std::vector<std::string> texts = {Numbered(1), Numbered(2, "02:00:00:00:00:09"),
                                          Numbered(3), Numbered(1), "HELLO"};
  std::vector<PlainDatagram> batch;
  for (const std::string& text : texts) batch.push_back({text, sender_});
  std::vector<PlainReply> replies;
  receiver_.HandleBatch(batch.data(), batch.size(), &replies);

  ASSERT_EQ(replies.size(), 5u);
  const std::pair<std::string, bool> expected[] = {
      {Ack(1), false}, {Ack(2), false}, {Ack(3), false}, {Ack(1), true}, {"", false}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(replies[i].send, !expected[i].first.empty()) << i;
    if (replies[i].send) {
      EXPECT_EQ(replies[i].text, expected[i].first) << i;
    }
    EXPECT_EQ(replies[i].copy, expected[i].second) << i;
  }
  const std::string old =
      ReadFileBytes(folder_.path() / "rec" / "02-00-00-01-02-03" / "old" / "CDR_2017_11_01.txt");
  EXPECT_LT(old.find("1-1"), old.find("3-1"));
  EXPECT_EQ(old.find("1-1", old.find("1-1") + 1), std::string::npos) << "the copy is not filed";
  EXPECT_EQ(Log(), std::string(kStamp) + "recvfrom 192.168.1.20:5000 [" + texts[0] + "]\r\n" +
                       kStamp + "recvfrom 192.168.1.20:5000 [" + texts[1] + "]\r\n" + kStamp +
                       "recvfrom 192.168.1.20:5000 [" + texts[2] + "]\r\n" + kStamp +
                       "unknown message 192.168.1.20:5000 [HELLO]\r\n");
  // The duplicate filter holds each record's reply for later copies.
  EXPECT_EQ(Receive(texts[1]), Ack(2));
}

// In a batch whose end finds one device's day files and the event log full, that device's
// record is on disk nowhere and is not answered; the others in the same batch are. Its
// resend is filed once there is room again.
TEST_F(PlainReceiverTest, ABatchAnswersOnlyTheRecordsThatAreOnDisk) {
  const std::string full = "No space left on device";
  files_.Fail({testing::FaultFileSystem::Call::kWrite, 1, true, L"02-00-00-00-00-09",
               platform::FileStatus::kIoError, full});
  files_.Fail({testing::FaultFileSystem::Call::kWrite, 1, true, (folder_.path() / "log").wstring(),
               platform::FileStatus::kIoError, full});
  const std::vector<std::string> texts = {Numbered(1), Numbered(2, "02:00:00:00:00:09"),
                                          Numbered(3)};
  std::vector<PlainDatagram> batch;
  for (const std::string& text : texts) batch.push_back({text, sender_});
  std::vector<PlainReply> replies;
  ::testing::internal::CaptureStderr();
  receiver_.HandleBatch(batch.data(), batch.size(), &replies);
  EXPECT_TRUE(replies[0].send);
  EXPECT_FALSE(replies[1].send);
  EXPECT_TRUE(replies[2].send);
  EXPECT_FALSE(fs::exists(folder_.path() / "log" / "20171101.log") && !Log().empty());

  files_.Heal();
  clock_.Advance(1);
  EXPECT_EQ(Receive(texts[1]), Ack(2)) << "the resend is handled anew, not dropped as a copy";
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      ReadFileBytes(folder_.path() / "rec" / "02-00-00-00-00-09" / "new" / "CDR_2017_11_01.csv")
          .find("2-1"),
      std::string::npos);
}

TEST_F(PlainReceiverTest, LongUnknownMessageIsLoggedByItsBeginningAndLength) {
  const std::string exact(512, 'u');
  const std::string longer = std::string(512, 'v') + std::string(3000, 'w');
  Receive(exact);
  Receive(longer);
  EXPECT_EQ(Log(), std::string(kStamp) + "unknown message 192.168.1.20:5000 [" + exact + "]\r\n" +
                       kStamp + "unknown message 192.168.1.20:5000 [" + std::string(512, 'v') +
                       "...] 3512 bytes\r\n");
}

}  // namespace
}  // namespace pelmora
