// Datagram sockets on loopback: the Windows Sockets rules that both builds keep (a datagram
// too long for the buffer fails whole, a failed receive leaves the socket usable).
#include "platform/net.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

class NetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uint16_t granted = 0;
    ASSERT_EQ(StartSockets(0x0202, &granted), 0);
  }
  static void TearDownTestSuite() { StopSockets(); }

  void SetUp() override {
    for (DatagramSocket* socket : {&a_, &b_}) {
      ASSERT_TRUE(socket->Open(17));
      ASSERT_TRUE(socket->Bind(kLoopbackAddress, 0));
      ASSERT_TRUE(socket->SetReceiveTimeout(2000));
    }
  }

  void Send(DatagramSocket& from, DatagramSocket& to, const std::string& bytes) {
    ASSERT_EQ(from.SendTo(bytes.data(), bytes.size(), {kLoopbackAddress, to.LocalAddress().port}),
              static_cast<int>(bytes.size()));
  }

  DatagramSocket a_, b_;
};

TEST(AddressTest, DottedDecimalOnly) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t address;
  };
  const Case cases[] = {
      {"192.168.1.20", true, 0xC0A80114},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, ~0u},
      {"127.0.0.1", true, kLoopbackAddress},
      {"256.1.1.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.", false, 0},
      {"01.2.3.4", false, 0},
      {"1", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"localhost", false, 0},
      {"1..2.3", false, 0},
      {"1.2.3.1000", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t address = 7;
    EXPECT_EQ(ParseAddress(c.text, &address), c.valid) << c.text;
    EXPECT_EQ(address, c.valid ? c.address : 7) << c.text;
    if (c.valid) {
      EXPECT_EQ(AddressText(c.address), c.text);
    }
  }
}

TEST(SocketLibraryTest, GrantsTheVersionAskedFor) {
  for (uint16_t version : {uint16_t{0x0101}, uint16_t{0x0202}}) {
    uint16_t granted = 0;
    ASSERT_EQ(StartSockets(version, &granted), 0);
    EXPECT_EQ(granted, version);
    StopSockets();
  }
}

TEST_F(NetTest, DatagramsArriveWholeWithTheirSender) {
  EXPECT_TRUE(a_.SetBufferSizes(32768, 32768));
  EXPECT_TRUE(a_.MakeBlocking());
  for (const std::string& bytes : {std::string("RECORD:ID=1"), std::string(),
                                   std::string(4096, 'x'), std::string("a\0b", 3)}) {
    Send(b_, a_, bytes);
    char buffer[4096];
    SocketAddress sender;
    int n = a_.ReceiveFrom(buffer, sizeof buffer, &sender);
    ASSERT_EQ(n, static_cast<int>(bytes.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), bytes);
    EXPECT_EQ(sender.address, kLoopbackAddress);
    EXPECT_EQ(sender.port, b_.LocalAddress().port);
  }
}

// A port bound by an exclusive socket is no other socket's, however it asks; without the
// exclusive socket the same asks succeed.
TEST(ExclusiveAddressTest, NoSecondSocketBindsThePort) {
  struct Case {
    const char* second;
    bool reuse;
  };
  const Case cases[] = {{"plain", false}, {"asking for reuse", true}};
  uint16_t granted = 0;
  ASSERT_EQ(StartSockets(0x0202, &granted), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    DatagramSocket first;
    ASSERT_TRUE(first.Open(17));
    EXPECT_TRUE(first.SetExclusiveAddress());
    ASSERT_TRUE(first.Bind(kLoopbackAddress, 0));
    const uint16_t port = first.LocalAddress().port;
    DatagramSocket second;
    ASSERT_TRUE(second.Open(17));
    if (c.reuse) {
      EXPECT_TRUE(second.SetReuseAddress());
    }
    EXPECT_FALSE(second.Bind(kLoopbackAddress, port));
    first.Close();
    EXPECT_TRUE(second.Bind(kLoopbackAddress, port));
  }
  StopSockets();
}

TEST_F(NetTest, TooLongDatagramFailsWholeAndTheNextOneArrives) {
  Send(b_, a_, std::string(4097, 'x'));
  Send(b_, a_, "next");
  char buffer[4096];
  EXPECT_EQ(a_.ReceiveFrom(buffer, sizeof buffer, nullptr), kReceiveFailed);
  ASSERT_EQ(a_.ReceiveFrom(buffer, sizeof buffer, nullptr), 4);
  EXPECT_EQ(std::string(buffer, 4), "next");
}

