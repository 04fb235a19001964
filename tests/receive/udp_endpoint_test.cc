#include "server/receive/udp_endpoint.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace pelmora {
namespace {

// Two endpoints on loopback ports of their own; `raw` sends and receives bytes as they are.
class UdpEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Create(0));
    server_.SetKey(L"MoxLanTevri", 128);
    ASSERT_TRUE(raw_.Open(0));
    ASSERT_TRUE(raw_.Bind(platform::kLoopbackAddress, 0));
    raw_.SetReceiveTimeout(2000);
  }

  void SendRaw(const std::string& bytes) {
    raw_.SendTo(bytes.data(), bytes.size(), {platform::kLoopbackAddress, server_.LocalPort()});
  }
  std::string ReceiveRaw() {
    char buffer[65536];
    int n = raw_.ReceiveFrom(buffer, sizeof buffer, nullptr);
    return n < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
  }

  UdpEndpoint server_;
  platform::DatagramSocket raw_;
  RecordCipher cipher_ = [] {
    RecordCipher c;
    SetPassphrase(c, L"MoxLanTevri");
    return c;
  }();
};

TEST_F(UdpEndpointTest, ReceiveTextDeciphersAndNamesTheSender) {
  std::string datagram = EncipherText(cipher_, "RECORD:ID=7&RID=1-1");
  for (const std::string& bytes : {datagram, datagram + "Z"}) {
    SendRaw(bytes);
    std::wstring text, address;
    uint16_t port = 0;
    EXPECT_EQ(server_.ReceiveText(&text, &address, &port), static_cast<int>(bytes.size()));
    EXPECT_EQ(text, L"RECORD:ID=7&RID=1-1");
    EXPECT_EQ(address, L"127.0.0.1");
    EXPECT_EQ(port, raw_.LocalAddress().port);
  }
}

TEST_F(UdpEndpointTest, TextWithoutZeroByteInItsLengthIsEmpty) {
  // Sixteen bytes whose deciphered form holds no zero byte.
  std::string sixteen(16, 'A');
  cipher_.EncipherBuffer(reinterpret_cast<uint8_t*>(sixteen.data()), 16);
  SendRaw(sixteen);
  std::wstring text = L"stale";
  EXPECT_EQ(server_.ReceiveText(&text, nullptr, nullptr), 16);
  EXPECT_EQ(text, L"");
  // An empty datagram leaves the text untouched.
  SendRaw("");
  text = L"stale";
  EXPECT_EQ(server_.ReceiveText(&text, nullptr, nullptr), 0);
  EXPECT_EQ(text, L"stale");
}

// Every datagram is read as if the buffer had been cleared before it: a short datagram after
// a long one deciphers its partial block with zero bytes, not with what the long one left.
TEST_F(UdpEndpointTest, ShortDatagramAfterALongOneReadsAsIntoAFreshBuffer) {
  std::string block(16, 'A');
  cipher_.EncipherBuffer(reinterpret_cast<uint8_t*>(block.data()), 16);
  const std::string long_one = EncipherText(cipher_, std::string(200, 'x'));
  const std::string record = EncipherText(cipher_, "RECORD:ID=7");
  for (const std::string& short_one :
       {block + "abcd", block + "a", record, record.substr(0, 15), std::string("Q")}) {
    SendRaw(long_one);
    std::wstring text;
    ASSERT_EQ(server_.ReceiveText(&text, nullptr, nullptr), static_cast<int>(long_one.size()));
    SendRaw(short_one);
    ASSERT_GT(server_.ReceiveText(&text, nullptr, nullptr), 0);

    UdpEndpoint fresh;
    ASSERT_TRUE(fresh.Create(0));
    fresh.SetKey(L"MoxLanTevri", 128);
    raw_.SendTo(short_one.data(), short_one.size(),
                {platform::kLoopbackAddress, fresh.LocalPort()});
    std::wstring expected = L"<unset>";
    ASSERT_GT(fresh.ReceiveText(&expected, nullptr, nullptr), 0);
    EXPECT_EQ(text, expected) << short_one.size() << " bytes";
  }
}

TEST_F(UdpEndpointTest, SendTextFramesAndEnciphers) {
  const uint16_t port = raw_.LocalAddress().port;
  struct Case {
    std::wstring text;
    size_t length;
  };
  for (const Case& c : {Case{L"RECORD:ID=12", 16}, Case{std::wstring(15, L'x'), 32}, Case{L"", 16},
                        Case{L"话单", 16}}) {
    ASSERT_TRUE(server_.SendText(c.text, L"127.0.0.1", port));
    std::string datagram = ReceiveRaw();
    EXPECT_EQ(datagram.size(), c.length);
    EXPECT_EQ(platform::GbkToWide(DecipherDatagram(cipher_, datagram)), c.text);
  }
  EXPECT_FALSE(server_.SendText(L"x", L"no-such-host.invalid", port));
}

// One server per port: a second endpoint, or any socket that asks for address reuse or names
// one address of the machine, cannot bind the port while the first one holds it, so that two
// servers never split the records between them. Once the first is closed, the port is free.
TEST_F(UdpEndpointTest, NoOtherSocketBindsThePortOfAnEndpoint) {
  const uint16_t port = server_.LocalPort();
  UdpEndpoint second;
  EXPECT_FALSE(second.Create(port));
  platform::DatagramSocket sharing;
  ASSERT_TRUE(sharing.Open(17));
  ASSERT_TRUE(sharing.SetReuseAddress());
  EXPECT_FALSE(sharing.Bind(platform::kAnyAddress, port));
  platform::DatagramSocket narrower;
  ASSERT_TRUE(narrower.Open(17));
  EXPECT_FALSE(narrower.Bind(platform::kLoopbackAddress, port));
  server_.Close();
  EXPECT_TRUE(second.Create(port));
}

}  // namespace
}  // namespace pelmora
