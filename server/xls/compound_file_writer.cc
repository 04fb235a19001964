// Writing a version-3 compound file that holds one stream, laid out as
// [stream sectors][directory sector][FAT sectors][DIFAT sectors].
#include <vector>

#include "server/xls/byte_order.h"
#include "server/xls/compound_file.h"

namespace pelmora::xls {
namespace {

// The stream is padded to whole granules and the tables are written in whole sectors, so a
// finished file is a multiple of 512 bytes long.
constexpr size_t kSectorSize = 512;
constexpr size_t kEntriesPerFatSector = kSectorSize / 4;
constexpr size_t kEntriesPerDifatSector = kEntriesPerFatSector - 1;  // the last points on
constexpr size_t kStreamGranule = 4096;  // at least the mini-stream cutoff: no mini stream

// Sector numbers count from behind the header, so the stream starts at sector 0. first_difat()
// names a real sector only when difat_sectors is above 0.
struct Layout {
  size_t stream_sectors = 0;
  size_t directory_sector = 0;
  size_t fat_sectors = 0;
  size_t difat_sectors = 0;
  size_t total() const { return stream_sectors + 1 + fat_sectors + difat_sectors; }
  size_t first_fat() const { return directory_sector + 1; }
  size_t first_difat() const { return first_fat() + fat_sectors; }
};

// The FAT must cover its own sectors and the DIFAT sectors, which it adds to: grow both
// until they cover everything.
Layout PlanLayout(size_t stream_bytes) {
  // `stream_bytes` must be a multiple of 512, since a remainder would get no sector;
  // CompoundFileFrame pads it first.
  Layout layout;
  layout.stream_sectors = stream_bytes / kSectorSize;
  layout.directory_sector = layout.stream_sectors;
  // Adding FAT sectors raises the total, which can call for yet another one, so the loop ends only
  // when a round changes nothing. For 1016 stream sectors the first round finds 8 FAT sectors
  // (1017 sectors to cover), the second 9 (1025), and the third 9 again.
  for (;;) {
    size_t fat = (layout.total() + kEntriesPerFatSector - 1) / kEntriesPerFatSector;
    size_t difat =
        fat > kHeaderDifatSlots
            ? (fat - kHeaderDifatSlots + kEntriesPerDifatSector - 1) / kEntriesPerDifatSector
            : 0;
    if (fat == layout.fat_sectors && difat == layout.difat_sectors) return layout;
    layout.fat_sectors = fat;
    layout.difat_sectors = difat;
  }
}

void PutHeader(const Layout& layout, std::string* out) {
  out->append("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  out->append(16, '\0');  // CLSID
  Put16(out, 0x003E);     // minor version
  Put16(out, 3);          // major version
  Put16(out, 0xFFFE);     // byte order
  Put16(out, 9);          // sector shift: 512
  Put16(out, 6);          // mini sector shift: 64
  out->append(6, '\0');
  Put32(out, 0);  // directory sectors: always 0 in version 3
  Put32(out, static_cast<uint32_t>(layout.fat_sectors));
  Put32(out, static_cast<uint32_t>(layout.directory_sector));
  Put32(out, 0);  // transaction signature
  Put32(out, static_cast<uint32_t>(kStreamGranule));
  Put32(out, kEndOfChain);  // no mini FAT
  Put32(out, 0);
  Put32(out, layout.difat_sectors > 0 ? static_cast<uint32_t>(layout.first_difat()) : kEndOfChain);
  Put32(out, static_cast<uint32_t>(layout.difat_sectors));
  // PutDifat goes on from this same slot count with the FAT sectors that do not fit here. Unused
  // slots must read as free, because 0 would name the stream's first sector.
  for (size_t i = 0; i < kHeaderDifatSlots; ++i) {
    Put32(out,
          i < layout.fat_sectors ? static_cast<uint32_t>(layout.first_fat() + i) : kFreeSector);
  }
}

// Appends one 128-byte entry. A name may have at most 31 characters, because its 64-byte field
// needs room for a closing zero, which the length counts: "Workbook" gives 16 bytes of text, 48
// zeros and the length 18. An empty name makes an unused entry.
void PutEntry(std::u16string_view name, uint8_t type, uint32_t child, uint32_t start, uint32_t size,
              std::string* out) {
  const size_t begin = out->size();
  for (char16_t c : name) Put16(out, c);
  out->append(64 - 2 * name.size(), '\0');
  Put16(out, name.empty() ? 0 : static_cast<uint16_t>(2 * (name.size() + 1)));
  out->push_back(static_cast<char>(type));
  out->push_back(name.empty() ? 0 : 1);  // black: a tree of one node per level is valid
  Put32(out, kNoStream);                 // left
  Put32(out, kNoStream);                 // right
  Put32(out, child);
  out->append(16 + 4 + 8 + 8, '\0');  // CLSID, state, times
  Put32(out, start);
  Put32(out, size);
  Put32(out, 0);
  out->resize(begin + 128, '\0');
}

// Four entries fill the single directory sector. The root's child 1 is the index of the stream's
// entry, and the recorded size includes the padding.
void PutDirectory(std::u16string_view name, size_t stream_bytes, std::string* out) {
  PutEntry(u"Root Entry", 5, 1, kEndOfChain, 0, out);
  PutEntry(name, 2, kNoStream, 0, static_cast<uint32_t>(stream_bytes), out);
  PutEntry({}, 0, kNoStream, kFreeSector, 0, out);
  PutEntry({}, 0, kNoStream, kFreeSector, 0, out);
}

void PutFat(const Layout& layout, std::string* out) {
  std::vector<uint32_t> fat(layout.fat_sectors * kEntriesPerFatSector, kFreeSector);
  // With 8 stream sectors, entries 0 to 6 hold 1 to 7 and entry 7 ends the chain; entry 8 is then
  // the directory and entry 9 the FAT itself.
  for (size_t i = 0; i < layout.stream_sectors; ++i) {
    fat[i] = i + 1 < layout.stream_sectors ? static_cast<uint32_t>(i + 1) : kEndOfChain;
  }
  fat[layout.directory_sector] = kEndOfChain;
  for (size_t i = 0; i < layout.fat_sectors; ++i) fat[layout.first_fat() + i] = kFatSector;
  for (size_t i = 0; i < layout.difat_sectors; ++i) fat[layout.first_difat() + i] = kDifatSector;
  for (uint32_t entry : fat) Put32(out, entry);
}

void PutDifat(const Layout& layout, std::string* out) {
  size_t next_fat = kHeaderDifatSlots;
  for (size_t d = 0; d < layout.difat_sectors; ++d) {
    for (size_t i = 0; i < kEntriesPerDifatSector; ++i, ++next_fat) {
      Put32(out, next_fat < layout.fat_sectors
                     ? static_cast<uint32_t>(layout.first_fat() + next_fat)
                     : kFreeSector);
    }
    // The last of the 128 entries links to the next DIFAT sector.
    Put32(out, d + 1 < layout.difat_sectors ? static_cast<uint32_t>(layout.first_difat() + d + 1)
                                            : kEndOfChain);
  }
}

}  // namespace

void CompoundFileFrame(std::u16string_view name, uint64_t stream_bytes, std::string* header,
                       std::string* tail) {
  const size_t bytes = static_cast<size_t>(stream_bytes);
  // An empty stream still gets 4096 bytes, as a shorter one would belong in a mini stream. A
  // stream of 5000 bytes becomes 8192, so the tail starts with 3192 zeros.
  const size_t padded =
      std::max(kStreamGranule, (bytes + kStreamGranule - 1) / kStreamGranule * kStreamGranule);
  const Layout layout = PlanLayout(padded);
  tail->clear();
  tail->reserve(padded - bytes + (layout.total() - layout.stream_sectors) * kSectorSize);
  tail->append(padded - bytes, '\0');
  PutDirectory(name, padded, tail);
  PutFat(layout, tail);
  PutDifat(layout, tail);
  header->clear();
  PutHeader(layout, header);
}

// `file` must already start with kCompoundHeaderSize bytes kept free for the header, with the
// stream behind them. The header takes their place without moving the stream.
void FinishCompoundFile(std::u16string_view name, std::string* file) {
  std::string header, tail;
  CompoundFileFrame(name, file->size() - kCompoundHeaderSize, &header, &tail);
  file->append(tail);
  file->replace(0, kCompoundHeaderSize, header);
}

std::string WriteCompoundFile(std::u16string_view name, std::string_view stream) {
  std::string file(kCompoundHeaderSize, '\0');
  file.append(stream);
  FinishCompoundFile(name, &file);
  return file;
}

}  // namespace pelmora::xls
