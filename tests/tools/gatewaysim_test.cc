// Tests of gatewaysim: its command line, the records it makes, how it recognises an
// acknowledgement, and the send/resend cycle against a stand-in server on loopback.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/net.h"
#include "tools/gatewaysim/channel.h"
#include "tools/gatewaysim/gateway.h"
#include "tools/gatewaysim/options.h"
#include "tools/gatewaysim/records.h"
#include "tools/gatewaysim/simulation.h"

namespace pelmora::gatewaysim {

// Readable failure output for option comparisons.
void PrintTo(const Options& o, std::ostream* out) {
  *out << "{host " << platform::AddressText(o.host) << " port " << o.port << " timeout "
       << o.timeout_ms << " retries " << o.retries << " window " << o.window << " generate "
       << o.generate << " devices " << o.devices << " rate " << o.rate << " quiet " << o.quiet
       << " help " << o.help << " version " << o.version << " sources";
  for (const RecordSource& s : o.sources) {
    *out << (s.kind == RecordSource::Kind::kFile ? " file:" : " text:") << s.value;
  }
  *out << "}";
}

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The key=value pairs of a record, in order.
Fields SplitRecord(const std::string& record) {
  Fields fields;
  // rfind with position 0 can only match at the start, which makes it a prefix test; 7 is the
  // length of "RECORD:". A record without the prefix is split whole.
  std::string rest = record.substr(record.rfind("RECORD:", 0) == 0 ? 7 : 0);
  size_t start = 0;
  // `<=` rather than `<` keeps the empty pair after a trailing '&': "A=1&" has size 4, gives A=1
  // with end 3, then an empty pair at start 4, and start 5 ends the loop.
  while (start <= rest.size()) {
    size_t end = std::min(rest.find('&', start), rest.size());
    std::string pair = rest.substr(start, end - start);
    // The first '=' alone divides name from value, so a value may hold more of them. Without any,
    // substr(0, npos) takes the whole pair as the name and the value is empty.
    size_t equals = pair.find('=');
    fields.emplace_back(pair.substr(0, equals),
                        equals == std::string::npos ? "" : pair.substr(equals + 1));
    start = end + 1;
  }
  return fields;
}

// The first field of that name wins. A missing one yields a marker instead of an empty string, so
// that a failed comparison shows which key was absent and an empty value stays distinct from it.
std::string Field(const std::string& record, const std::string& key) {
  for (const auto& [name, value] : SplitRecord(record)) {
    if (name == key) return value;
  }
  return "<missing " + key + ">";
}

// The part of RID before the first '-', so "8812-1" gives "8812". A RID without '-' comes back
// whole.
std::string CallKeyOf(const std::string& record) {
  std::string rid = Field(record, "RID");
  return rid.substr(0, rid.find('-'));
}

// Default options changed by `edit`. (Designated initializers would read better, but g++ 12
// warns about every member they leave out.)
template <class Edit>
Options Edited(Edit edit) {
  Options options;
  edit(options);
  return options;
}

// Appends after the sources already present and works on a copy, so it can be wrapped around
// Edited, as the loopback tests do.
Options WithText(Options options, std::vector<std::string> texts) {
  for (std::string& text : texts) {
    options.sources.push_back({RecordSource::Kind::kText, std::move(text)});
  }
  return options;
}

// --- Command line ---------------------------------------------------------------------------

struct GoodCommandLine {
  // Views only: the strings behind them must outlive the case table.
  std::vector<std::string_view> args;
  Options expected;
};

TEST(OptionsTest, AcceptsGoodCommandLines) {
  // The longest record that is still accepted; the rejecting test takes one byte more. It is
  // declared before the table because an argument there points into it.
  const std::string longest(kMaxRecordBytes, 'R');
  // An option that takes a value takes the next argument even if that starts with dashes: in
  // `--record --quiet` the record text is "--quiet" and quiet stays off.
  const GoodCommandLine cases[] = {
      {{"--record", "RECORD:ID=1&A=1"}, WithText({}, {"RECORD:ID=1&A=1"})},
      {{"--host", "10.1.2.3", "--port", "2000", "--timeout-ms", "250", "--retries", "0", "--file",
        "calls.txt", "--record", "R", "--file=more.txt", "--quiet"},
       Edited([](Options& o) {
         // The first part of the address sits in the highest byte: 10 is 0x0A, then 1, 2 and 3.
         o.host = 0x0A010203;
         o.port = 2000;
         o.timeout_ms = 250;
         o.retries = 0;
         // Files and texts stay in one list in command-line order, whether written `--file
         // calls.txt` or `--file=more.txt`, because that order is the sending order.
         o.sources = {{RecordSource::Kind::kFile, "calls.txt"},
                      {RecordSource::Kind::kText, "R"},
                      {RecordSource::Kind::kFile, "more.txt"}};
         o.quiet = true;
       })},
      {{"--generate=10", "--devices=4", "--rate=2.5", "--window", "64"}, Edited([](Options& o) {
         o.generate = 10;
         o.devices = 4;
         o.rate = 2.5;
         o.window = 64;
       })},
      {{"--generate", "1", "--port", "65535", "--rate", "0"}, Edited([](Options& o) {
         // The rate is not set here although the arguments give `--rate 0`, so the case also
         // demands that 0 be the default.
         o.port = 65535;
         o.generate = 1;
       })},
      {{"--record", "--quiet"}, WithText({}, {"--quiet"})},
      {{"--record", longest}, WithText({}, {longest})},
      {{"--help"}, Edited([](Options& o) { o.help = true; })},
      {{"--version"}, Edited([](Options& o) { o.version = true; })},
      {{"-h", "--port", "7"}, Edited([](Options& o) {
         // Parsing goes on after `-h`, so the port is taken too. Asking for help also lifts the
         // need for a record source, without which an empty command line is refused.
         o.port = 7;
         o.help = true;
       })},
  };
  for (const GoodCommandLine& c : cases) {
    Options options;
    std::string error;
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_TRUE(ParseOptions(c.args, &options, &error)) << error;
    EXPECT_EQ(options, c.expected);
  }
}

struct BadCommandLine {
  std::vector<std::string_view> args;
  std::string_view named;  // What the message must mention.
};

TEST(OptionsTest, RejectsBadCommandLinesNamingTheCulprit) {
  const std::string too_long(kMaxRecordBytes + 1, 'R');
  // Most cases carry a valid source such as `--record x`, so that the named option is the sole
  // reason for refusal. Numbers are tried just outside their range, as with ports 0 and 65536.
  // `--segments` is refused in three ways: without `--key`, with a given record instead of
  // generated ones, and with the value 0.
  const BadCommandLine cases[] = {
      {{}, "--generate"},
      {{"--record", "x", "--port", "0"}, "--port"},
      {{"--record", "x", "--port", "65536"}, "--port"},
      {{"--record", "x", "--port", "80x"}, "--port"},
      {{"--record", "x", "--port", ""}, "--port"},
      {{"--record", "x", "--port"}, "--port"},
      {{"--record", "x", "--host", "localhost"}, "--host"},
      {{"--record", "x", "--host", "127.0.0"}, "--host"},
      {{"--record", "x", "--host", "0.0.0.0"}, "--host"},
      {{"--record", "x", "--timeout-ms", "0"}, "--timeout-ms"},
      {{"--record", "x", "--retries", "-1"}, "--retries"},
      {{"--record", "x", "--window", "0"}, "--window"},
      {{"--record", "x", "--window", "1025"}, "--window"},
      {{"--record", "x", "--rate", "-1"}, "--rate"},
      {{"--record", "x", "--rate", "inf"}, "--rate"},
      {{"--record", "x", "--quiet=yes"}, "--quiet"},
      {{"--version=2"}, "--version"},
      {{"--record", "x", "--verbose"}, "--verbose"},
      {{"--record", "x", "extra"}, "extra"},
      {{"--record", ""}, "--record"},
      {{"--record", too_long}, "--record"},
      {{"--file", ""}, "--file"},
      {{"--generate", "0"}, "--generate"},
      {{"--generate", "5", "--devices", "0"}, "--devices"},
      {{"--generate", "5", "--devices", "65536"}, "--devices"},
      {{"--record", "x", "--devices", "2"}, "--devices"},
      {{"--generate", "5", "--record", "x"}, "--generate"},
      {{"--generate", "5", "--file", "calls.txt"}, "--generate"},
      {{"--generate", "5", "--segments", "3"}, "--segments"},
      {{"--key", "k", "--record", "x", "--segments", "3"}, "--segments"},
      {{"--key", "k", "--generate", "5", "--segments", "0"}, "--segments"},
  };
  for (const BadCommandLine& c : cases) {
    Options options;
    std::string error;
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_FALSE(ParseOptions(c.args, &options, &error));
    // Only the mention of the option is checked, so the rest of the message can be reworded
    // freely.
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

// --- Records --------------------------------------------------------------------------------

TEST(RecordsTest, GeneratedRecordHasAGatewaysFieldsInOrder) {
  const std::string record = GenerateRecord(3, 12, 123456789012345, "171101080509");
  // Matching at position 0 fixes the start of the record, and the closing '&' makes sure that RID
  // ends right after "-1".
  EXPECT_EQ(record.rfind("RECORD:ID=12&RID=123456789012345-1&", 0), 0u) << record;
  std::vector<std::string> keys;
  for (const auto& field : SplitRecord(record)) keys.push_back(field.first);
  // Compared as a list, so a field that is added, dropped or moved fails the test.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ID", "RID", "CALL", "ACCOUNT", "TYPE", "CPN", "CDPN",
                                      "TIME-S", "DURATION", "ROUTE", "Reserve", "TRUNKN", "MAC"}));
  EXPECT_EQ(Field(record, "TIME-S"), "171101080509");
  EXPECT_EQ(Field(record, "MAC"), "02:00:00:00:00:03");
  EXPECT_EQ(Field(record, "CPN"), Field(record, "ACCOUNT"));
  EXPECT_FALSE(Field(record, "CDPN").empty());
  // stoi throws on the "<missing DURATION>" marker, so an absent field fails the test as well.
  EXPECT_GT(std::stoi(Field(record, "DURATION")), 0);
}

