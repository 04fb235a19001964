// Changing the stream of a compound file that we wrote without rewriting the file: a commit
// writes only the stream's changed sectors and the tables that name them, copy-on-write, and
// then the 512-byte header that makes them the file's content.
//
// Crash safety: every sector a commit writes, other than the header, is one that the file's
// current state does not use (a free one, or one behind the file's end). Until the header
// is rewritten the file therefore reads as before; the header is written in one write after
// everything else is flushed, and flushed in its turn before Commit returns. The header
// write is the commit point; a torn 512-byte write of it is the one risk left, which disks
// rule out in practice (a sector write is atomic). Sectors that a commit stops using become
// free for the next commit only, once the header that stopped using them is on the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/xls/codec_errors.h"

namespace pelmora::xls {

// What an update needs of the open file. Each call's failure comes back as a CodecError
// (kReadFailed or kWriteFailed with the system's text).
class SectorFile {
 public:
  virtual ~SectorFile() = default;
  virtual int64_t Size() const = 0;
  virtual CodecError ReadAt(int64_t offset, size_t length, std::string* bytes) = 0;
  virtual CodecError WriteAt(int64_t offset, std::string_view bytes) = 0;
  virtual CodecError Flush() = 0;
};

class CompoundFileUpdate {
 public:
  // Reads the header, the FAT and the directory of `file`, which must outlive the update.
  // `*update` stays empty (and no error comes back) when the file is not laid out as the
  // ones we write: version 3, 512-byte sectors, one directory sector holding the root and
  // one stream of 4096 bytes or more, no mini stream. Such a file is rewritten whole
  // instead.
  static CodecError Load(SectorFile& file, std::unique_ptr<CompoundFileUpdate>* update);

  const std::u16string& stream_name() const { return name_; }
  size_t stream_size() const { return size_; }
  // Reads `length` stream bytes from `offset`, changes not yet committed included.
  CodecError Read(size_t offset, size_t length, std::string* bytes);
  // Changes stream bytes from `offset`; bytes past the stream's end make it longer (the
  // gap, if any, reading as zeros).
  CodecError Write(size_t offset, std::string_view bytes);
  // Makes the stream `size` bytes long (zeros where it grows); it never shrinks.
  void Grow(size_t size);

  // Puts the changes on the disk as described above; nothing to do when there are none.
  // After a failure the file still holds the last committed state and this object must
  // not be used again.
  CodecError Commit();

  // Bytes the last Commit wrote, header included.
  size_t last_commit_bytes() const { return last_commit_bytes_; }

 private:
  explicit CompoundFileUpdate(SectorFile& file) : file_(file) {}
  CodecError Sector(size_t logical, std::string** bytes);

  SectorFile& file_;
  std::string header_;
  std::string directory_;
  std::u16string name_;
  size_t size_ = 0;                 // the stream's size, changes included
  size_t committed_size_ = 0;       // its size in the file
  size_t file_sectors_ = 0;         // sectors behind the header in the file
  std::vector<uint32_t> fat_;       // the committed FAT, whole sectors of entries
  std::vector<uint32_t> fat_at_;    // where each FAT sector lies
  std::vector<uint32_t> difat_at_;  // where each DIFAT sector lies
  uint32_t directory_at_ = 0;
  std::vector<uint32_t> chain_;            // the stream's sectors in order
  std::map<size_t, std::string> cached_;   // stream sectors read, by logical number
  std::map<size_t, std::string> changed_;  // stream sectors changed, by logical number
  size_t last_commit_bytes_ = 0;
};

}  // namespace pelmora::xls
