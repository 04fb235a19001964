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
}

size_t Appender::BeginPart() {
  part_ = parts_.size();
  parts_.emplace_back();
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
  in_batch_ = false;
  part_ = kNoPart;
}

bool Appender::PartKept(size_t part) const { return part < parts_.size() && parts_[part].kept; }

Appender::OpenFile* Appender::Open(const std::wstring& root, const std::wstring& folder,
                                   const std::wstring& path, bool last,
                                   platform::FileResult* result) {
  // A batch holds a few files (a gateway's day files and the log): a search of them all is
  // cheaper than any index.
  for (size_t i = open_count_; i-- > 0;) {
    OpenFile& open = *open_[i];
    if (open.file != nullptr && open.path == path) return &open;
  }
  if (!writing_ && open_count_ >= kMostOpenFiles) WriteAll();
  // The entries of earlier batches are used again, with their buffers.
  if (open_count_ == open_.size()) open_.push_back(std::make_unique<OpenFile>());
  OpenFile& open = *open_[open_count_];
  *result = OpenForAppendIn(files_, root, folder, path, &open.file);
  if (!result->ok()) return nullptr;
  ++open_count_;
  open.path = path;
  open.last = last;
  open.on_disk = kUnknownLength;
  open.bytes.clear();
  open.pieces.clear();
  return &open;
}

bool Appender::Empty(OpenFile& file) {
  if (!file.bytes.empty()) return false;
  if (file.on_disk == kUnknownLength) {
    // A length that cannot be told counts as a file with content: no second header.
    const int64_t length = file.file->Size();
    file.on_disk = length < 0 ? 1 : length;
  }
  return file.on_disk == 0;
}

void Appender::Add(OpenFile* file, std::string bytes) {
  file->pieces.push_back(part_);
  if (part_ != kNoPart) ++parts_[part_].lines;
  if (file->bytes.empty()) {
    file->bytes = std::move(bytes);
  } else {
    file->bytes.append(bytes);
  }
}

void Appender::WriteOne(OpenFile& file) {
  platform::FileResult result = file.file->Write(file.bytes);
  file.file->Close();
  file.file.reset();
  if (!result.ok()) write_failures_.Add(FileKindOf(file.path));
  for (const size_t part : file.pieces) {
    if (part == kNoPart) continue;
    if (result.ok()) {
      parts_[part].kept = true;
      continue;
    }
    // The write cut the file back: none of the batch's lines is in it. Each record says so
    // where it can (the event log, which is written after this file; when the event log
    // itself failed there is nowhere to say it).
    const size_t handler = parts_[part].failure;
    if (handler == kNoPart || file.last) continue;
    const size_t saved = part_;
    part_ = part;
    failures_[handler](file.path, result.text);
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
      for (size_t i = 0; i < open_count_; ++i) {
        if (open_[i]->file != nullptr && open_[i]->last == last) WriteOne(*open_[i]);
      }
    }
    for (size_t i = 0; i < open_count_; ++i) pending = pending || open_[i]->file != nullptr;
  }
  open_count_ = 0;
  writing_ = false;
}

}  // namespace pelmora