// The higher byte comes first: 256 is 0x0100 and gives 01:00. The last case ties kMaxDevices to
// 65535, the most that two bytes can spell; a higher limit would need a third byte.
TEST(RecordsTest, DeviceMacSpellsTheDeviceNumberInItsLastTwoBytes) {
  const std::pair<int, std::string> cases[] = {
      {1, "02:00:00:00:00:01"},      {255, "02:00:00:00:00:FF"},         {256, "02:00:00:00:01:00"},
      {0xABCD, "02:00:00:00:AB:CD"}, {kMaxDevices, "02:00:00:00:FF:FF"},
  };
  for (const auto& [device, mac] : cases) EXPECT_EQ(DeviceMac(device), mac);
}

TEST(RecordsTest, KeysDifferAcrossTheRunWhileIdsCountPerDevice) {
  constexpr int kDevices = 3;
  constexpr int64_t kPerDevice = 40;
  // The base is random, so the checks below must hold for whatever base is drawn and may not count
  // on particular key values.
  const uint64_t base = RandomCallKeyBase();
  std::set<std::string> keys;
  std::set<std::string> macs;
  for (int device = 1; device <= kDevices; ++device) {
    for (int64_t sequence = 1; sequence <= kPerDevice; ++sequence) {
      std::string record = GenerateRecord(
          device, sequence, CallKey(base, device, sequence, kPerDevice), "171101080509");
      // IDs start again at 1 for each device, so the same ID occurs three times in this run and
      // the call key has to tell the records apart.
      EXPECT_EQ(Field(record, "ID"), std::to_string(sequence));
      EXPECT_EQ(Field(record, "RID"), CallKeyOf(record) + "-1");
      keys.insert(CallKeyOf(record));
      macs.insert(Field(record, "MAC"));
    }
  }
  // A set drops duplicates, so 120 keys from 3 x 40 records mean that none came twice. The MACs
  // come down to one per device.
  EXPECT_EQ(keys.size(), static_cast<size_t>(kDevices * kPerDevice));
  EXPECT_EQ(macs.size(), static_cast<size_t>(kDevices));
  // Runs far larger than can be listed here keep each device's keys apart too.
  constexpr int64_t kMany = 1'000'000'000;
  // Compares the last key of a device with the first key of the next. If keys rise with the
  // sequence, that keeps whole ranges apart. The last pair is kMaxDevices - 1 and kMaxDevices;
  // 65535 devices with 10^9 calls each need about 6.6 x 10^13 keys, more than 32 bits can tell
  // apart.
  for (int device : {1, 2, kMaxDevices - 1}) {
    EXPECT_LT(CallKey(base, device, kMany, kMany), CallKey(base, device + 1, 1, kMany));
  }
}

