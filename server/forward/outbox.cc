// The outbox's segments and mark (the layout is described in outbox.h).
#include "server/forward/outbox.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace pelmora::forward {
namespace {

using Status = OutboxResult::Status;

constexpr wchar_t kFolderName[] = L"outbox";
constexpr wchar_t kMarkName[] = L"sent";
constexpr size_t kSegmentNameDigits = 20;

OutboxResult Failed(std::string text) { return {Status::kFailed, 0, 0, std::move(text)}; }

OutboxResult Failed(const std::string& what, const platform::FileResult& result) {
  return Failed(what + ": " + result.text);
}

// The sequence number a segment's name gives; 0 for a name that is not a segment's.
uint64_t SegmentFirst(const std::wstring& name) {
  if (name.size() != kSegmentNameDigits) return 0;
  std::string digits;
  for (wchar_t c : name) {
    if (c < L'0' || c > L'9') return 0;
    digits.push_back(static_cast<char>(c));
  }
  uint64_t first = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), first);
  return error == std::errc() && end == digits.data() + digits.size() ? first : 0;
}

// The mark file's content: decimal digits, then CR LF.
bool ParseMark(std::string_view bytes, uint64_t* sent) {
  if (bytes.size() < 3 || !bytes.ends_with("\r\n")) return false;
  const char* last = bytes.data() + bytes.size() - 2;
  const auto [end, error] = std::from_chars(bytes.data(), last, *sent);
  return error == std::errc() && end == last;
}

// The next whole entry of `bytes` from `offset` on, which should bear the number `expected`.
// Damage there (an entry cut short, a wrong checksum, a number out of sequence) is passed
// over: the walk takes up again at the first whole entry behind it whose number can follow,
// from `expected` on and below `limit`, with no more numbers skipped than the skipped bytes
// can hold (an entry takes at least kEntryOverheadBytes). On true `*at` is where the entry
// starts and `*used` its length; false when no whole entry follows.
bool NextWholeEntry(std::string_view bytes, size_t offset, uint64_t expected, uint64_t limit,
                    OutboxEntry* entry, size_t* at, size_t* used) {
  if (offset >= bytes.size()) return false;
  if (DecodeEntry(bytes.substr(offset), entry, used) == DecodeStatus::kEntry &&
      entry->sequence == expected && expected < limit) {
    *at = offset;
    return true;
  }
  for (size_t p = offset + 1; p + kEntryOverheadBytes <= bytes.size(); ++p) {
    uint64_t length = 0, sequence = 0;
    PeekEntryHeader(bytes.substr(p), &length, &sequence);
    // The cheap tests first: most places fail them, and only the others are checksummed.
    if (length > bytes.size() - p - kEntryOverheadBytes || sequence < expected ||
        sequence >= limit || sequence - expected > (p - offset) / kEntryOverheadBytes) {
      continue;
    }
    if (DecodeEntry(bytes.substr(p), entry, used) == DecodeStatus::kEntry) {
      *at = p;
      return true;
    }
  }
  return false;
}

// How many numbers the damaged bytes at the end of the newest segment may have held, the
// first of them `expected`: one when they start with that entry's header and end within it
// (an entry cut short, or one with a wrong checksum), else as many as the bytes can hold.
uint64_t DamagedTailEntries(std::string_view tail, uint64_t expected) {
  uint64_t length = 0, sequence = 0;
  if (PeekEntryHeader(tail, &length, &sequence) && sequence == expected &&
      length <= kMostTextBytes && kEntryOverheadBytes + length >= tail.size()) {
    return 1;
  }
  return (tail.size() + kEntryOverheadBytes - 1) / kEntryOverheadBytes;
}

}  // namespace

Outbox::Outbox(platform::FileSystem& files, std::wstring server_folder, OutboxOptions options)
    : files_(files),
      root_(std::move(server_folder)),
      folder_(platform::JoinPath(root_, kFolderName)),
      options_(options) {}

Outbox::~Outbox() {
  if (current_ != nullptr) current_->Close();
}

std::wstring Outbox::SegmentPath(uint64_t first) const {
  std::wstring name = std::to_wstring(first);
  name.insert(0, kSegmentNameDigits - name.size(), L'0');
  return platform::JoinPath(folder_, name);
}

