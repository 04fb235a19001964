// Reading one stream out of a compound file, trusting nothing the file says about itself.
#include <vector>

#include "server/xls/byte_order.h"
#include "server/xls/compound_file.h"

namespace pelmora::xls {
namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr size_t kHeaderSize = 512;
constexpr size_t kEntrySize = 128;
constexpr uint8_t kStreamEntry = 2;
constexpr uint8_t kRootEntry = 5;

// The text goes into the error's location, so it appears on the second line of the message and the
// first line stays the fixed text of the code.
CodecError Damaged(const std::wstring& what) {
  return Fail(ErrorCode::kDamagedContainer, {}, what);
}

// One 128-byte directory record, decoded but not checked: links, start and size are kept as the
// file gives them. Find and the chain walks test them at the point of use, so new code must not
// index with them before doing the same.
struct Entry {
  std::u16string name;
  uint8_t type = 0;
  uint32_t left = kNoStream;
  uint32_t right = kNoStream;
  uint32_t child = kNoStream;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;
};

// Folds ASCII letters only, so u'k' equals u'K' while an accented letter has to match exactly.
char16_t Folded(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

// Load has to succeed before the other public methods are called, since they rely on the header
// values, the FAT and entries_[0] being there. The file's bytes are only viewed and must outlive
// the object, and the Entry that Find hands out points into entries_.
class Container {
 public:
  explicit Container(std::string_view file) : file_(file) {}

  CodecError Load();
  CodecError Find(std::u16string_view name, std::u16string_view other, const Entry** found) const;
  CodecError Read(const Entry& entry, std::string* out);
  // The stream's bytes in place, when its sectors follow one another to the file's end
  // or up to the next sector.
  bool InPlace(const Entry& entry, std::string_view* bytes) const;

 private:
  CodecError ReadHeader();
  CodecError ReadFat();
  CodecError ReadDirectory();
  // Follows a chain of `table` from `start`; every sector must be below `limit`.
  CodecError Chain(const std::vector<uint32_t>& table, uint32_t start, size_t limit,
                   std::vector<uint32_t>* sectors) const;
  // Copies `size` bytes from the normal sectors of a chain.
  CodecError Gather(uint32_t start, uint64_t size, std::string* out) const;
  std::string_view Sector(uint32_t n) const;

  std::string_view file_;
  size_t sector_size_ = 512;
  size_t sector_count_ = 0;
  uint32_t mini_cutoff_ = 4096;
  bool version4_ = false;
  std::vector<uint32_t> fat_;
  std::vector<Entry> entries_;
};

// The header takes up one whole sector, so sector 0 starts at byte 512 in version 3 and at 4096 in
// version 4. A number past the end gives an empty view, which callers notice by its size.
std::string_view Container::Sector(uint32_t n) const {
  size_t at = (static_cast<size_t>(n) + 1) * sector_size_;
  if (at >= file_.size()) return {};
  return file_.substr(at, sector_size_);  // the last sector may be short
}

CodecError Container::ReadHeader() {
  // The fixed header fields read later, up to the last of the 109 FAT slots at 76 + 4 * 108 = 508,
  // lie within these 512 bytes, so this size test covers them too.
  if (file_.size() < kHeaderSize || file_.substr(0, 8) != kSignature) {
    return Fail(ErrorCode::kNotCompoundFile);
  }
  const uint16_t major = Get16(file_, 26);
  const uint16_t shift = Get16(file_, 30);
  if (Get16(file_, 28) != 0xFFFE || Get16(file_, 32) != 6 ||
      !((major == 3 && shift == 9) || (major == 4 && shift == 12))) {
    return Damaged(L"header: unknown version, byte order or sector size");
  }
  version4_ = major == 4;
  sector_size_ = size_t{1} << shift;
  if (file_.size() <= sector_size_) return Damaged(L"header: no sectors");
  // Rounds up so that a last sector cut short still counts: a file of 2000 bytes with 512-byte
  // sectors has 3 of them, the last with 464 bytes.
  sector_count_ = (file_.size() - sector_size_ + sector_size_ - 1) / sector_size_;
  mini_cutoff_ = Get32(file_, 56);
  return {};
}

// Collects the numbers of the FAT sectors first, from the header and then from the DIFAT chain,
// and joins their contents in that order. The order matters because an entry's position in fat_ is
// the number of the sector it describes.
CodecError Container::ReadFat() {
  const size_t per_sector = sector_size_ / 4;
  const size_t fat_count = Get32(file_, 44);
  // Also bounds the memory reserved below: a forged count cannot ask for more table than the file
  // has sectors to hold.
  if (fat_count > sector_count_) return Damaged(L"header: more FAT sectors than the file has");
  std::vector<uint32_t> fat_sectors;
  for (size_t i = 0; i < fat_count && i < kHeaderDifatSlots; ++i) {
    fat_sectors.push_back(Get32(file_, 76 + 4 * i));
  }
  uint32_t difat = Get32(file_, 68);
  // A chain that ends before fat_count numbers are found fails here too, because kEndOfChain is
  // above any valid sector number.
  for (size_t steps = 0; fat_sectors.size() < fat_count; ++steps) {
    if (difat >= sector_count_ || steps > sector_count_) return Damaged(L"DIFAT chain broken");
    std::string_view sector = Sector(difat);
    if (sector.size() < sector_size_) return Damaged(L"DIFAT sector cut short");
    // The last entry of a DIFAT sector is the number of the next one, so only per_sector - 1
    // entries (127 or 1023) name FAT sectors.
    for (size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i) {
      fat_sectors.push_back(Get32(sector, 4 * i));
    }
    difat = Get32(sector, sector_size_ - 4);
  }
  fat_.reserve(fat_count * per_sector);
  for (uint32_t n : fat_sectors) {
    std::string_view sector = Sector(n);
    // A FAT sector must be complete, unlike a data sector, since all its entries are read.
    if (n >= sector_count_ || sector.size() < sector_size_) {
      return Damaged(L"FAT sector outside the file");
    }
    for (size_t i = 0; i < per_sector; ++i) fat_.push_back(Get32(sector, 4 * i));
  }
  return {};
}

// The sectors come out in stream order. A start of kEndOfChain gives an empty list without an
// error, which is how an absent chain looks.
CodecError Container::Chain(const std::vector<uint32_t>& table, uint32_t start, size_t limit,
                            std::vector<uint32_t>* sectors) const {
  sectors->clear();
  // The next number is looked up only after the body has checked n. Both bounds are needed, as the
  // table may cover fewer or more sectors than the file has.
  for (uint32_t n = start; n != kEndOfChain; n = table[n]) {
    // A chain longer than the table has entries runs in a circle.
    if (n >= limit || n >= table.size() || sectors->size() >= table.size()) {
      return Damaged(L"sector chain broken at sector " + std::to_wstring(n));
    }
    sectors->push_back(n);
  }
  return {};
}

// Walks the whole chain even when `size` needs only part of it, so damage behind the last byte
// wanted is still reported.
CodecError Container::Gather(uint32_t start, uint64_t size, std::string* out) const {
  std::vector<uint32_t> sectors;
  if (CodecError error = Chain(fat_, start, sector_count_, &sectors); error.failed()) return error;
  // Comes before the reserve, so that a wrong size cannot cause an allocation larger than the
  // chain accounts for.
  if (size > static_cast<uint64_t>(sectors.size()) * sector_size_) {
    return Damaged(L"stream longer than its sector chain");
  }
  out->clear();
  out->reserve(static_cast<size_t>(size));
  for (uint32_t n : sectors) {
    if (out->size() >= size) break;
    std::string_view sector = Sector(n);
    // For a size of 1200 and 512-byte sectors the third one gives 1200 - 1024 = 176 bytes. Only
    // those must be present, so a short last sector is accepted if it holds them.
    size_t want = std::min<size_t>(sector_size_, static_cast<size_t>(size) - out->size());
    if (sector.size() < want) return Damaged(L"stream runs past the end of the file");
    out->append(sector.substr(0, want));
  }
  return {};
}

CodecError Container::ReadDirectory() {
  std::string directory;
  std::vector<uint32_t> sectors;
  // The directory's length is taken from its chain: this walk counts the sectors, and Gather then
  // reads that many in full.
  if (CodecError error = Chain(fat_, Get32(file_, 48), sector_count_, &sectors); error.failed()) {
    return error;
  }
  if (CodecError error = Gather(Get32(file_, 48), sectors.size() * sector_size_, &directory);
      error.failed()) {
    return error;
  }
  for (size_t at = 0; at + kEntrySize <= directory.size(); at += kEntrySize) {
    std::string_view raw = std::string_view(directory).substr(at, kEntrySize);
    Entry entry;
    const size_t name_bytes = Get16(raw, 64);
    // The length is in bytes and includes the closing zero: 18 for "Workbook", of which the loop
    // takes 8 units. An impossible length leaves the name empty instead of failing, so one odd
    // entry does not make the file unreadable.
    if (name_bytes >= 2 && name_bytes <= 64 && name_bytes % 2 == 0) {
      for (size_t i = 0; i + 2 < name_bytes; i += 2) entry.name.push_back(Get16(raw, i));
    }
    entry.type = static_cast<uint8_t>(raw[66]);
    entry.left = Get32(raw, 68);
    entry.right = Get32(raw, 72);
    entry.child = Get32(raw, 76);
    entry.start = Get32(raw, 116);
    // Version 3 writers may leave rubbish in the high half of the size.
    entry.size = Get32(raw, 120) | (version4_ ? static_cast<uint64_t>(Get32(raw, 124)) << 32 : 0);
    entries_.push_back(std::move(entry));
  }
  // Find and Read use entries_[0] as the root without testing again, so this check must stay.
  if (entries_.empty() || entries_[0].type != kRootEntry) return Damaged(L"no root entry");
  return {};
}

// The order is fixed: the FAT needs the sector size from the header, and the directory is reached
// through the FAT.
CodecError Container::Load() {
  if (CodecError error = ReadHeader(); error.failed()) return error;
  if (CodecError error = ReadFat(); error.failed()) return error;
  return ReadDirectory();
}

// Stops at the first stream called `name`; one called `other` is only remembered, because `name`
// may still turn up later in the walk.
CodecError Container::Find(std::u16string_view name, std::u16string_view other,
                           const Entry** found) const {
  // The root's children form a tree through left, right; walk it without trusting it.
  const Entry* match = nullptr;
  std::vector<bool> seen(entries_.size());
  std::vector<uint32_t> pending = {entries_[0].child};
  while (!pending.empty()) {
    uint32_t index = pending.back();
    pending.pop_back();
    if (index == kNoStream) continue;
    // Meeting an entry twice means a loop or a shared branch. Refusing it is what makes the walk
    // end.
    if (index >= entries_.size() || seen[index]) return Damaged(L"directory tree broken");
    seen[index] = true;
    const Entry& entry = entries_[index];
    if (entry.type == kStreamEntry && SameName(entry.name, name)) {
      *found = &entry;
      return {};
    }
    if (entry.type == kStreamEntry && SameName(entry.name, other)) match = &entry;
    pending.push_back(entry.left);
    pending.push_back(entry.right);
  }
  if (match == nullptr) return Fail(ErrorCode::kNoWorkbookStream);
  *found = match;
  return {};
}

// Chooses the place by size alone: with a cutoff of 4096, a stream of 4096 bytes is in normal
// sectors and one of 4095 in the mini stream.
CodecError Container::Read(const Entry& entry, std::string* out) {
  if (entry.size > file_.size()) return Damaged(L"stream larger than the file");
  if (entry.size >= mini_cutoff_) return Gather(entry.start, entry.size, out);

  // Small streams sit in 64-byte mini sectors inside the root entry's stream.
  const Entry& root = entries_[0];
  // The root entry's start and size describe the mini stream, which itself lies in normal sectors
  // and so is gathered like any other stream.
  if (root.size > file_.size()) return Damaged(L"mini stream larger than the file");
  std::string mini_stream;
  if (CodecError error = Gather(root.start, root.size, &mini_stream); error.failed()) return error;
  std::vector<uint32_t> mini_fat_sectors;
  if (CodecError error = Chain(fat_, Get32(file_, 60), sector_count_, &mini_fat_sectors);
      error.failed()) {
    return error;
  }
  std::string mini_fat_bytes;
  if (CodecError error =
          Gather(Get32(file_, 60), mini_fat_sectors.size() * sector_size_, &mini_fat_bytes);
      error.failed()) {
    return error;
  }
  std::vector<uint32_t> mini_fat(mini_fat_bytes.size() / 4);
  for (size_t i = 0; i < mini_fat.size(); ++i) mini_fat[i] = Get32(mini_fat_bytes, 4 * i);
  std::vector<uint32_t> sectors;
  // The + 1 admits a last mini sector that is incomplete: a mini stream of 100 bytes gives a limit
  // of 2, and sector 1 has 36 bytes. The exact test is made below, once the bytes wanted are
  // known.
  if (CodecError error = Chain(mini_fat, entry.start, mini_stream.size() / 64 + 1, &sectors);
      error.failed()) {
    return error;
  }
  out->clear();
  for (uint32_t n : sectors) {
    if (out->size() >= entry.size) break;
    size_t want = std::min<size_t>(64, static_cast<size_t>(entry.size) - out->size());
    if (static_cast<size_t>(n) * 64 + want > mini_stream.size()) {
      return Damaged(L"mini sector outside the mini stream");
    }
    out->append(mini_stream, static_cast<size_t>(n) * 64, want);
  }
  // The loop also ends when the chain runs out, so a stream that came out too short has to be
  // caught here.
  if (out->size() < entry.size) return Damaged(L"stream longer than its mini sector chain");
  return {};
}

// False is no verdict on the file: it only means that the bytes cannot be viewed where they are.
// Read then gathers them or reports the damage.
bool Container::InPlace(const Entry& entry, std::string_view* bytes) const {
  if (entry.size < mini_cutoff_ || entry.size > file_.size()) return false;
  std::vector<uint32_t> sectors;
  if (Chain(fat_, entry.start, sector_count_, &sectors).failed()) return false;
  if (static_cast<uint64_t>(sectors.size()) * sector_size_ < entry.size) return false;
  // Looks at the whole chain, including sectors behind the stream's last byte; one jump anywhere
  // sends the caller to the copying path.
  for (size_t i = 1; i < sectors.size(); ++i) {
    if (sectors[i] != sectors[i - 1] + 1) return false;
  }
  const size_t at = (static_cast<size_t>(entry.start) + 1) * sector_size_;
  // The last sector may be cut short, so the sector count alone does not prove that all bytes are
  // there.
  if (at > file_.size() || file_.size() - at < entry.size) return false;
  *bytes = file_.substr(at, static_cast<size_t>(entry.size));
  return true;
}

}  // namespace

// `*copy` is filled only when the stream cannot be viewed in place. As `*stream` may point into
// either, the caller must keep both the file bytes and `*copy` alive and unchanged while using it.
CodecError ReadCompoundStream(std::string_view file, std::u16string_view name,
                              std::u16string_view other_name, std::string* copy,
                              std::string_view* stream, std::u16string* found) {
  Container container(file);
  if (CodecError error = container.Load(); error.failed()) return error;
  const Entry* entry = nullptr;
  if (CodecError error = container.Find(name, other_name, &entry); error.failed()) return error;
  *found = entry->name;
  if (container.InPlace(*entry, stream)) return {};
  if (CodecError error = container.Read(*entry, copy); error.failed()) return error;
  *stream = *copy;
  return {};
}

}  // namespace pelmora::xls