// Two digits each from year to second, also past 19 January 2038 03:14:07 UTC, where a
// 32-bit time_t (the C runtime's on 32-bit Windows) ends, in any time zone.
TEST(RecordsTest, LocalTimeStampIsTwoDigitsEachFromYearToSecond) {
  struct Case {
    platform::CivilTime local;
    const char* stamp;
  };
  // Covers padding with zeros, a leap day and the last two digits of a year in the next century,
  // 2106 giving "06". That last date also lies beyond an unsigned 32-bit count of seconds, which
  // ends on 7 February 2106 at 06:28:15 UTC, even in a zone 14 hours ahead.
  const Case cases[] = {
      {{2017, 11, 1, 8, 5, 9}, "171101080509"},
      {{2038, 1, 19, 23, 59, 59}, "380119235959"},
      {{2040, 2, 29, 23, 59, 59}, "400229235959"},
      {{2106, 2, 8, 0, 0, 0}, "060208000000"},
  };
  for (const Case& c : cases) {
    platform::Seconds when = 0;
    // Going from local time to seconds and back to a local stamp cancels the zone out, so the
    // expected text is the same wherever the test runs.
    ASSERT_TRUE(platform::FromLocalTime(c.local, &when)) << c.stamp;
    EXPECT_EQ(LocalTimeStamp(when), c.stamp);
  }
}

