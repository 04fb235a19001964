// Copy-on-write commits to a compound file of the layout we write.
#include "server/xls/compound_file_update.h"

#include <algorithm>

#include "server/xls/byte_order.h"
#include "server/xls/compound_file.h"

namespace pelmora::xls {
namespace {

constexpr size_t kSectorSize = 512;
constexpr size_t kEntriesPerSector = kSectorSize / 4;
constexpr size_t kFatPerDifatSector = kEntriesPerSector - 1;  // the last entry points on
constexpr size_t kEntrySize = 128;
constexpr size_t kMiniStreamCutoff = 4096;
constexpr char kSignature[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Sector 0 lies right behind the header at byte 512, and sector 9 at 5120. The widening before the
// multiplication keeps offsets above 4 GiB from wrapping.
int64_t SectorOffset(uint32_t sector) {
  return static_cast<int64_t>(sector + 1) * static_cast<int64_t>(kSectorSize);
}

// Rounds up: 5120 bytes take 10 sectors and 5121 take 11.
size_t SectorsFor(size_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

uint32_t Entry32(std::string_view entry, size_t at) { return Get32(entry, at); }

}  // namespace

// A file of another layout is not an error: the result is then no failure and a null `*update`, so
// callers must test both. Errors are returned only when reading the file fails.
CodecError CompoundFileUpdate::Load(SectorFile& file, std::unique_ptr<CompoundFileUpdate>* update) {
  update->reset();
  std::unique_ptr<CompoundFileUpdate> loaded(new CompoundFileUpdate(file));
  const int64_t size = file.Size();
  // The smallest file accepted has the header and two sectors. The length must be a whole number
  // of sectors, because Commit appends new ones at the end.
  if (size < static_cast<int64_t>(3 * kSectorSize) || size % kSectorSize != 0) return {};
  loaded->file_sectors_ = static_cast<size_t>(size) / kSectorSize - 1;
  if (CodecError error = file.ReadAt(0, kSectorSize, &loaded->header_); error.failed()) {
    return error;
  }
  const std::string_view header = loaded->header_;
  // Besides the version 3 fields this demands that there is no mini FAT, since Commit builds the
  // FAT anew from one stream, the directory and its own tables, and would drop the chain of
  // anything else.
  if (header.substr(0, 8) != std::string_view(kSignature, 8) || Get16(header, 26) != 3 ||
      Get16(header, 28) != 0xFFFE || Get16(header, 30) != 9 || Get16(header, 32) != 6 ||
      Get32(header, 56) != kMiniStreamCutoff || Get32(header, 60) != kEndOfChain ||
      Get32(header, 64) != 0) {
    return {};
  }
  const size_t sectors = loaded->file_sectors_;
  const uint32_t fat_count = Get32(header, 44);
  const uint32_t difat_count = Get32(header, 72);
  if (fat_count == 0 || fat_count > sectors || difat_count > sectors) return {};
  for (size_t i = 0; i < fat_count && i < kHeaderDifatSlots; ++i) {
    loaded->fat_at_.push_back(Get32(header, 76 + 4 * i));
  }
  uint32_t difat = Get32(header, 68);
  // Bounded by the header's count and not by an end mark, so a chain that runs in a circle cannot
  // hold the loop.
  for (uint32_t d = 0; d < difat_count; ++d) {
    if (difat >= sectors) return {};
    loaded->difat_at_.push_back(difat);
    std::string bytes;
    if (CodecError error = file.ReadAt(SectorOffset(difat), kSectorSize, &bytes); error.failed()) {
      return error;
    }
    for (size_t i = 0; i < kFatPerDifatSector && loaded->fat_at_.size() < fat_count; ++i) {
      loaded->fat_at_.push_back(Get32(bytes, 4 * i));
    }
    difat = Get32(bytes, 4 * kFatPerDifatSector);
  }
  // Too few DIFAT sectors for the FAT count leave numbers missing, and fat_ would then not match
  // the sectors it describes.
  if (loaded->fat_at_.size() != fat_count) return {};
  // The FAT sectors lie together in the files we write, and mostly so after commits: each
  // run of them is one read.
  loaded->fat_.reserve(fat_count * kEntriesPerSector);
  // FAT sectors 10, 11, 12 and 40 take two reads: 1536 bytes at offset 5632, then 512 at 20992.
  for (size_t first = 0; first < fat_count;) {
    size_t last = first;
    while (last + 1 < fat_count && loaded->fat_at_[last + 1] == loaded->fat_at_[last] + 1) ++last;
    if (loaded->fat_at_[last] >= sectors) return {};
    std::string bytes;
    if (CodecError error = file.ReadAt(SectorOffset(loaded->fat_at_[first]),
                                       (last - first + 1) * kSectorSize, &bytes);
        error.failed()) {
      return error;
    }
    for (size_t i = 0; i < bytes.size(); i += 4) loaded->fat_.push_back(Get32(bytes, i));
    first = last + 1;
  }
  const std::vector<uint32_t>& fat = loaded->fat_;
  loaded->directory_at_ = Get32(header, 48);
  if (loaded->directory_at_ >= sectors || fat[loaded->directory_at_] != kEndOfChain) return {};
  if (CodecError error =
          file.ReadAt(SectorOffset(loaded->directory_at_), kSectorSize, &loaded->directory_);
      error.failed()) {
    return error;
  }
  const std::string_view root = std::string_view(loaded->directory_).substr(0, kEntrySize);
  const std::string_view stream =
      std::string_view(loaded->directory_).substr(kEntrySize, kEntrySize);
  // Entry 0 must be the root with entry 1 as its only child, and entry 1 a stream without
  // siblings. Commit patches the stream's start and size at fixed offsets in entry 1 and relies on
  // this.
  if (root[66] != 5 || Entry32(root, 76) != 1 || Entry32(root, 120) != 0 || stream[66] != 2 ||
      Entry32(stream, 68) != kNoStream || Entry32(stream, 72) != kNoStream ||
      Entry32(stream, 76) != kNoStream || Entry32(stream, 124) != 0) {
    return {};
  }
  // A further entry in use could own sectors that Commit would take for free ones.
  for (size_t e = 2; e < kSectorSize / kEntrySize; ++e) {
    if (loaded->directory_[e * kEntrySize + 66] != 0) return {};
  }
  const size_t name_bytes = Get16(stream, 64);
  if (name_bytes < 2 || name_bytes > 64 || name_bytes % 2 != 0) return {};
  for (size_t i = 0; i + 2 < name_bytes; i += 2) loaded->name_.push_back(Get16(stream, i));
  loaded->size_ = loaded->committed_size_ = Entry32(stream, 120);
  // A shorter stream belongs in the mini stream, which this class does not handle.
  if (loaded->size_ < kMiniStreamCutoff) return {};
  const size_t count = SectorsFor(loaded->size_);
  uint32_t next = Entry32(stream, 116);
  std::vector<bool> seen(sectors, false);
  // Follows exactly as many links as the size calls for; `seen` refuses a chain that comes back to
  // one of its sectors.
  while (loaded->chain_.size() < count) {
    if (next >= sectors || next >= fat.size() || seen[next]) return {};
    seen[next] = true;
    loaded->chain_.push_back(next);
    next = fat[next];
  }
  // A chain longer than the size needs is turned down as well, so chain_.size() equals
  // SectorsFor(committed_size_) from here on.
  if (next != kEndOfChain) return {};
  *update = std::move(loaded);
  return {};
}

// Looks among the uncommitted sectors first, then the cache, then the file, so reads see earlier
// writes. The pointer leads into one of the two maps; a caller that alters the bytes must first
// move the sector to changed_, or Commit will not write it.
CodecError CompoundFileUpdate::Sector(size_t logical, std::string** bytes) {
  if (auto found = changed_.find(logical); found != changed_.end()) {
    *bytes = &found->second;
    return {};
  }
  if (auto found = cached_.find(logical); found != cached_.end()) {
    *bytes = &found->second;
    return {};
  }
  std::string& sector = cached_[logical];
  if (logical < chain_.size()) {
    if (CodecError error = file_.ReadAt(SectorOffset(chain_[logical]), kSectorSize, &sector);
        error.failed()) {
      // The lookup above has already made an empty entry; left in place, it would pass for the
      // sector's content next time.
      cached_.erase(logical);
      return error;
    }
  } else {
    // Behind the committed chain there is nothing in the file to read yet, so such a sector starts
    // as zeros.
    sector.assign(kSectorSize, '\0');
  }
  *bytes = &sector;
  return {};
}

// Does not compare the range with size_: bytes behind the stream's last sector come back as zeros.
// Callers keep to the stream's length themselves.
CodecError CompoundFileUpdate::Read(size_t offset, size_t length, std::string* bytes) {
  bytes->clear();
  while (length > 0) {
    std::string* sector = nullptr;
    if (CodecError error = Sector(offset / kSectorSize, &sector); error.failed()) return error;
    const size_t in = offset % kSectorSize;
    const size_t take = std::min(length, kSectorSize - in);
    bytes->append(*sector, in, take);
    offset += take;
    length -= take;
  }
  return {};
}

// Changes only memory; the file stays as it is until Commit. A write of 10 bytes at offset 508
// puts 4 into sector 0 and 6 into sector 1.
CodecError CompoundFileUpdate::Write(size_t offset, std::string_view bytes) {
  Grow(offset + bytes.size());
  while (!bytes.empty()) {
    const size_t logical = offset / kSectorSize;
    std::string* sector = nullptr;
    if (CodecError error = Sector(logical, &sector); error.failed()) return error;
    // The first change to a sector copies it whole into changed_, since Commit writes full
    // sectors. The cached copy goes, leaving one place that holds its content.
    if (changed_.find(logical) == changed_.end()) {
      sector = &(changed_[logical] = *sector);
      cached_.erase(logical);
    }
    const size_t in = offset % kSectorSize;
    const size_t take = std::min(bytes.size(), kSectorSize - in);
    sector->replace(in, take, bytes.substr(0, take));
    offset += take;
    bytes.remove_prefix(take);
  }
  return {};
}

// Only lengthens the stream; a smaller size is ignored.
void CompoundFileUpdate::Grow(size_t size) {
  if (size <= size_) return;
  // Sectors that the stream gains are written even when nothing is put in them.
  for (size_t logical = chain_.size(); logical < SectorsFor(size); ++logical) {
    // chain_ does not grow before Commit, so a second call passes over sectors added by the first.
    // The test keeps what has been written into them.
    if (changed_.find(logical) == changed_.end()) changed_[logical].assign(kSectorSize, '\0');
  }
  size_ = size;
}

// Puts changed sectors in places that the committed state does not use and then switches to them
// by rewriting the header. Changing one byte in the middle of a small file typically writes a data
// sector, a FAT sector and the header, 1536 bytes.
CodecError CompoundFileUpdate::Commit() {
  last_commit_bytes_ = 0;
  // The size is compared too, because growth within the last sector, say from 5000 to 5100 bytes,
  // adds nothing to changed_ but must reach the directory.
  if (changed_.empty() && size_ == committed_size_) return {};
  // What the committed state uses: none of it is written before the header. A sector is
  // handed out once: the scan only moves on.
  std::vector<bool> in_use(file_sectors_, false);
  // Free means unused by these lists, whatever the FAT says. Sectors given up by one commit are
  // thus available to the next.
  for (const std::vector<uint32_t>* sectors : {&chain_, &fat_at_, &difat_at_}) {
    for (uint32_t at : *sectors) in_use[at] = true;
  }
  in_use[directory_at_] = true;
  uint32_t scan = 0;
  uint32_t end = static_cast<uint32_t>(file_sectors_);
  // Fills gaps in the file before it extends the file at the end.
  auto allocate = [&]() -> uint32_t {
    for (; scan < file_sectors_; ++scan) {
      if (!in_use[scan]) return scan++;
    }
    return end++;
  };

  std::map<uint32_t, std::string> writes;
  std::vector<uint32_t> chain = chain_;
  for (auto& [logical, bytes] : changed_) {
    const uint32_t at = allocate();
    // Grow has put all added sectors into changed_, so the chain has no gaps left once this loop
    // is done.
    if (logical < chain.size()) {
      chain[logical] = at;
    } else {
      chain.resize(logical + 1, kFreeSector);
      chain[logical] = at;
    }
    writes[at] = bytes;
  }
  std::string directory = directory_;
  // The name and the other fields of the entry stay as they were loaded; only start and size can
  // differ.
  Set32(&directory, kEntrySize + 116, chain.front());
  Set32(&directory, kEntrySize + 120, static_cast<uint32_t>(size_));
  uint32_t directory_at = directory_at_;
  // The directory moves only if the stream's first sector moved or its size changed. A change to
  // logical sector 5 alone leaves it where it is.
  if (directory != directory_) {
    directory_at = allocate();
    writes[directory_at] = directory;
  }

  // The FAT and DIFAT sectors whose content changes move too, which changes the FAT again:
  // repeat until nothing more moves. Each round moves at least one sector that had stayed,
  // so this ends.
  std::vector<uint32_t> fat_at = fat_at_;
  std::vector<uint32_t> difat_at = difat_at_;
  std::vector<uint32_t> fat;
  std::vector<std::string> difat_bytes;
  for (;;) {
    const size_t covered = std::max<size_t>(end, file_sectors_);
    // One FAT sector describes 128 sectors, so 129 need two. Each new table sector may itself
    // raise `end`, hence the restart after adding one.
    const size_t fat_needed = (covered + kEntriesPerSector - 1) / kEntriesPerSector;
    if (fat_at.size() < fat_needed) {
      fat_at.push_back(allocate());
      continue;
    }
    // With 109 FAT sectors the header is enough; 110 to 236 need one DIFAT sector and 237 need
    // two.
    const size_t difat_needed =
        fat_at.size() > kHeaderDifatSlots
            ? (fat_at.size() - kHeaderDifatSlots + kFatPerDifatSector - 1) / kFatPerDifatSector
            : 0;
    if (difat_at.size() < difat_needed) {
      difat_at.push_back(allocate());
      continue;
    }
    // Built from nothing in each round, so that sectors the stream has left become free without
    // being tracked one by one.
    fat.assign(fat_at.size() * kEntriesPerSector, kFreeSector);
    for (size_t i = 0; i < chain.size(); ++i) {
      fat[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : kEndOfChain;
    }
    fat[directory_at] = kEndOfChain;
    for (uint32_t at : fat_at) fat[at] = kFatSector;
    for (uint32_t at : difat_at) fat[at] = kDifatSector;
    bool moved = false;
    for (size_t j = 0; j < fat_at.size(); ++j) {
      // A FAT sector that is new or has already moved needs no comparison: its place is unused by
      // the committed state and can take any content.
      const bool stayed = j < fat_at_.size() && fat_at[j] == fat_at_[j];
      if (!stayed) continue;
      // The committed header still leads to this sector, so altered content must go to a new place
      // and not over the old one.
      if (!std::equal(fat.begin() + j * kEntriesPerSector,
                      fat.begin() + (j + 1) * kEntriesPerSector,
                      fat_.begin() + j * kEntriesPerSector)) {
        fat_at[j] = allocate();
        moved = true;
      }
    }
    if (moved) continue;
    difat_bytes.assign(difat_at.size(), std::string());
    for (size_t d = 0; d < difat_at.size(); ++d) {
      std::string& bytes = difat_bytes[d];
      for (size_t i = 0; i < kFatPerDifatSector; ++i) {
        const size_t j = kHeaderDifatSlots + d * kFatPerDifatSector + i;
        Put32(&bytes, j < fat_at.size() ? fat_at[j] : kFreeSector);
      }
      Put32(&bytes, d + 1 < difat_at.size() ? difat_at[d + 1] : kEndOfChain);
      // DIFAT sectors follow the same rule, but their old content is not kept in memory and is
      // read back for the comparison. Moving one changes the link in the sector before it, which
      // the next round picks up.
      if (d < difat_at_.size() && difat_at[d] == difat_at_[d]) {
        std::string old;
        if (CodecError error = file_.ReadAt(SectorOffset(difat_at_[d]), kSectorSize, &old);
            error.failed()) {
          return error;
        }
        if (old != bytes) {
          difat_at[d] = allocate();
          moved = true;
        }
      }
    }
    if (!moved) break;
  }
  // Runs after the loop has settled, because the content of the tables depends on where all of
  // them ended up.
  for (size_t j = 0; j < fat_at.size(); ++j) {
    if (j < fat_at_.size() && fat_at[j] == fat_at_[j]) continue;
    std::string bytes;
    for (size_t i = 0; i < kEntriesPerSector; ++i) Put32(&bytes, fat[j * kEntriesPerSector + i]);
    writes[fat_at[j]] = std::move(bytes);
  }
  for (size_t d = 0; d < difat_at.size(); ++d) {
    if (d < difat_at_.size() && difat_at[d] == difat_at_[d]) continue;
    writes[difat_at[d]] = difat_bytes[d];
  }

  std::string header = header_;
  Set32(&header, 44, static_cast<uint32_t>(fat_at.size()));
  Set32(&header, 48, directory_at);
  Set32(&header, 68, difat_at.empty() ? kEndOfChain : difat_at.front());
  Set32(&header, 72, static_cast<uint32_t>(difat_at.size()));
  for (size_t i = 0; i < kHeaderDifatSlots; ++i) {
    // Slots beyond the FAT's length are set to free, and numbers past the first 109 are found only
    // in the DIFAT sectors.
    Set32(&header, 76 + 4 * i, i < fat_at.size() ? fat_at[i] : kFreeSector);
  }

  // Sectors that follow one another go in one write.
  for (auto run = writes.begin(); run != writes.end();) {
    std::string bytes = run->second;
    uint32_t next = run->first + 1;
    auto after = std::next(run);
    while (after != writes.end() && after->first == next) {
      bytes += after->second;
      ++next;
      ++after;
    }
    // A failure here leaves the old header in the file, and the sectors it leads to have not been
    // touched.
    if (CodecError error = file_.WriteAt(SectorOffset(run->first), bytes); error.failed()) {
      return error;
    }
    last_commit_bytes_ += bytes.size();
    run = after;
  }
  // The new sectors must be on the disk before the header names them. Without this flush the
  // system could store the header first, and a crash between the two would leave it pointing at
  // old bytes.
  if (CodecError error = file_.Flush(); error.failed()) return error;
  if (CodecError error = file_.WriteAt(0, header); error.failed()) return error;
  last_commit_bytes_ += header.size();
  if (CodecError error = file_.Flush(); error.failed()) return error;

  // Reached only when all writes and both flushes have succeeded. An error return above leaves the
  // chain, the tables and changed_ as they were.
  header_ = std::move(header);
  directory_ = std::move(directory);
  directory_at_ = directory_at;
  file_sectors_ = std::max<size_t>(end, file_sectors_);
  fat_ = std::move(fat);
  fat_at_ = std::move(fat_at);
  difat_at_ = std::move(difat_at);
  chain_ = std::move(chain);
  // The committed sectors stay in memory as cached ones, so reading them again does not go to the
  // file.
  for (auto& [logical, bytes] : changed_) cached_[logical] = std::move(bytes);
  changed_.clear();
  committed_size_ = size_;
  return {};
}

}  // namespace pelmora::xls
