// The outbox's entry framing and its checksum.
#include "server/forward/outbox_entry.h"

#include <array>

namespace pelmora::forward {
namespace {

constexpr uint32_t kCastagnoli = 0x82F63B78;  // the polynomial, reflected

// Eight tables, for eight bytes a step ("slicing by 8"): table 0 is the byte-wise one, table
// k the CRC of a byte followed by k zero bytes. Each record is checked when it is written
// and when it is read, at the receive loop's rate.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Runs at compile time for kCrcTables, so no start-up step has to fill the tables before the first
// checksum.
constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kCastagnoli : crc >> 1;
    tables[0][byte] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t byte = 0; byte < 256; ++byte) {
      const uint32_t previous = tables[k - 1][byte];
      // One more zero byte pushed through the byte-wise step: the index is just the low byte of
      // the previous value, since XOR with zero changes nothing.
      tables[k][byte] = tables[0][previous & 0xFF] ^ (previous >> 8);
    }
  }
  return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

// The cast to unsigned char keeps a byte of 0x80 or more from turning negative where char is
// signed, which would spoil the shifts and table indexes.
uint32_t Byte(std::string_view bytes, size_t at) { return static_cast<unsigned char>(bytes[at]); }

void PutLittleEndian(uint64_t value, size_t bytes, std::string* out) {
  for (size_t i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller checks that `at + count` lies within `bytes`. Each byte is widened to 64 bits before
// its shift, which reaches 56 for an 8-byte number.
uint64_t GetLittleEndian(std::string_view bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

}  // namespace

uint32_t Crc32c(std::string_view bytes, uint32_t crc) {
  const CrcTables& t = kCrcTables;
  // Inverted here and again on return, so the two cancel when a result is passed back in as `crc`:
  // a checksum taken in pieces equals that of the whole.
  crc = ~crc;
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    // The running CRC covers four bytes, so it is mixed into the first four only. The first byte
    // has seven more behind it in this step and so goes through table 7, the last through table 0.
    const uint32_t low = crc ^ (Byte(bytes, at) | Byte(bytes, at + 1) << 8 |
                                Byte(bytes, at + 2) << 16 | Byte(bytes, at + 3) << 24);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][Byte(bytes, at + 4)] ^ t[2][Byte(bytes, at + 5)] ^ t[1][Byte(bytes, at + 6)] ^
          t[0][Byte(bytes, at + 7)];
  }
  for (; at < bytes.size(); ++at) crc = t[0][(crc ^ Byte(bytes, at)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void EncodeEntry(uint64_t sequence, RecordKind kind, std::string_view text, std::string* out) {
  // `*out` may already hold earlier entries; the checksum must start at this one.
  const size_t start = out->size();
  PutLittleEndian(text.size(), 4, out);
  PutLittleEndian(sequence, 8, out);
  out->push_back(static_cast<char>(kind));
  out->append(text);
  const uint32_t crc = Crc32c(std::string_view(*out).substr(start));
  PutLittleEndian(crc, 4, out);
}

DecodeStatus DecodeEntry(std::string_view bytes, OutboxEntry* entry, size_t* used) {
  if (bytes.empty()) return DecodeStatus::kEnd;
  if (bytes.size() < kEntryOverheadBytes) return DecodeStatus::kBad;
  const uint64_t length = GetLittleEndian(bytes, 0, 4);
  // The size check above keeps this subtraction from wrapping. With 20 bytes left, 3 can be text,
  // so a length of 4 is bad.
  if (length > kMostTextBytes || bytes.size() - kEntryOverheadBytes < length) {
    return DecodeStatus::kBad;
  }
  const size_t covered = kEntryHeaderBytes + static_cast<size_t>(length);
  // The length is itself under the checksum, so a changed length that still fits is caught here.
  // `*entry` and `*used` are written only after this passes.
  if (Crc32c(bytes.substr(0, covered)) != GetLittleEndian(bytes, covered, 4)) {
    return DecodeStatus::kBad;
  }
  entry->sequence = GetLittleEndian(bytes, 4, 8);
  entry->kind = static_cast<RecordKind>(bytes[12]);
  entry->text.assign(bytes.substr(kEntryHeaderBytes, static_cast<size_t>(length)));
  *used = covered + 4;
  return DecodeStatus::kEntry;
}

// Checks no checksum and no upper limit on the length, so the caller must treat both numbers as
// possibly damaged.
bool PeekEntryHeader(std::string_view bytes, uint64_t* length, uint64_t* sequence) {
  if (bytes.size() < kEntryHeaderBytes) return false;
  *length = GetLittleEndian(bytes, 0, 4);
  *sequence = GetLittleEndian(bytes, 4, 8);
  return true;
}

}  // namespace pelmora::forward