uint64_t Outbox::SegmentLimit() const {
  if (options_.max_bytes == 0) return options_.segment_bytes;
  return std::min(options_.segment_bytes, std::max<uint64_t>(options_.max_bytes / 4, 1));
}

OutboxResult Outbox::Open() {
  std::lock_guard lock(mutex_);
  open_ = false;
  if (current_ != nullptr) current_->Close();
  current_.reset();
  segments_.clear();
  cached_bytes_.clear();
  cached_first_ = 0;
  resume_ = {};
  last_text_.clear();
  OutboxResult result = OpenLocked();
  open_ = result.ok();
  return result;
}

OutboxResult Outbox::OpenLocked() {
  const platform::FileResult made = platform::MakeFolderPath(files_, folder_, root_);
  if (!made.ok()) return Failed("the outbox folder cannot be made", made);

  std::string mark;
  const platform::FileResult read =
      files_.ReadWholeFile(platform::JoinPath(folder_, kMarkName), root_, &mark);
  sent_ = 0;
  if (read.ok()) {
    // A wrong mark would resend or skip records: better to stop and say so.
    if (!ParseMark(mark, &sent_)) return Failed("the outbox's sent mark is damaged");
  } else if (read.status != platform::FileStatus::kNotFound) {
    return Failed("the outbox's sent mark cannot be read", read);
  }

  if (OutboxResult found = FindSegments(); !found.ok()) return found;
  if (OutboxResult scanned = ScanNewestSegment(); !scanned.ok()) return scanned;
  // Records that were sent but whose entries a power cut took from the disk (they were not
  // yet flushed) keep their numbers: the next record follows them, in a segment of its own.
  if (next_ <= sent_) {
    next_ = sent_ + 1;
    if (current_ != nullptr) current_->Close();
    current_.reset();
  }
  CutBack();
  return {};
}

OutboxResult Outbox::FindSegments() {
  std::vector<platform::FolderEntry> names;
  const platform::FileResult listed = files_.ListFolder(folder_, &names);
  if (!listed.ok()) return Failed("the outbox folder cannot be listed", listed);
  total_bytes_ = 0;
  for (const platform::FolderEntry& name : names) {
    const uint64_t first = SegmentFirst(name.name);
    if (name.is_folder || first == 0) continue;
    std::string none;
    int64_t size = 0;
    const platform::FileResult sized =
        files_.ReadFileTail(SegmentPath(first), root_, 0, &none, &size);
    if (!sized.ok()) return Failed("an outbox segment cannot be read", sized);
    segments_.push_back({first, static_cast<uint64_t>(size)});
    total_bytes_ += static_cast<uint64_t>(size);
  }
  std::sort(segments_.begin(), segments_.end(),
            [](const Segment& a, const Segment& b) { return a.first < b.first; });
  return {};
}

// The newest segment decides the next sequence number: the one after its last whole entry,
// or after what its damaged bytes at the end may have held, so that no number an entry had
// goes to another record. A segment that ends in damage takes no more entries.
OutboxResult Outbox::ScanNewestSegment() {
  next_ = sent_ + 1;
  if (segments_.empty()) return {};
  Segment& newest = segments_.back();
  std::string bytes;
  const platform::FileResult read = files_.ReadWholeFile(SegmentPath(newest.first), root_, &bytes);
  if (!read.ok()) return Failed("an outbox segment cannot be read", read);
  total_bytes_ -= newest.bytes;
  newest.bytes = bytes.size();
  total_bytes_ += newest.bytes;

  uint64_t expected = newest.first;
  size_t offset = 0;
  OutboxEntry entry;
  size_t at = 0, used = 0;
  while (NextWholeEntry(bytes, offset, expected, UINT64_MAX, &entry, &at, &used)) {
    expected = entry.sequence + 1;
    offset = at + used;
  }
  if (offset < bytes.size()) {
    next_ = expected + DamagedTailEntries(std::string_view(bytes).substr(offset), expected);
    return {};
  }
  next_ = expected;
  const platform::FileResult opened =
      files_.OpenForAppend(SegmentPath(newest.first), root_, &current_);
  if (!opened.ok()) return Failed("an outbox segment cannot be opened", opened);
  return {};
}

