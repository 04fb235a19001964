// One entry of the outbox as it lies in a segment file: its framing and checksum, written
// once here for the outbox and for any later reader of its files.
//
// An entry, all integers little-endian:
//
//   offset  size  field
//   0       4     text length N (at most kMostTextBytes)
//   4       8     sequence number (the first entry ever is 1; each next one is 1 more)
//   12      1     record kind (RecordKind)
//   13      N     the record's text, its bytes as they are
//   13+N    4     CRC-32C (Castagnoli, reflected, as in iSCSI and ext4) of bytes 0 .. 13+N
//
// Entries follow one another with nothing between them; a segment file holds nothing else.
// An entry that is cut short or whose checksum is wrong is damage: a reader goes on at the next
// whole entry behind it (outbox.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora::forward {

// What a record is, so that the central store files it in the right place.
enum class RecordKind : uint8_t {
  kSegmentLine = 1,     // a line of a day file, as filed
  kCombinedCall = 2,    // a call put together from its segments
  kWorkbookRecord = 3,  // a row of a monthly workbook
};

struct OutboxEntry {
  uint64_t sequence = 0;
  RecordKind kind = RecordKind::kSegmentLine;
  std::string text;

  bool operator==(const OutboxEntry&) const = default;
};

// The bytes around an entry's text: length, sequence number, kind before it, checksum after.
inline constexpr size_t kEntryHeaderBytes = 13;
inline constexpr size_t kEntryOverheadBytes = kEntryHeaderBytes + 4;
// A record is a few hundred bytes; a length above this is damage, not a record.
inline constexpr size_t kMostTextBytes = 16u << 20;

// CRC-32C of `bytes`, continuing from `crc` (0 to start).
uint32_t Crc32c(std::string_view bytes, uint32_t crc = 0);

// Appends the entry's bytes to `*out`. `text` is at most kMostTextBytes long.
void EncodeEntry(uint64_t sequence, RecordKind kind, std::string_view text, std::string* out);

enum class DecodeStatus {
  kEntry,  // `*entry` holds the entry that starts the bytes
  kEnd,    // no bytes left
  kBad,    // the bytes start with a cut-short or damaged entry
};

// Decodes the entry at the start of `bytes`; on kEntry `*used` is its length in bytes.
DecodeStatus DecodeEntry(std::string_view bytes, OutboxEntry* entry, size_t* used);

// The length and sequence number that the bytes at the start of `bytes` give as an entry's,
// unchecked; false when they are fewer than a header.
bool PeekEntryHeader(std::string_view bytes, uint64_t* length, uint64_t* sequence);

}  // namespace pelmora::forward
