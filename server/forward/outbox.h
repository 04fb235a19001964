// The outbox: every filed record, kept in order on disk until the forwarder has sent it to
// the central store. The receive loop appends (a file write, never the network); the
// forwarder reads from the first record not yet sent and marks what it sent.
//
// On disk, in the folder `outbox` of the server's folder:
//
//   outbox/NNNNNNNNNNNNNNNNNNNN   a segment: entries (outbox_entry.h) one after another; its
//                                 name is the sequence number of its first entry, 20 decimal
//                                 digits. Only the newest segment is appended to; a new one
//                                 starts once it holds OutboxOptions::segment_bytes.
//   outbox/sent                   the "sent up to" mark: the sequence number of the last
//                                 entry sent, in decimal, then CR LF (0: none yet). Replaced
//                                 whole (ReplaceFile), so it is always the old or the new one.
//
// Anything else in the folder (a mark's ".new" file left by a crash, the forwarder's list of
// days to resend) is not read as a segment. A reader of these files takes the segments in the
// order of their names and skips the entries at or below the mark.
//
// Damage (an entry cut short by a power cut, a byte changed on the disk: its checksum is
// wrong) is passed over: a reader goes on at the next whole entry behind it that bears a
// number that can follow (one more than the last whole entry's, or more by at most as many
// entries as the skipped bytes can hold). The numbers that no whole entry bears are lost: up
// to the next whole entry, or for damage at the end of a segment up to the number before the
// next segment's name. Nothing is truncated or rewritten; damaged bytes go when their
// segment is cut back.
//
// A segment that ends in damage is never written again: the next append starts a new
// segment. The number it gets follows every number the damaged segment may have held (its
// last whole entry, then one for a torn last entry, or as many as its damaged bytes can
// hold), so that a number is never given twice, however often the server restarts.
//
// An append hands its bytes to the system in one write and does not wait for the disk, as
// the day files do: a power cut may take the last entries (or tear the last one), and the
// mark, which is flushed, may then be ahead of them; numbers then go on after the mark. A
// torn entry keeps its number (it may have been acknowledged): it is lost, as above.
//
// Cut back: once the mark covers every entry of a segment and a newer segment exists, the
// old segment is removed, oldest first. A crash at any point leaves the mark (old or new)
// and the segments from some point on: every entry above the mark is still there once, and
// entries at or below it are never read again.
//
// Threads: every call takes one mutex, so the receive loop may append while the forwarder
// reads and marks. An append waits for it at most while a read goes through the bytes
// appended since the last read (or, once per older segment, that whole segment) or while
// the mark file is replaced; it never waits for the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "server/forward/outbox_entry.h"

namespace pelmora::forward {

struct OutboxOptions {
  // The most bytes all segments may hold together (OUTBOXMAX= megabytes); 0: no limit.
  uint64_t max_bytes = 0;
  // A segment at least this long takes no more entries. With a limit, a segment holds at
  // most a quarter of it, so that cutting back makes room long before the outbox is full.
  uint64_t segment_bytes = 1u << 20;
};

struct OutboxRecord {
  RecordKind kind = RecordKind::kSegmentLine;
  std::string_view text;
};

// Numbers from `first` to `last` that no whole entry bears: entries that damage took.
struct OutboxLoss {
  uint64_t first = 0;
  uint64_t last = 0;
  // The text of the nearest whole entry before them that the reader saw (it may be below
  // the mark); empty when it saw none.
  std::string before;

  bool operator==(const OutboxLoss&) const = default;
};

struct OutboxResult {
  enum class Status {
    kOk,
    kFull,    // the records would take the outbox beyond its limit; nothing was appended
    kFailed,  // a file could not be read or written; `text` says why
  };
  Status status = Status::kOk;
  // Append: the sequence number of the (first) record appended; on kFull the number it
  // would have had.
  uint64_t sequence = 0;
  // On kFull: the first record not forwarded yet (the mark + 1).
  uint64_t first_unsent = 0;
  std::string text;

  bool ok() const { return status == Status::kOk; }
};

class Outbox {
 public:
  // Keeps its files in `server_folder`/outbox, through `files`, which must outlive it.
  Outbox(platform::FileSystem& files, std::wstring server_folder, OutboxOptions options = {});
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Makes the folder or finds the segments and the mark in it: the next sequence number
  // follows the mark, and every number the newest segment holds or may have held. Fails on a mark
  // that cannot be read; the other calls then fail too.
  OutboxResult Open();

  // Appends one record, in one write.
  OutboxResult Append(RecordKind kind, std::string_view text);
  // Appends the records in order with consecutive sequence numbers, in one write; all or
  // none of them.
  OutboxResult AppendBatch(std::span<const OutboxRecord> records);

  // Puts into `*entries` the entries from `sequence` on (never one at or below the mark),
  // in order: at most `max_entries`, and no more text than `max_bytes` (but always one
  // entry when there is one). Damage is passed over: `*losses`, when given, gets the numbers
  // from `sequence` on that no whole entry bears, in order, each range before the entry
  // that follows it; a read that reaches the last number (`next_sequence() - 1`) gives the
  // lost numbers up to it too. So every number up to the last entry (or the last loss)
  // given is either an entry or lost.
  OutboxResult ReadFrom(uint64_t sequence, size_t max_entries, size_t max_bytes,
                        std::vector<OutboxEntry>* entries,
                        std::vector<OutboxLoss>* losses = nullptr);

  // Records that every entry up to `sequence` was sent, then cuts back the segments that
  // holds wholly. A mark at or below the current one changes nothing; one beyond the last
  // entry fails.
  OutboxResult MarkSent(uint64_t sequence);

  const OutboxOptions& options() const { return options_; }
  uint64_t sent_up_to() const;
  uint64_t next_sequence() const;
  // The bytes of all segments, as the limit counts them.
  uint64_t size_bytes() const;

 private:
  struct Segment {
    uint64_t first = 0;  // the sequence number in its name
    uint64_t bytes = 0;
  };
  // Where in a segment an entry starts.
  struct ReadPoint {
    uint64_t segment_first = 0;
    uint64_t sequence = 0;
    size_t offset = 0;
  };

  std::wstring SegmentPath(uint64_t first) const;
  OutboxResult OpenLocked();
  OutboxResult FindSegments();
  OutboxResult ScanNewestSegment();
  OutboxResult StartSegment();
  OutboxResult ReadSegment(size_t index, size_t offset, std::string* scratch,
                           std::string_view* bytes);
  void CutBack();
  uint64_t SegmentLimit() const;

  platform::FileSystem& files_;
  const std::wstring root_;
  const std::wstring folder_;
  const OutboxOptions options_;

  mutable std::mutex mutex_;
  bool open_ = false;
  uint64_t sent_ = 0;
  uint64_t next_ = 1;
  uint64_t total_bytes_ = 0;
  std::vector<Segment> segments_;  // oldest first
  // The newest segment, open for appending; null when the next append starts a segment.
  std::unique_ptr<platform::WritableFile> current_;
  // The bytes of the last older segment read, which no longer changes.
  uint64_t cached_first_ = 0;
  std::string cached_bytes_;
  // Where the last read stopped: the next read from there decodes nothing twice.
  ReadPoint resume_;
  // The text of the last whole entry read.
  std::string last_text_;
};

}  // namespace pelmora::forward
