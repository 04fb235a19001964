// The block cipher of the encrypted channel, written from FIPS-197. The S-box is worked out
// at compile time from its definition (the multiplicative inverse in GF(2^8) followed by
// the affine transformation), so that no table can carry a typing error.
#include "server/channel/record_cipher.h"

#include <cstring>

#include "platform/process.h"
#include "platform/text.h"

namespace pelmora {
namespace {

constexpr uint8_t XTime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0x00));
}

constexpr uint8_t Multiply(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if ((b & 1) != 0) product ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return product;
}

constexpr uint8_t Inverse(uint8_t x) {
  // x^254 is the multiplicative inverse in GF(2^8); 0 maps to 0.
  uint8_t result = 1;
  uint8_t power = x;
  for (int e = 254; e != 0; e >>= 1) {
    if ((e & 1) != 0) result = Multiply(result, power);
    power = Multiply(power, power);
  }
  return x == 0 ? 0 : result;
}

constexpr uint8_t RotateLeft(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

struct Boxes {
  uint8_t forward[256] = {};
  uint8_t inverse[256] = {};
};

constexpr Boxes MakeBoxes() {
  Boxes boxes;
  for (int i = 0; i < 256; ++i) {
    uint8_t b = Inverse(static_cast<uint8_t>(i));
    uint8_t s = static_cast<uint8_t>(b ^ RotateLeft(b, 1) ^ RotateLeft(b, 2) ^ RotateLeft(b, 3) ^
                                     RotateLeft(b, 4) ^ 0x63);
    boxes.forward[i] = s;
    boxes.inverse[s] = static_cast<uint8_t>(i);
  }
  return boxes;
}

constexpr Boxes kBoxes = MakeBoxes();
static_assert(kBoxes.forward[0x00] == 0x63 && kBoxes.forward[0x53] == 0xED);

uint32_t SubWord(uint32_t w) {
  return static_cast<uint32_t>(kBoxes.forward[w >> 24]) << 24 |
         static_cast<uint32_t>(kBoxes.forward[(w >> 16) & 0xFF]) << 16 |
         static_cast<uint32_t>(kBoxes.forward[(w >> 8) & 0xFF]) << 8 |
         static_cast<uint32_t>(kBoxes.forward[w & 0xFF]);
}

uint32_t RotWord(uint32_t w) { return (w << 8) | (w >> 24); }

uint32_t RotateRight(uint32_t w, int n) { return (w >> n) | (w << (32 - n)); }

// A round as table look-ups: one word per byte of the state that holds SubBytes and the
// byte's column of MixColumns at once (rotated by 8 bits for each row below the first),
// as FIPS-197 section 5.2.1 and its implementation notes describe. The inverse cipher uses
// the equivalent form of section 5.3.5: the same shape, with InvMixColumns applied to its
// middle round keys.
struct RoundTables {
  uint32_t forward[256] = {};
  uint32_t inverse[256] = {};
};

constexpr uint32_t Column(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | d;
}

constexpr RoundTables MakeRoundTables() {
  RoundTables tables;
  for (int x = 0; x < 256; ++x) {
    const uint8_t f = kBoxes.forward[x];
    const uint8_t i = kBoxes.inverse[x];
    tables.forward[x] = Column(Multiply(f, 2), f, f, Multiply(f, 3));
    tables.inverse[x] = Column(Multiply(i, 14), Multiply(i, 9), Multiply(i, 13), Multiply(i, 11));
  }
  return tables;
}

constexpr RoundTables kRounds = MakeRoundTables();
static_assert(kRounds.forward[0x00] == 0xC66363A5 && kRounds.inverse[0x00] == 0x51F4A750);

// The byte of row r (0 = the top) of a column word.
inline uint8_t Row(uint32_t w, int r) { return static_cast<uint8_t>(w >> (24 - 8 * r)); }

// InvMixColumns of one column: the inverse table looks up through the inverse S-box, so the
// byte goes through the forward S-box first.
uint32_t InverseMixColumn(uint32_t w) {
  uint32_t result = 0;
  for (int r = 0; r < 4; ++r) {
    result ^= RotateRight(kRounds.inverse[kBoxes.forward[Row(w, r)]], 8 * r);
  }
  return result;
}

uint32_t LoadColumn(const uint8_t* p) { return Column(p[0], p[1], p[2], p[3]); }

void StoreColumn(uint32_t w, uint8_t* p) {
  for (int r = 0; r < 4; ++r) p[r] = Row(w, r);
}

// Runs one block through the rounds; `step` is 1 for the cipher (ShiftRows takes row r from
// column c + r) and 3 for the inverse cipher (from column c - r).
void RunRounds(const uint32_t* keys, int rounds, const uint32_t* table, const uint8_t* box,
               int step, const uint8_t* in, uint8_t* out) {
  uint32_t s[4], t[4];
  for (int c = 0; c < 4; ++c) s[c] = LoadColumn(in + 4 * c) ^ keys[c];
  for (int round = 1; round < rounds; ++round) {
    const uint32_t* key = keys + 4 * round;
    for (int c = 0; c < 4; ++c) {
      t[c] = table[Row(s[c], 0)] ^ RotateRight(table[Row(s[(c + step) & 3], 1)], 8) ^
             RotateRight(table[Row(s[(c + 2 * step) & 3], 2)], 16) ^
             RotateRight(table[Row(s[(c + 3 * step) & 3], 3)], 24) ^ key[c];
    }
    for (int c = 0; c < 4; ++c) s[c] = t[c];
  }
  const uint32_t* key = keys + 4 * rounds;
  for (int c = 0; c < 4; ++c) {
    const uint32_t w =
        Column(box[Row(s[c], 0)], box[Row(s[(c + step) & 3], 1)],
               box[Row(s[(c + 2 * step) & 3], 2)], box[Row(s[(c + 3 * step) & 3], 3)]);
    StoreColumn(w ^ key[c], out + 4 * c);
  }
}

void ForBlocks(const RecordCipher& cipher, uint8_t* buffer, ptrdiff_t length, bool encipher) {
  if (length < 0) length = static_cast<ptrdiff_t>(std::strlen(reinterpret_cast<char*>(buffer)));
  size_t blocks = (static_cast<size_t>(length) + RecordCipher::kBlock - 1) / RecordCipher::kBlock;
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* block = buffer + i * RecordCipher::kBlock;
    encipher ? cipher.EncipherBlock(block, block) : cipher.DecipherBlock(block, block);
  }
}

}  // namespace