class RecordFileTest : public testing::Test {
 protected:
  std::string WriteFile(const std::string& contents) {
    // The name of the running test is part of the file name, so the tests of this fixture do not
    // overwrite each other's file. A second call in one test reuses the path and replaces the
    // contents.
    path_ = testing::TempDir() + "gatewaysim_records_" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
    // The unnamed stream is closed at the end of this statement, so the contents are on disk
    // before the path is handed to a reader. Binary mode keeps the "\r\n" and "\n" of the cases as
    // written.
    std::ofstream(path_, std::ios::binary) << contents;
    return path_;
  }
  void TearDown() override {
    // The path is empty when the test never wrote a file.
    if (!path_.empty()) std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

TEST_F(RecordFileTest, ReadsLinesSkippingBlanksAndKeepsCommandLineOrder) {
  std::string path =
      WriteFile("RECORD:ID=1&A=1\r\n\r\n   \nRECORD:ID=2&A=2\n\t\nRECORD:ID=3&A=3 \r\nRECORD:ID=4");
  // One text before the file and one after it show that the file's records are inserted at its own
  // place in the order. In the file, the lines with nothing, spaces or a tab vanish, the blank
  // after A=3 stays although its CR goes, and ID=4 counts without a line end.
  std::vector<RecordSource> sources = {{RecordSource::Kind::kText, "RECORD:ID=0&A=0"},
                                       {RecordSource::Kind::kFile, path},
                                       {RecordSource::Kind::kText, "RECORD:ID=5&A=5"}};
  std::vector<std::string> records;
  std::string error;
  ASSERT_TRUE(LoadGivenRecords(sources, &records, &error)) << error;
  EXPECT_EQ(records,
            (std::vector<std::string>{"RECORD:ID=0&A=0", "RECORD:ID=1&A=1", "RECORD:ID=2&A=2",
                                      "RECORD:ID=3&A=3 ", "RECORD:ID=4", "RECORD:ID=5&A=5"}));
}

TEST_F(RecordFileTest, RefusesFilesWithNothingOrTooMuchToSend) {
  const std::pair<std::string, std::string> cases[] = {
      {"\r\n\n  \n", "no records"},
      {"RECORD:ID=1&A=1\n" + std::string(kMaxRecordBytes + 1, 'R') + "\n", "line 2"},
  };
  for (const auto& [contents, named] : cases) {
    std::string path = WriteFile(contents);
    std::vector<std::string> records;
    std::string error;
    EXPECT_FALSE(LoadGivenRecords({{RecordSource::Kind::kFile, path}}, &records, &error));
    // Both the path and the reason must appear, since several files can be given on one command
    // line.
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(named), std::string::npos) << error;
  }
  std::vector<std::string> records;
  std::string error;
  EXPECT_FALSE(LoadGivenRecords({{RecordSource::Kind::kFile, testing::TempDir() + "no/such.txt"}},
                                &records, &error));
  EXPECT_NE(error.find("no/such.txt"), std::string::npos) << error;
}

// --- Acknowledgements -----------------------------------------------------------------------

struct ReplyCase {
  std::string_view record;
  // A std::string, because replies hold NUL bytes and their exact length matters.
  std::string reply;
  bool acknowledges;
};

// The one valid reply is the record's text before its first '&' followed by a single NUL. A record
// without '&' is answered by the NUL alone, so for "RECORD:ID=12" the reply that would suit the
// longer record is wrong.
TEST(ChannelTest, OnlyTheExactReplyAcknowledges) {
  using namespace std::string_literals;
  const std::string_view full = "RECORD:ID=12&RID=8812-1&CALL=1&MAC=02:00:00:01:02:03";
  // The `s` suffix keeps the NUL in the length: "RECORD:ID=12\0"s has 13 bytes, where a plain
  // literal would be cut at 12. When adding cases, note that a digit right after \0 would become
  // part of the escape.
  const ReplyCase cases[] = {
      {full, "RECORD:ID=12\0"s, true},
      {full, "RECORD:ID=12"s, false},
      {full, "RECORD:ID=12\0\0"s, false},
      {full, "RECORD:ID=12\0x"s, false},
      {full, "RECORD:ID=13\0"s, false},
      {full, "RECORD:ID=1\0"s, false},
      {full, "RECORD:ID=123\0"s, false},
      {full, "record:id=12\0"s, false},
      {full, "RECORD:ID=12&\0"s, false},
      {full, std::string(full) + '\0', false},
      {full, "\0"s, false},
      {full, ""s, false},
      {"RECORD:ID=12", "\0"s, true},
      {"RECORD:ID=12", "RECORD:ID=12\0"s, false},
      {"RECORD:ID=12", ""s, false},
      {"RECORD:ID=7&&A=1", "RECORD:ID=7\0"s, true},
  };
  PlainChannel channel;
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply) + " for " + std::string(c.record));
    EXPECT_EQ(channel.IsAcknowledgement(c.reply, c.record), c.acknowledges);
    // For a valid pair the function that builds the reply must yield the same bytes that the
    // channel accepts, so the two cannot drift apart.
    if (c.acknowledges) {
      EXPECT_EQ(PlainAcknowledgement(c.record), c.reply);
    }
  }
}

