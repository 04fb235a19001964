// AES (FIPS-197) in electronic-codebook mode, as the gateways encipher the encrypted
// record channel: every 16-byte block on its own, no initialisation vector, no chaining.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora {

class RecordCipher {
 public:
  static constexpr size_t kBlock = 16;

  // Makes both key schedules from the first `bits` / 8 bytes of `key`. Returns 0, or 1
  // (changing nothing) when `bits` is not 128, 192 or 256.
  int SetKey(const uint8_t* key, int bits);

  // One block through the cipher or the inverse cipher; `in` and `out` may be the same.
  void EncipherBlock(const uint8_t* in, uint8_t* out) const;
  void DecipherBlock(const uint8_t* in, uint8_t* out) const;

  // ceil(length / 16) blocks of `buffer`, in place; a negative length means the length of
  // the zero-terminated text in the buffer. The buffer must hold that many whole blocks.
  void EncipherBuffer(uint8_t* buffer, ptrdiff_t length) const;
  void DecipherBuffer(uint8_t* buffer, ptrdiff_t length) const;

 private:
  std::array<uint32_t, 64> encipher_schedule_{};
  std::array<uint32_t, 64> decipher_schedule_{};
  int rounds_ = 0;
};

// Keys `cipher` from a passphrase the way the gateways do: its GBK bytes, zero-terminated,
// at the start of a zero-filled 256-byte block, of which the first 16 bytes are the
// 128-bit key. A passphrase whose GBK form needs more than 256 bytes counts as empty.
void SetPassphrase(RecordCipher& cipher, std::wstring_view passphrase);

// The length of the framed datagram for an 8-bit text of `length` bytes: the text, a zero
// byte and 1 to 16 zero bytes of fill, a multiple of 16.
inline size_t FramedLength(size_t length) { return RecordCipher::kBlock * ((length + 1) / 16 + 1); }

// The framed and enciphered datagram carrying `text` (8-bit, GBK).
std::string EncipherText(const RecordCipher& cipher, std::string_view text);
// The text a datagram carries: its blocks deciphered (a last byte beyond whole blocks stays
// as it came; 2 to 15 bytes beyond form one more block with zero bytes), up to the first
// zero byte.
std::string DecipherDatagram(const RecordCipher& cipher, std::string_view datagram);

}  // namespace pelmora
