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

// The state is kept as 16 bytes in input order: byte r + 4c is row r of column c.
using State = uint8_t[16];

void AddRoundKey(State s, const uint32_t* key) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) s[r + 4 * c] ^= static_cast<uint8_t>(key[c] >> (24 - 8 * r));
  }
}

void SubBytes(State s, const uint8_t* box) {
  for (int i = 0; i < 16; ++i) s[i] = box[s[i]];
}

// Row r moves r places left (or right for the inverse).
void ShiftRows(State s, bool inverse) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[r + 4 * c] = s[r + 4 * from];
    }
  }
  std::memcpy(s, t, 16);
}

// Products by the constant factors of MixColumns and its inverse, worked out once at
// compile time: a table look-up per byte instead of a loop over its bits.
struct Products {
  uint8_t by[15][256] = {};
};

constexpr Products MakeProducts() {
  Products products;
  for (int factor : {2, 3, 9, 11, 13, 14}) {
    for (int x = 0; x < 256; ++x) {
      products.by[factor][x] = Multiply(static_cast<uint8_t>(x), static_cast<uint8_t>(factor));
    }
  }
  return products;
}

constexpr Products kProducts = MakeProducts();
static_assert(kProducts.by[2][0x80] == 0x1B && kProducts.by[14][0x01] == 0x0E);

// Each column multiplied by the circulant matrix (2 3 1 1), or (14 11 13 9) for the inverse.
void MixColumns(State s, bool inverse) {
  const auto& p = kProducts.by;
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    if (inverse) {
      col[0] = p[14][a0] ^ p[11][a1] ^ p[13][a2] ^ p[9][a3];
      col[1] = p[9][a0] ^ p[14][a1] ^ p[11][a2] ^ p[13][a3];
      col[2] = p[13][a0] ^ p[9][a1] ^ p[14][a2] ^ p[11][a3];
      col[3] = p[11][a0] ^ p[13][a1] ^ p[9][a2] ^ p[14][a3];
    } else {
      col[0] = p[2][a0] ^ p[3][a1] ^ a2 ^ a3;
      col[1] = a0 ^ p[2][a1] ^ p[3][a2] ^ a3;
      col[2] = a0 ^ a1 ^ p[2][a2] ^ p[3][a3];
      col[3] = p[3][a0] ^ a1 ^ a2 ^ p[2][a3];
    }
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
  // The inverse cipher takes the round keys in the opposite order.
  for (int round = 0; round <= rounds_; ++round) {
    for (int c = 0; c < 4; ++c) {
      decipher_schedule_[4 * round + c] = encipher_schedule_[4 * (rounds_ - round) + c];
    }
  }
  return 0;
}

void RecordCipher::EncipherBlock(const uint8_t* in, uint8_t* out) const {
  State s;
  std::memcpy(s, in, 16);
  AddRoundKey(s, &encipher_schedule_[0]);
  for (int round = 1; round <= rounds_; ++round) {
    SubBytes(s, kBoxes.forward);
    ShiftRows(s, false);
    if (round != rounds_) MixColumns(s, false);
    AddRoundKey(s, &encipher_schedule_[4 * round]);
  }
  std::memcpy(out, s, 16);
}

void RecordCipher::DecipherBlock(const uint8_t* in, uint8_t* out) const {
  State s;
  std::memcpy(s, in, 16);
  AddRoundKey(s, &decipher_schedule_[0]);
  for (int round = 1; round <= rounds_; ++round) {
    ShiftRows(s, true);
    SubBytes(s, kBoxes.inverse);
    AddRoundKey(s, &decipher_schedule_[4 * round]);
    if (round != rounds_) MixColumns(s, true);
  }
  std::memcpy(out, s, 16);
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
