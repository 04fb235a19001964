#include "server/storage/log_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/text.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

using testing::Gbk;

// An entry as the log holds it, split back into its stamp and its text the way start-up
// reads it; false when it is not one line ending in CR LF.
bool SplitLine(const std::string& line, platform::CivilTime* stamp, std::string_view* text) {
  if (!line.ends_with("\r\n") || line.find('\n') != line.size() - 1) return false;
  const std::string_view entry(line.data(), line.size() - 2);
  if (entry.find('\r') != std::string_view::npos) return false;
  if (!ReadLogStamp(entry, stamp)) return false;
  *text = entry.substr(kLogStampLength);
  return true;
}

// A record received, written by the loop's writer into an entry and read back by start-up's
// reader, in the wide form (encrypted channel) and in the 8-bit form (plain channel): the
// sender and the time come back as they were, and the text as the log shows it (escaped,
// GBK).
TEST(LogEntryTest, ReceivedEntryReadsBackAsWritten) {
  struct Case {
    const char* what;
    std::wstring address;
    int port;
    std::wstring record;
    std::string shown;  // the text as the entry shows it, in GBK
  } cases[] = {
      {"a record", L"192.168.1.20", 5000, L"RECORD:ID=12&RID=8812-1&MAC=02:00:00:01:02:03",
       "RECORD:ID=12&RID=8812-1&MAC=02:00:00:01:02:03"},
      {"lowest address and port", L"0.0.0.0", 0, L"RECORD:ID=1", "RECORD:ID=1"},
      {"highest address and port", L"255.255.255.255", 65535, L"RECORD:ID=1", "RECORD:ID=1"},
      {"empty text", L"127.0.0.1", 1809, L"", ""},
      {"brackets and a head inside", L"127.0.0.1", 7, L"RECORD:ID=1&X= [recvfrom 9.9.9.9:1 [y]&Z=]",
       "RECORD:ID=1&X= [recvfrom 9.9.9.9:1 [y]&Z=]"},
      {"text ending in a bracket", L"10.0.0.1", 1, L"]", "]"},
      {"control characters", L"10.0.0.1", 2, L"RECORD:ID=1\r\n2017-11-01   08:05:09   x\t\x1b\x7f",
       "RECORD:ID=1\\x0D\\x0A2017-11-01   08:05:09   x\\x09\\x1B\\x7F"},
      {"a line's final CR", L"10.0.0.1", 3, L"RECORD:ID=1&TRUNKN=2\r", "RECORD:ID=1&TRUNKN=2\\x0D"},
      {"an escape sent as such", L"10.0.0.1", 4, L"RECORD:A=\\x0D", "RECORD:A=\\x0D"},
      {"Chinese text", L"10.0.0.1", 5, L"RECORD:ACCOUNT=话单&CPN=中文",
       Gbk(L"RECORD:ACCOUNT=话单&CPN=中文")},
  };
  const platform::CivilTime time{2017, 1, 2, 3, 4, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sender = platform::WideToGbk(c.address) + ':' + std::to_string(c.port);
    const std::string wide = LogEntry(time, ReceivedEntry(c.address, c.port, c.record));
    const std::string narrow =
        LogEntryA(time, ReceivedEntryA(Gbk(c.address), c.port, Gbk(c.record)));
    EXPECT_EQ(wide, narrow);
    EXPECT_EQ(wide, "2017-01-02   03:04:05   recvfrom " + sender + " [" + c.shown + "]\r\n");
    for (const std::string& line : {wide, narrow}) {
      platform::CivilTime stamp;
      std::string_view entry, read_sender, read_text;
      ASSERT_TRUE(SplitLine(line, &stamp, &entry)) << line;
      EXPECT_EQ(stamp.year, 2017);
      EXPECT_EQ(stamp.month, 1);
      EXPECT_EQ(stamp.day, 2);
      EXPECT_EQ(stamp.hour, 3);
      EXPECT_EQ(stamp.minute, 4);
      EXPECT_EQ(stamp.second, 5);
      EXPECT_TRUE(IsReceivedEntry(entry));
      ASSERT_TRUE(ReadReceivedEntry(entry, &read_sender, &read_text));
      EXPECT_EQ(read_sender, sender);
      EXPECT_EQ(read_text, c.shown);
      if (c.shown.find('\\') == std::string::npos) {
        EXPECT_EQ(platform::GbkToWide(read_text), c.record);
      }
    }
  }
}

// The stamp: zeros in front, a negative field (which no calendar reading has) as zeros, the
// latest second of a day and year; read back field by field.
TEST(LogEntryTest, StampReadsBackAsWritten) {
  struct Case {
    platform::CivilTime time;
    const char* stamp;
    platform::CivilTime read;
  } cases[] = {
      {{2017, 11, 1, 8, 5, 9}, "2017-11-01   08:05:09   ", {2017, 11, 1, 8, 5, 9}},
      {{9999, 12, 31, 23, 59, 59}, "9999-12-31   23:59:59   ", {9999, 12, 31, 23, 59, 59}},
      {{2017, -1, 1, -5, 0, 0}, "2017-00-01   00:00:00   ", {2017, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    for (const std::string& line : {LogEntry(c.time, L"x\r\n"), LogEntryA(c.time, "x")}) {
      EXPECT_EQ(line, std::string(c.stamp) + "x\r\n");
      platform::CivilTime read;
      ASSERT_TRUE(ReadLogStamp(line, &read));
      EXPECT_EQ(read.year, c.read.year);
      EXPECT_EQ(read.month, c.read.month);
      EXPECT_EQ(read.day, c.read.day);
      EXPECT_EQ(read.hour, c.read.hour);
      EXPECT_EQ(read.minute, c.read.minute);
      EXPECT_EQ(read.second, c.read.second);
    }
  }
  // The wide form keeps no line end of its own making: a text without one runs on.
  EXPECT_EQ(LogEntry({2017, 11, 1, 8, 5, 9}, L"no line end"),
            "2017-11-01   08:05:09   no line end");
}

// What the readers refuse: entries of another kind or cut short, stamps of another layout.
TEST(LogEntryTest, OtherEntriesAreNotReadAsReceived) {
  for (const std::string_view entry :
       {"unknown message 1.2.3.4:5 [RECORD:ID=1]", "recvfrom 1.2.3.4:5 [RECORD:ID=1",
        "recvfrom 1.2.3.4:5 RECORD:ID=1]", "recvfrom  [RECORD:ID=1]", "recvfrom", "",
        "Recvfrom 1.2.3.4:5 [RECORD:ID=1]", " recvfrom 1.2.3.4:5 [RECORD:ID=1]"}) {
    std::string_view sender, text;
    EXPECT_FALSE(ReadReceivedEntry(entry, &sender, &text)) << entry;
  }
  for (const std::string_view line :
       {"2017-11-01   08:05:09  x", "2017-11-01 08:05:09   x", "2017-11-1   08:05:09   x",
        "2017/11/01   08:05:09   x", "2017-11-01   08:05:0", "", "x2017-11-01   08:05:09   "}) {
    platform::CivilTime time;
    EXPECT_FALSE(ReadLogStamp(line, &time)) << line;
  }
}

}  // namespace
}  // namespace pelmora