// --- Summary --------------------------------------------------------------------------------

TEST(EncipheredChannelTest, RepliesAcknowledgeTheHighestLineId) {
  // IDs compare as numbers: 10 beats 9, which would win as text, and it wins from the middle line.
  EXPECT_EQ(HighestIdAcknowledgement("RECORD:ID=7&A=1\nRECORD:ID=10&A=2\nRECORD:ID=9&"),
            "RECORD:ID=10");
  // 007 counts as 7 and beats 5, but is echoed with its zeros as the line spelled it. In the next
  // check RID does not pass for ID, which leaves nothing to acknowledge.
  EXPECT_EQ(HighestIdAcknowledgement("RECORD:ID=5&\nRECORD:ID=007&"), "RECORD:ID=007");
  EXPECT_EQ(HighestIdAcknowledgement("RECORD:RID=1-1&"), "");

  EncipheredChannel channel("MoxLanTevri");
  RecordCipher cipher;
  // The same passphrase as the channel's, so this cipher can open its datagrams and make replies
  // that it accepts.
  SetPassphrase(cipher, L"MoxLanTevri");
  const std::string call = GenerateCall(2, 3, 4711, "171101080509", 3);
  std::string datagram = channel.MakeDatagram(call);
  EXPECT_EQ(datagram.size() % 16, 0u);
  // Deciphering gives back exactly the call, with nothing left over from filling up to a multiple
  // of 16 bytes.
  EXPECT_EQ(DecipherDatagram(cipher, datagram), call);
  // The third call of a gateway with three lines a call holds lines 7 to 9.
  EXPECT_TRUE(channel.IsAcknowledgement(EncipherText(cipher, "RECORD:ID=9"), call));
  // A valid reply for a lower line of the same call is not enough. The next two refusals are the
  // right text sent in the clear and the right text under another passphrase.
  EXPECT_FALSE(channel.IsAcknowledgement(EncipherText(cipher, "RECORD:ID=8"), call));
  EXPECT_FALSE(channel.IsAcknowledgement("RECORD:ID=9", call));
  RecordCipher other;
  SetPassphrase(other, L"other");
  EXPECT_FALSE(channel.IsAcknowledgement(EncipherText(other, "RECORD:ID=9"), call));
  // The lines of a call share its key and differ in the number after the dash, here the third of
  // three.
  EXPECT_NE(call.find("&RID=4711-3&"), std::string::npos);
}