int RecordCipher::SetKey(const uint8_t* key, int bits) {
  if (bits != 128 && bits != 192 && bits != 256) return 1;
  const int nk = bits / 32;
  rounds_ = nk + 6;
  const int words = 4 * (rounds_ + 1);
  uint32_t rcon = 0x01;
  for (int i = 0; i < words; ++i) {
    if (i < nk) {
      encipher_schedule_[i] = static_cast<uint32_t>(key[4 * i]) << 24 |
                              static_cast<uint32_t>(key[4 * i + 1]) << 16 |
                              static_cast<uint32_t>(key[4 * i + 2]) << 8 | key[4 * i + 3];
      continue;
    }
    uint32_t temp = encipher_schedule_[i - 1];
    if (i % nk == 0) {
      temp = SubWord(RotWord(temp)) ^ (rcon << 24);
      rcon = XTime(static_cast<uint8_t>(rcon));
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp);
    }
    encipher_schedule_[i] = encipher_schedule_[i - nk] ^ temp;
  }
  // The inverse cipher takes the round keys in the opposite order, the middle ones through
  // InvMixColumns (the equivalent inverse cipher).
  for (int round = 0; round <= rounds_; ++round) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t w = encipher_schedule_[4 * (rounds_ - round) + c];
      decipher_schedule_[4 * round + c] = round == 0 || round == rounds_ ? w : InverseMixColumn(w);
    }
  }
  return 0;
}

void RecordCipher::EncipherBlock(const uint8_t* in, uint8_t* out) const {
  RunRounds(encipher_schedule_.data(), rounds_, kRounds.forward, kBoxes.forward, 1, in, out);
}

void RecordCipher::DecipherBlock(const uint8_t* in, uint8_t* out) const {
  RunRounds(decipher_schedule_.data(), rounds_, kRounds.inverse, kBoxes.inverse, 3, in, out);
}

void RecordCipher::EncipherBuffer(uint8_t* buffer, ptrdiff_t length) const {
  ForBlocks(*this, buffer, length, true);
}

void RecordCipher::DecipherBuffer(uint8_t* buffer, ptrdiff_t length) const {
  ForBlocks(*this, buffer, length, false);
}

void SetPassphrase(RecordCipher& cipher, std::wstring_view passphrase) {
  constexpr size_t kKeyBlock = 256;
  uint8_t block[kKeyBlock] = {};
  std::string bytes = platform::WideToGbk(passphrase);
  if (bytes.size() + 1 <= kKeyBlock) std::memcpy(block, bytes.data(), bytes.size());
  cipher.SetKey(block, 128);
  // The key schedule is all that is needed from here on.
  platform::WipeMemory(block, sizeof block);
  platform::WipeMemory(bytes.data(), bytes.size());
}

std::string EncipherText(const RecordCipher& cipher, std::string_view text) {
  std::string datagram(FramedLength(text.size()), '\0');
  std::memcpy(datagram.data(), text.data(), text.size());
  cipher.EncipherBuffer(reinterpret_cast<uint8_t*>(datagram.data()),
                        static_cast<ptrdiff_t>(datagram.size()));
  return datagram;
}

std::string DecipherDatagram(const RecordCipher& cipher, std::string_view datagram) {
  if (datagram.empty()) return std::string();
  // Room for one more block of zero bytes behind the datagram, and a terminator.
  std::string buffer(datagram);
  buffer.resize(datagram.size() + RecordCipher::kBlock + 1, '\0');
  cipher.DecipherBuffer(reinterpret_cast<uint8_t*>(buffer.data()),
                        static_cast<ptrdiff_t>(datagram.size()) - 1);
  return std::string(buffer.c_str());
}

}  // namespace pelmora