// A batch takes what is queued, in order, without waiting for more; a datagram too long
// for its slot fails alone (on Windows the first one of a batch fails the whole receive, as
// ReceiveFrom does, and is not sent first here).
TEST_F(NetTest, ABatchTakesWhatIsQueuedInOrderAndWaitsForNoMore) {
  const std::string sent[] = {"one", std::string(70, 'x'), "three"};
  for (const std::string& datagram : sent) Send(b_, a_, datagram);
  char buffers[4][64];
  DatagramSocket::Slot slots[4];
  for (int i = 0; i < 4; ++i) {
    slots[i].buffer = buffers[i];
    slots[i].capacity = sizeof buffers[i];
  }
  ASSERT_TRUE(a_.SetReceiveTimeout(2000));
  // The datagrams may reach the queue a moment apart: what was not taken comes next time.
  std::vector<int> lengths;
  std::vector<std::string> texts;
  for (int round = 0; round < 3 && lengths.size() < 3; ++round) {
    const int taken = a_.ReceiveBatch(slots, 4);
    ASSERT_GE(taken, 1);
    for (int i = 0; i < taken; ++i) {
      lengths.push_back(slots[i].length);
      if (slots[i].length < 0) continue;
      texts.emplace_back(buffers[i], slots[i].length);
      EXPECT_EQ(slots[i].sender.port, b_.LocalAddress().port);
    }
  }
  EXPECT_EQ(lengths, (std::vector<int>{3, kReceiveFailed, 5}));
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "three"}));
  ASSERT_TRUE(a_.SetReceiveTimeout(50));
  EXPECT_EQ(a_.ReceiveBatch(slots, 4), kReceiveTimedOut);
}

TEST_F(NetTest, ABatchOfRepliesGoesOutInOrder) {
  const std::string replies[] = {"first", "second", ""};
  DatagramSocket::Outgoing outgoing[3];
  for (int i = 0; i < 3; ++i) {
    outgoing[i].data = replies[i].data();
    outgoing[i].length = replies[i].size();
    outgoing[i].to = {kLoopbackAddress, b_.LocalAddress().port};
  }
  a_.SendBatch(outgoing, 3);
  ASSERT_TRUE(b_.SetReceiveTimeout(2000));
  char buffer[16];
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outgoing[i].sent, static_cast<int>(replies[i].size()));
    const int n = b_.ReceiveFrom(buffer, sizeof buffer, nullptr);
    ASSERT_EQ(n, static_cast<int>(replies[i].size()));
    EXPECT_EQ(std::string(buffer, n), replies[i]);
  }
}

TEST_F(NetTest, ReceiveTimesOut) {
  ASSERT_TRUE(a_.SetReceiveTimeout(50));
  char buffer[16];
  EXPECT_EQ(a_.ReceiveFrom(buffer, sizeof buffer, nullptr), kReceiveTimedOut);
}

TEST_F(NetTest, SendToAClosedPortLeavesTheSocketReceiving) {
  uint16_t closed_port = 0;
  {
    DatagramSocket gone;
    ASSERT_TRUE(gone.Open(17));
    ASSERT_TRUE(gone.Bind(kLoopbackAddress, 0));
    closed_port = gone.LocalAddress().port;
  }
  // Windows reports the port unreachable at the next receive (WSAECONNRESET): a failed
  // receive, not a datagram and not the end of the socket.
  ASSERT_EQ(a_.SendTo("x", 1, {kLoopbackAddress, closed_port}), 1);
  Send(b_, a_, "after");
  char buffer[16];
  int n = kReceiveFailed;
  for (int attempt = 0; attempt < 3 && n == kReceiveFailed; ++attempt) {
    n = a_.ReceiveFrom(buffer, sizeof buffer, nullptr);
  }
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buffer, 5), "after");
}

TEST_F(NetTest, LocalHostIsLookedUp) {
  uint32_t address = 0;
  ASSERT_TRUE(LookUpHost("localhost", &address));
  EXPECT_EQ(address >> 24, 127u);
  ASSERT_TRUE(LookUpHost("127.0.0.2", &address));
  EXPECT_EQ(address, 0x7F000002u);
}

}  // namespace
}  // namespace platform