TEST(SummaryTest, ReportsCountsAndNearestRankLatencies) {
  Tally tally;
  tally.sent = 102;
  tally.acknowledged = 100;
  tally.resent = 5;
  tally.lost = 2;
  // Filled from 100 down to 1, so the percentiles come out right only if the summary orders the
  // values. By nearest rank among 100 values, p50 is the 50th, 50 ms, and p99 the 99th, 99 ms.
  for (int ms = 100; ms >= 1; --ms) tally.latencies.push_back(std::chrono::milliseconds(ms));
  EXPECT_EQ(FormatSummary(tally),
            "sent 102 acknowledged 100 resent 5 lost 2 latency p50 50.000 ms p99 99.000 ms max "
            "100.000 ms");
  // With a single value each rank falls on it, so p50, p99 and the maximum agree; 182 microseconds
  // also show that fractions of a millisecond are kept.
  tally.latencies = {std::chrono::microseconds(182)};
  EXPECT_EQ(FormatSummary(tally),
            "sent 102 acknowledged 100 resent 5 lost 2 latency p50 0.182 ms p99 0.182 ms max "
            "0.182 ms");
  // Nothing was acknowledged, so there is no latency to rank and dashes take the place of numbers.
  tally = Tally();
  tally.sent = 1;
  tally.lost = 1;
  EXPECT_EQ(FormatSummary(tally),
            "sent 1 acknowledged 0 resent 0 lost 1 latency p50 - ms p99 - ms max - ms");
}

// --- Against a server on loopback -----------------------------------------------------------

struct Arrival {
  std::string datagram;
  // Tells the sending sockets apart, and with them the simulated gateways.
  uint16_t from_port;
};

// Stands in for the collector on 127.0.0.1: acknowledges each record as the server does but
// swallows the first `swallow[head]` copies of the record whose text before '&' is `head`.
// Every datagram also draws near-miss replies that a gateway must not take for an
// acknowledgement, so that only exact matching gets the counts right.
class FakeServer {
 public:
  explicit FakeServer(std::map<std::string, int> swallow = {}) : swallow_(std::move(swallow)) {
    EXPECT_TRUE(socket_.Open());
    // Port 0 lets the system pick a free one, so tests can run side by side. Binding comes before
    // the thread starts, so port() is valid as soon as the constructor returns.
    EXPECT_TRUE(socket_.Bind(platform::kLoopbackAddress, 0));
    // The short wait makes Serve return to its loop test about every 20 ms when nothing arrives,
    // which is how it notices `stop_`.
    EXPECT_TRUE(socket_.SetReceiveTimeout(20));
    thread_ = std::thread([this] { Serve(); });
  }
  // Destroying a std::thread that is still joinable ends the program, so a test that leaves early
  // must also pass through Stop. After an explicit Stop the thread is no longer joinable and the
  // second call just copies the list.
  ~FakeServer() { Stop(); }

  uint16_t port() const { return socket_.LocalAddress().port; }

  // Ends serving and hands over what arrived, in order.
  std::vector<Arrival> Stop() {
    // The flag must be set before the join, or the join would wait for all rounds to pass. The
    // join must come before `arrivals_` is read, since the serving thread appends to it without a
    // lock.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return arrivals_;
  }

 private:
  static constexpr int kMaxRounds = 2000;  // 40 s at most even if Stop is never reached.