OutboxResult Outbox::StartSegment() {
  if (current_ != nullptr) current_->Close();
  current_.reset();
  // A newest segment without a whole entry (a write into it failed half-way) bears the
  // name the new one takes: it goes first.
  if (!segments_.empty() && segments_.back().first == next_) {
    const platform::FileResult removed = files_.Remove(SegmentPath(next_), root_);
    if (!removed.ok()) return Failed("a torn outbox segment cannot be removed", removed);
    total_bytes_ -= segments_.back().bytes;
    segments_.pop_back();
  }
  std::unique_ptr<platform::WritableFile> file;
  const platform::FileResult opened = files_.OpenForAppend(SegmentPath(next_), root_, &file);
  if (!opened.ok()) return Failed("an outbox segment cannot be made", opened);
  if (file->Size() != 0) {
    file->Close();
    return Failed("a file stands where the next outbox segment goes");
  }
  current_ = std::move(file);
  segments_.push_back({next_, 0});
  return {};
}

OutboxResult Outbox::Append(RecordKind kind, std::string_view text) {
  const OutboxRecord record{kind, text};
  return AppendBatch(std::span(&record, 1));
}

OutboxResult Outbox::AppendBatch(std::span<const OutboxRecord> records) {
  std::lock_guard lock(mutex_);
  if (!open_) return Failed("the outbox is not open");
  std::string bytes;
  uint64_t sequence = next_;
  for (const OutboxRecord& record : records) {
    if (record.text.size() > kMostTextBytes) return Failed("a record is too long for the outbox");
    EncodeEntry(sequence++, record.kind, record.text, &bytes);
  }
  if (records.empty()) return {Status::kOk, next_, 0, {}};
  if (options_.max_bytes != 0 && total_bytes_ + bytes.size() > options_.max_bytes) {
    return {Status::kFull, next_, sent_ + 1, "the outbox is full"};
  }
  if (current_ == nullptr || segments_.back().bytes >= SegmentLimit()) {
    if (OutboxResult started = StartSegment(); !started.ok()) return started;
  }
  Segment& segment = segments_.back();
  const platform::FileResult written = current_->Write(bytes);
  if (!written.ok()) {
    // A failed write leaves the file as it was; should it not have, a new segment follows.
    const int64_t size = current_->Size();
    if (size != static_cast<int64_t>(segment.bytes)) {
      current_->Close();
      current_.reset();
      if (size > static_cast<int64_t>(segment.bytes)) {
        total_bytes_ += static_cast<uint64_t>(size) - segment.bytes;
        segment.bytes = static_cast<uint64_t>(size);
      }
    }
    return Failed("the outbox cannot be written", written);
  }
  segment.bytes += bytes.size();
  total_bytes_ += bytes.size();
  const uint64_t first = next_;
  next_ = sequence;
  return {Status::kOk, first, 0, {}};
}

// The bytes of segment `index` from `offset` on (in `*scratch` or the cache). The newest
// segment grows: only what lies beyond `offset` is read, each time. An older one is read
// whole once and kept while it is being read.
OutboxResult Outbox::ReadSegment(size_t index, size_t offset, std::string* scratch,
                                 std::string_view* bytes) {
  const Segment& segment = segments_[index];
  const std::wstring path = SegmentPath(segment.first);
  if (index + 1 == segments_.size()) {
    int64_t start = 0;
    platform::FileResult read =
        files_.ReadFileTail(path, root_, segment.bytes - offset, scratch, &start);
    // A file longer than what was written to it (a write that failed half-way): read whole.
    if (read.ok() && start != static_cast<int64_t>(offset)) {
      read = files_.ReadWholeFile(path, root_, scratch);
      scratch->erase(0, std::min(offset, scratch->size()));
    }
    if (!read.ok()) return Failed("an outbox segment cannot be read", read);
    *bytes = *scratch;
    return {};
  }
  if (cached_first_ != segment.first) {
    cached_first_ = 0;
    const platform::FileResult read = files_.ReadWholeFile(path, root_, &cached_bytes_);
    if (!read.ok()) return Failed("an outbox segment cannot be read", read);
    cached_first_ = segment.first;
  }
  *bytes = std::string_view(cached_bytes_).substr(std::min(offset, cached_bytes_.size()));
  return {};
}

