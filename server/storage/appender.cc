// Appending at once or per batch.
#include "server/storage/appender.h"

namespace pelmora {

FileKind FileKindOf(const std::wstring& path) {
  const std::wstring_view name(path);
  if (name.ends_with(L".log")) return FileKind::kEventLog;
  if (name.ends_with(L".csv")) return FileKind::kDayCsv;
  const size_t slash = name.find_last_of(L"/\\");
  if (slash != std::wstring_view::npos && slash >= 3 && name.substr(slash - 3, 3) == L"old" &&
      (slash == 3 || name[slash - 4] == L'/' || name[slash - 4] == L'\\')) {
    return FileKind::kDayOld;
  }
  return FileKind::kDayTxt;
}

void Appender::BeginBatch() {
  in_batch_ = true;
  part_ = kNoPart;
  parts_.clear();
  failures_.clear();
  used_count_ = 0;
  open_count_ = 0;
}

size_t Appender::BeginPart(bool same_record) {
  const size_t record = same_record && part_ != kNoPart ? parts_[part_].record : parts_.size();
  part_ = parts_.size();
  parts_.emplace_back();
  parts_.back().record = record;
  return part_;
}

void Appender::KeepPart() {
  if (part_ != kNoPart) parts_[part_].kept = true;
}

void Appender::OnPartFailure(Failure failure) {
  if (part_ == kNoPart) return;
  parts_[part_].failure = failures_.size();
  failures_.push_back(std::move(failure));
}

void Appender::EndBatch() {
  WriteAll();
  SettleRecords();
  used_count_ = 0;
  in_batch_ = false;
  part_ = kNoPart;
}

bool Appender::PartKept(size_t part) const {
  return part < parts_.size() && parts_[RecordOf(part)].record_kept;
}

Appender::OpenFile* Appender::Open(const std::wstring& root, const std::wstring& folder,
                                   const std::wstring& path, bool last,
                                   platform::FileResult* result) {
  // A batch holds a few files (a gateway's day files and the log): a search of them all is
  // cheaper than any index. A file written already (a batch of more than kMostOpenFiles
  // files) is opened anew.
  for (size_t i = used_count_; i-- > 0;) {
    OpenFile& open = *open_[i];
    if (open.file != nullptr && open.path == path) return &open;
  }
  if (!writing_ && open_count_ >= kMostOpenFiles) WriteAll();
  // The entries of earlier batches are used again, with their buffers.
  if (used_count_ == open_.size()) open_.push_back(std::make_unique<OpenFile>());
  OpenFile& open = *open_[used_count_];
  *result = OpenForAppendIn(files_, root, folder, path, &open.file);
  if (!result->ok()) return nullptr;
  ++used_count_;
  ++open_count_;
  open.root = root;
  open.path = path;
  open.last = last;
  open.on_disk = kUnknownLength;
  open.before = kUnknownLength;
  open.written = false;
  open.cut_back = false;
  open.bytes.clear();
  open.pieces.clear();
  return &open;
}

bool Appender::Empty(OpenFile& file) {
  if (!file.bytes.empty()) return false;
  if (file.on_disk == kUnknownLength) {
    // A length that cannot be told (-1) counts as a file with content: no second header.
    file.on_disk = file.file->Size();
  }
  return file.on_disk == 0;
}

void Appender::Add(OpenFile* file, std::string bytes) {
  const Role role = !file->last ? Role::kRecord : covering_ ? Role::kCover : Role::kNote;
  file->pieces.push_back({part_, role});
  if (part_ != kNoPart) {
    Part& part = parts_[part_];
    ++part.lines;
    if (role == Role::kRecord) ++part.record_lines;
  }
  if (file->bytes.empty()) {
    file->bytes = std::move(bytes);
  } else {
    file->bytes.append(bytes);
  }
}

void Appender::WriteOne(OpenFile& file) {
  // The length before the write, for taking the batch's lines back out: a record's file
  // whose length cannot be told cannot be cut back.
  if (!file.last) {
    file.before = file.on_disk != kUnknownLength ? file.on_disk : file.file->Size();
    if (file.before < 0) file.before = kUnknownLength;
  }
  platform::FileResult result = file.file->Write(file.bytes);
  file.file->Close();
  file.file.reset();
  --open_count_;
  file.written = result.ok();
  if (!result.ok()) write_failures_.Add(FileKindOf(file.path));
  for (const Piece& piece : file.pieces) {
    if (piece.part == kNoPart) continue;
    Part& part = parts_[piece.part];
    if (result.ok()) {
      part.any_written = true;
      if (piece.role == Role::kCover) ++part.covered;
      continue;
    }
    if (file.last) continue;
    ++part.missing;
    // The write cut the file back: none of the batch's lines is in it. Each record says so
    // in the event log, which is written after this file (when the event log itself fails,
    // there is nowhere to say it, and the record is not kept).
    if (part.failure == kNoPart) continue;
    const size_t saved = part_;
    part_ = piece.part;
    {
      Covering covering(*this);
      failures_[part.failure](file.path, result.text);
    }
    part_ = saved;
  }
}

void Appender::WriteAll() {
  writing_ = true;
  // The records' files first: their failures add lines to the event log, written after.
  // Lines added while writing go to files still open, or open a file anew: another round.
  bool pending = true;
  while (pending) {
    pending = false;
    for (bool last : {false, true}) {
      for (size_t i = 0; i < used_count_; ++i) {
        if (open_[i]->file != nullptr && open_[i]->last == last) WriteOne(*open_[i]);
      }
    }
    for (size_t i = 0; i < used_count_; ++i) pending = pending || open_[i]->file != nullptr;
  }
  writing_ = false;
}

bool Appender::Settled(size_t record) const {
  // Each part is kept by what it did outside the batch, or every line of it that did not
  // reach its file has its event-log line; a part with no line in a file of its own (a log
  // line, a record that only the event log holds) by any line of it written.
  for (size_t p = record; p < parts_.size() && parts_[p].record == record; ++p) {
    const Part& part = parts_[p];
    if (part.kept) continue;
    if (part.missing > part.covered) return false;
    if (part.record_lines == 0 && !part.any_written) return false;
  }
  return true;
}

void Appender::SettleRecords() {
  bool any_lost = false;
  for (size_t p = 0; p < parts_.size(); ++p) {
    if (parts_[p].record != p) continue;
    parts_[p].record_kept = Settled(p);
    any_lost = any_lost || !parts_[p].record_kept;
  }
  if (!any_lost) return;
  // A file that holds a line of a record that is not kept is cut back to its length before
  // the batch; its other records lose their line there and are not kept either, so the
  // files are looked at again until nothing changes.
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t i = 0; i < used_count_; ++i) {
      OpenFile& file = *open_[i];
      if (file.last || !file.written || file.cut_back) continue;
      bool holds_lost = false;
      for (const Piece& piece : file.pieces) {
        if (piece.part != kNoPart && !parts_[RecordOf(piece.part)].record_kept) {
          holds_lost = true;
          break;
        }
      }
      if (!holds_lost) continue;
      CutBack(file);
      changed = true;
    }
    for (size_t i = 0; i < used_count_; ++i) {
      const OpenFile& file = *open_[i];
      if (!file.cut_back) continue;
      for (const Piece& piece : file.pieces) {
        if (piece.part != kNoPart) parts_[RecordOf(piece.part)].record_kept = false;
      }
    }
  }
}

void Appender::CutBack(OpenFile& file) {
  ++cut_backs_;
  // The same file written twice in this batch (more than kMostOpenFiles files): cutting it
  // back to the first write's length takes the second write's lines out too.
  std::unique_ptr<platform::WritableFile> handle;
  bool cut = false;
  if (file.before >= 0 && files_.OpenForAppend(file.path, file.root, &handle).ok()) {
    cut = handle->CutBack(file.before).ok();
    handle->Close();
  }
  if (!cut) ++failed_cut_backs_;
  for (size_t i = 0; i < used_count_; ++i) {
    OpenFile& other = *open_[i];
    if (&other == &file || other.path != file.path || !other.written || other.cut_back) continue;
    if (other.before >= file.before) other.cut_back = true;
  }
  file.cut_back = true;
}

}  // namespace pelmora