  void Serve() {
    std::vector<char> buffer(8192);
    for (int round = 0; round < kMaxRounds && !stop_; ++round) {
      platform::SocketAddress from;
      int length = socket_.ReceiveFrom(buffer.data(), buffer.size(), &from);
      if (length < 0) continue;
      // Recorded before any reply and also when the reply is swallowed, so the list shows each
      // copy that a gateway sent.
      arrivals_.push_back({std::string(buffer.data(), length), from.port});
      Answer(arrivals_.back().datagram, from);
    }
  }

  void Answer(const std::string& record, const platform::SocketAddress& to) {
    const std::string head = record.substr(0, record.find('&'));
    // The right text without its NUL, the right text with one NUL too many, and a well-formed
    // reply for another ID. They go out before the real reply, so a gateway that took one would
    // not resend a swallowed record and the counts would change.
    const std::string decoys[] = {head, head + std::string(2, '\0'),
                                  "RECORD:ID=0" + std::string(1, '\0')};
    for (const std::string& decoy : decoys) Send(decoy, to);
    // The count before this copy is compared: with swallow 1 the first copy has 0 and is ignored,
    // the second has 1 and is answered. A head not in the map gets 0 from operator[] and is
    // answered at once; INT_MAX is never reached here.
    if (seen_[head]++ >= swallow_[head]) Send(head + '\0', to);
  }

  void Send(const std::string& bytes, const platform::SocketAddress& to) {
    EXPECT_EQ(socket_.SendTo(bytes.data(), bytes.size(), to), static_cast<int>(bytes.size()));
  }

  platform::DatagramSocket socket_;
  std::map<std::string, int> swallow_;
  std::map<std::string, int> seen_;
  std::vector<Arrival> arrivals_;
  // Atomic because the test's thread sets it while the serving thread polls it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LoopbackTest : public testing::Test {
 protected:
  // Runs once before the tests of the suite, because both FakeServer and the simulated gateways
  // need sockets.
  static void SetUpTestSuite() {
    uint16_t granted = 0;
    ASSERT_EQ(platform::StartSockets(0x0202, &granted), 0);
  }
  static void TearDownTestSuite() { platform::StopSockets(); }

  // Overrides the target in a copy of the options. The server must exist first, since its port is
  // known only once it is bound.
  static Options AimedAt(const FakeServer& server, Options options) {
    options.host = platform::kLoopbackAddress;
    options.port = server.port();
    options.quiet = true;
    return options;
  }

  static Tally Run(const Options& options) {
    std::vector<std::string> records;
    std::string error;
    // With `generate` set there are no sources; loading must then succeed and leave `records`
    // empty.
    EXPECT_TRUE(LoadGivenRecords(options.sources, &records, &error)) << error;
    PlainChannel channel;
    Notes notes(nullptr);
    Tally tally;
    EXPECT_TRUE(Simulate(options, records, channel, notes, &tally, &error)) << error;
    return tally;
  }
};

TEST_F(LoopbackTest, ResendsUnansweredRecordsOneAtATimeAndGivesUpAfterTheRetries) {
  const std::vector<std::string> records = {
      "RECORD:ID=1&RID=7001-1&CALL=1&MAC=02:00:00:01:02:03",
      "RECORD:ID=2&RID=7002-1&CALL=1&MAC=02:00:00:01:02:03",
      "RECORD:ID=3&RID=7003-1&CALL=1&MAC=02:00:00:01:02:03",
      "RECORD:ID=4&RID=7004-1&CALL=1&MAC=02:00:00:01:02:03",
  };
  // ID=2 needs one resend; ID=3 uses up its first sending and both retries and is lost. That makes
  // 3 resends and 4 + 3 = 7 datagrams.
  FakeServer server({{"RECORD:ID=2", 1}, {"RECORD:ID=3", INT_MAX}});
  Tally tally = Run(AimedAt(server, WithText(Edited([](Options& o) {
                                               o.timeout_ms = 250;
                                               o.retries = 2;
                                             }),
                                             records)));
  std::vector<Arrival> arrivals = server.Stop();

  // Only the start of the summary is compared, because the latencies differ from run to run.
  EXPECT_EQ(FormatSummary(tally).rfind("sent 4 acknowledged 3 resent 3 lost 1 latency p50 ", 0), 0u)
      << FormatSummary(tally);
  std::vector<std::string> datagrams;
  for (const Arrival& arrival : arrivals) {
    datagrams.push_back(arrival.datagram);
    EXPECT_EQ(arrival.from_port, arrivals.front().from_port);
  }
  // `window` keeps its default here, and the order shows what that means: a record is answered or
  // given up before the next one is sent.
  EXPECT_EQ(datagrams, (std::vector<std::string>{records[0], records[1], records[1], records[2],
                                                 records[2], records[2], records[3]}));
}