OutboxResult Outbox::ReadFrom(uint64_t sequence, size_t max_entries, size_t max_bytes,
                              std::vector<OutboxEntry>* entries, std::vector<OutboxLoss>* losses) {
  entries->clear();
  if (losses != nullptr) losses->clear();
  std::lock_guard lock(mutex_);
  if (!open_) return Failed("the outbox is not open");
  const uint64_t start = std::max(sequence, sent_ + 1);
  if (start >= next_ || max_entries == 0) return {};
  // Numbers from `start` on that no whole entry bears, one range per stretch.
  auto lose = [&](uint64_t first, uint64_t last) {
    first = std::max(first, start);
    if (losses == nullptr || first > last) return;
    if (!losses->empty() && losses->back().last + 1 == first) {
      losses->back().last = last;
    } else {
      losses->push_back({first, last, last_text_});
    }
  };
  if (segments_.empty()) {
    lose(start, next_ - 1);
    return {};
  }
  size_t index = 0;
  while (index + 1 < segments_.size() && segments_[index + 1].first <= start) ++index;
  if (segments_[index].first > start) lose(start, segments_[index].first - 1);

  size_t text_bytes = 0;
  std::string scratch;
  for (; index < segments_.size(); ++index) {
    const Segment& segment = segments_[index];
    const bool newest = index + 1 == segments_.size();
    // Its entries' numbers end where the next segment's begin.
    const uint64_t end = newest ? next_ : std::min(next_, segments_[index + 1].first);
    // The forwarder reads on from where it stopped: decoding starts there.
    ReadPoint point{segment.first, segment.first, 0};
    if (resume_.segment_first == segment.first && resume_.sequence <= start) point = resume_;
    std::string_view bytes;
    if (OutboxResult read = ReadSegment(index, point.offset, &scratch, &bytes); !read.ok()) {
      return read;
    }
    const size_t base = point.offset;
    size_t at = 0, used = 0;
    OutboxEntry entry;
    for (size_t from = 0; point.sequence < end &&
                          NextWholeEntry(bytes, from, point.sequence, end, &entry, &at, &used);
         from = at + used) {
      const uint64_t number = entry.sequence;
      if (number >= start) {
        if (!entries->empty() && text_bytes + entry.text.size() > max_bytes) return {};
        if (number > point.sequence) lose(point.sequence, number - 1);
        text_bytes += entry.text.size();
        last_text_ = entry.text;
        entries->push_back(std::move(entry));
      } else {
        last_text_ = std::move(entry.text);
      }
      point.sequence = number + 1;
      point.offset = base + at + used;
      resume_ = point;
      if (entries->size() == max_entries) return {};
    }
    // What the segment's bytes did not give up to its end (a damaged or cut-back stretch).
    if (point.sequence < end) lose(point.sequence, end - 1);
  }
  return {};
}

OutboxResult Outbox::MarkSent(uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (!open_) return Failed("the outbox is not open");
  if (sequence <= sent_) return {};
  if (sequence >= next_) return Failed("the sent mark cannot pass the last record");
  const std::string text = std::to_string(sequence) + "\r\n";
  const platform::FileResult replaced =
      platform::ReplaceFile(files_, platform::JoinPath(folder_, kMarkName), text, root_);
  if (!replaced.ok()) return Failed("the outbox's sent mark cannot be written", replaced);
  sent_ = sequence;
  CutBack();
  return {};
}

// Removes, oldest first, the segments whose entries the mark covers; the newest stays. A
// segment that cannot be removed now is tried again after the next mark.
void Outbox::CutBack() {
  while (segments_.size() > 1 && segments_[1].first <= sent_ + 1) {
    if (!files_.Remove(SegmentPath(segments_.front().first), root_).ok()) return;
    if (cached_first_ == segments_.front().first) {
      cached_first_ = 0;
      cached_bytes_.clear();
    }
    if (resume_.segment_first == segments_.front().first) resume_ = {};
    total_bytes_ -= segments_.front().bytes;
    segments_.erase(segments_.begin());
  }
}

uint64_t Outbox::sent_up_to() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

uint64_t Outbox::next_sequence() const {
  std::lock_guard lock(mutex_);
  return next_;
}

uint64_t Outbox::size_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

}  // namespace pelmora::forward
