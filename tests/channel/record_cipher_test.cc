#include "server/channel/record_cipher.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(RecordCipherTest, StandardVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key = Hex(c.key), plain = Hex(c.plain), expected = Hex(c.cipher);
    RecordCipher cipher;
    ASSERT_EQ(cipher.SetKey(key.data(), static_cast<int>(key.size() * 8)), 0);
    std::vector<uint8_t> block = plain;
    cipher.EncipherBlock(block.data(), block.data());
    EXPECT_EQ(block, expected) << c.key;
    cipher.DecipherBlock(block.data(), block.data());
    EXPECT_EQ(block, plain) << c.key;
  }
}

TEST(RecordCipherTest, UnsupportedKeyLengthChangesNothing) {
  std::vector<uint8_t> key = Hex("000102030405060708090a0b0c0d0e0f");
  RecordCipher cipher;
  cipher.SetKey(key.data(), 128);
  uint8_t block[16] = {};
  cipher.EncipherBlock(block, block);
  EXPECT_EQ(cipher.SetKey(key.data(), 64), 1);
  uint8_t again[16] = {};
  cipher.EncipherBlock(again, again);
  EXPECT_EQ(std::vector<uint8_t>(block, block + 16), std::vector<uint8_t>(again, again + 16));
}

// The key the cipher was given, found by deciphering a block enciphered under a known key.
TEST(RecordCipherTest, KeyFromPassphrase) {
  struct Case {
    std::wstring passphrase;
    std::string key;  // 16 bytes
  };
  const Case cases[] = {
      {L"", std::string(16, '\0')},
      {L"MoxLanTevri", std::string("MoxLanTevri") + std::string(5, '\0')},
      {L"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
      {L"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
      {L"话单", std::string("\xBB\xB0\xB5\xA5") + std::string(12, '\0')},
      {std::wstring(300, L'a'), std::string(16, '\0')},  // too long for the key block
  };
  for (const Case& c : cases) {
    RecordCipher from_passphrase, from_key;
    SetPassphrase(from_passphrase, c.passphrase);
    from_key.SetKey(reinterpret_cast<const uint8_t*>(c.key.data()), 128);
    uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 3};
    from_passphrase.EncipherBlock(a, a);
    from_key.EncipherBlock(b, b);
    EXPECT_EQ(std::string(a, a + 16), std::string(b, b + 16)) << c.passphrase.size();
  }
}

TEST(RecordCipherTest, FramingAndRoundTrip) {
  RecordCipher cipher;
  SetPassphrase(cipher, L"MoxLanTevri");
  struct Case {
    size_t text_length;
    size_t datagram_length;
  };
  for (Case c : {Case{0, 16}, Case{12, 16}, Case{14, 16}, Case{15, 32}, Case{31, 48}}) {
    std::string text(c.text_length, 'R');
    std::string datagram = EncipherText(cipher, text);
    EXPECT_EQ(datagram.size(), c.datagram_length) << c.text_length;
    EXPECT_EQ(DecipherDatagram(cipher, datagram), text);
    // The fill is zero bytes before enciphering.
    std::string plain = datagram;
    cipher.DecipherBuffer(reinterpret_cast<uint8_t*>(plain.data()),
                          static_cast<ptrdiff_t>(plain.size()));
    EXPECT_EQ(plain, text + std::string(c.datagram_length - c.text_length, '\0'));
  }
}

TEST(RecordCipherTest, OddDatagramLengths) {
  RecordCipher cipher;
  SetPassphrase(cipher, L"k");
  std::string datagram = EncipherText(cipher, std::string(20, 'x'));  // 32 bytes
  ASSERT_EQ(datagram.size(), 32u);
  // A 33rd byte is left as it came; the text ends at the first zero byte all the same.
  EXPECT_EQ(DecipherDatagram(cipher, datagram + "Z"), std::string(20, 'x'));
  // 20 bytes: the last 4 form a block with 12 zero bytes, which deciphers to noise.
  std::string first = EncipherText(cipher, std::string(15, 'y')).substr(0, 16);
  std::string text = DecipherDatagram(cipher, first + "abcd");
  EXPECT_EQ(text.substr(0, 15), std::string(15, 'y'));
  EXPECT_EQ(DecipherDatagram(cipher, ""), "");
}

}  // namespace
}  // namespace pelmora