TEST_F(LoopbackTest, AWindowSendsWithoutWaitingAndResendsEachRecordOnItsOwnTimeOut) {
  const std::vector<std::string> records = {
      "RECORD:ID=1&RID=7001-1&CALL=1&MAC=02:00:00:01:02:03",
      "RECORD:ID=2&RID=7002-1&CALL=1&MAC=02:00:00:01:02:03",
      "RECORD:ID=3&RID=7003-1&CALL=1&MAC=02:00:00:01:02:03",
      "RECORD:ID=4&RID=7004-1&CALL=1&MAC=02:00:00:01:02:03",
      "RECORD:ID=5&RID=7005-1&CALL=1&MAC=02:00:00:01:02:03",
  };
  // ID=2 is answered the second time, ID=3 never.
  FakeServer server({{"RECORD:ID=2", 1}, {"RECORD:ID=3", INT_MAX}});
  Tally tally = Run(AimedAt(server, WithText(Edited([](Options& o) {
                                               o.timeout_ms = 250;
                                               o.retries = 2;
                                               // IDs 1 to 4 go out together, and the first answer
                                               // makes room for ID=5 while 2 and 3 still wait.
                                               // After about 250 ms 2 and 3 are sent again, and
                                               // after about 500 ms 3 once more.
                                               o.window = 4;
                                             }),
                                             records)));
  std::vector<Arrival> arrivals = server.Stop();

  EXPECT_EQ(FormatSummary(tally).rfind("sent 5 acknowledged 4 resent 3 lost 1 latency p50 ", 0), 0u)
      << FormatSummary(tally);
  std::vector<std::string> datagrams;
  for (const Arrival& arrival : arrivals) datagrams.push_back(arrival.datagram);
  // Four at once; the fifth as soon as the first is answered; then the resends, oldest first.
  EXPECT_EQ(datagrams, (std::vector<std::string>{records[0], records[1], records[2], records[3],
                                                 records[4], records[1], records[2], records[2]}));
}

TEST_F(LoopbackTest, EachGeneratedGatewaySendsItsOwnSequenceFromItsOwnSocket) {
  FakeServer server;
  Tally tally = Run(AimedAt(server, Edited([](Options& o) {
                              // Long enough that a slow machine does not cause a resend, since the
                              // summary below must show none.
                              o.timeout_ms = 2000;
                              o.retries = 1;
                              // Counted per gateway: 3 records from each of 2 devices make the 6
                              // in the summary.
                              o.generate = 3;
                              o.devices = 2;
                            })));
  std::vector<Arrival> arrivals = server.Stop();

  EXPECT_EQ(FormatSummary(tally).rfind("sent 6 acknowledged 6 resent 0 lost 0 latency p50 ", 0), 0u)
      << FormatSummary(tally);
  // Datagrams of the two gateways may interleave in any way, so they are sorted by sending port
  // first; the order is checked within a port only.
  std::map<uint16_t, std::vector<std::string>> by_port;
  std::set<std::string> keys;
  for (const Arrival& arrival : arrivals) {
    by_port[arrival.from_port].push_back(arrival.datagram);
    keys.insert(CallKeyOf(arrival.datagram));
  }
  EXPECT_EQ(keys.size(), 6u);
  // An assertion that ends the test, as the checks below make sense only with one port for each
  // gateway.
  ASSERT_EQ(by_port.size(), 2u);
  std::set<std::string> macs;
  for (const auto& [port, sent] : by_port) {
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(Field(sent[i], "ID"), std::to_string(i + 1));
      EXPECT_EQ(Field(sent[i], "MAC"), Field(sent[0], "MAC"));
    }
    macs.insert(Field(sent[0], "MAC"));
  }
  // Which port belongs to which device is not known, so the MACs are compared as a set.
  EXPECT_EQ(macs, (std::set<std::string>{DeviceMac(1), DeviceMac(2)}));
}

}  // namespace
}  // namespace pelmora::gatewaysim
