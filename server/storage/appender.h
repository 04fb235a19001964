// Appending lines to the day files and the event log: at once, or, while a batch of
// datagrams is handled, collected per file and written when the batch ends, with one open,
// one write and one close per file. Each record's outcome is then known per part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/files.h"
#include "server/core/folders.h"

namespace pelmora {

// The kinds of file a write can fail on, for the operator's counters.
enum class FileKind : uint8_t { kDayTxt, kDayCsv, kDayOld, kWorkbook, kEventLog, kCount };
// The kind of the day file or event log at `path`, known by its name: a ".log" file is the
// event log, a ".csv" file the comma-separated day file, a file in an "old" folder the old
// layout's, any other the new layout's text file.
FileKind FileKindOf(const std::wstring& path);

// Failed opens and writes since start, per kind of file.
struct WriteFailures {
  uint64_t count[static_cast<size_t>(FileKind::kCount)] = {};
  void Add(FileKind kind) { ++count[static_cast<size_t>(kind)]; }
};

class Appender {
 public:
  // Called when a batch's write to `path` failed with `error`, once for each part that had
  // lines in it; it may append again (to the event log).
  using Failure = std::function<void(const std::wstring& path, const std::string& error)>;

  explicit Appender(platform::FileSystem& files) : files_(files) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // Appends `bytes` to the file at `path` in `folder` (below `root`), with `make_header()`
  // in front when the file is empty; `folder` is made when the file cannot be opened
  // (OpenForAppendIn); `make_header` may be nullptr for a file without a header (its length
  // is then never asked). Outside a batch the bytes are written now, and the result is the
  // open's or the write's. During a batch the file is opened now (the result is the open's)
  // and the bytes are written when the batch ends; what this batch has put into the file
  // counts for its header. `last`: a file written after the others (the event log, which
  // takes the lines of records that the others failed to take).
  template <class MakeHeader>
  platform::FileResult Append(const std::wstring& root, const std::wstring& folder,
                              const std::wstring& path, MakeHeader make_header, std::string bytes,
                              bool last);

  // A batch: every Append until EndBatch is written then. Parts are the units whose
  // outcome the receive loops ask for: a record line with the event-log lines about it. A
  // record is kept when every file it belongs to took its line, or the event log took a
  // line with its text for each file that did not (Covering); a record whose lines are in no
  // file but the event log (a log line, a record the day files never see) is kept when one
  // of them is written. The lines of a record that is not kept are taken out of the files
  // that did take them (each file is cut back to its length before the batch), so that its
  // resend never finds a line of it there: the other records of such a file lose their
  // line too and are not kept either.
  void BeginBatch();
  // Starts the next part of the batch and returns its number (0, 1, ...). With
  // `same_record`, the part belongs to the record of the part before it (the lines of one
  // call), and all of them are kept or none.
  size_t BeginPart(bool same_record = false);
  // The current part is kept by what it did outside this batch (a workbook written, a
  // record that the TYPE filter leaves out).
  void KeepPart();
  // How many lines the current part has in the batch so far.
  size_t PartLines() const { return part_ == kNoPart ? 0 : parts_[part_].lines; }
  // `failure` is called for the current part's lines whose file fails to take them. What
  // it refers to must live until EndBatch.
  void OnPartFailure(Failure failure);
  // While an object of this class lives, the lines appended are the event-log lines that
  // hold a record's text for a file that failed to take its line.
  class Covering {
   public:
    explicit Covering(Appender& appender) : appender_(appender), saved_(appender.covering_) {
      appender_.covering_ = true;
    }
    ~Covering() { appender_.covering_ = saved_; }
    Covering(const Covering&) = delete;
    Covering& operator=(const Covering&) = delete;

   private:
    Appender& appender_;
    const bool saved_;
  };
  // Writes what the batch holds so far, as EndBatch does, and goes on with the batch: lines
  // that must be on disk before something written outside the batch (a workbook's row).
  void WriteSoFar() {
    if (in_batch_ && !writing_) WriteAll();
  }
  // Writes and closes every file of the batch; the files of records first, the `last`
  // files after them. Then takes the lines of the records that are not kept out again.
  void EndBatch();
  // After EndBatch: whether part `part` is on disk (see BeginBatch).
  bool PartKept(size_t part) const;

  bool in_batch() const { return in_batch_; }
  // Every open or write that failed since the appender was made, by kind of file.
  const WriteFailures& failures() const { return write_failures_; }
  // Counts a failed write made elsewhere (a workbook).
  void NoteFailure(FileKind kind) { write_failures_.Add(kind); }
  // How many files were cut back since the appender was made, and how many of those cuts
  // failed (a record's line then stays behind in a file).
  uint64_t cut_backs() const { return cut_backs_; }
  uint64_t failed_cut_backs() const { return failed_cut_backs_; }

  // How many files a batch keeps open at most; a batch that needs more writes what it has
  // so far and goes on.
  static constexpr size_t kMostOpenFiles = 64;

 private:
  // What a line is to the part it belongs to.
  enum class Role : uint8_t {
    kRecord,  // the record's line in a file it belongs to
    kCover,   // an event-log line with the record's text, for a file that failed
    kNote,    // any other line (the event log's lines about the record)
  };
  struct Piece {
    size_t part;
    Role role;
  };
  struct OpenFile {
    std::wstring root;
    std::wstring path;
    std::unique_ptr<platform::WritableFile> file;
    // The file's length when it was opened, asked only when a header may be due.
    int64_t on_disk = kUnknownLength;
    // The file's length before the batch's write (kUnknownLength when it could not be told),
    // whether the write went through, and whether it was taken back since.
    int64_t before = kUnknownLength;
    bool written = false;
    bool cut_back = false;
    std::string bytes;
    // The part and role of each line in `bytes`, in order.
    std::vector<Piece> pieces;
    bool last = false;
  };
  static constexpr size_t kNoPart = static_cast<size_t>(-1);
  static constexpr int64_t kUnknownLength = -2;

  // Whether the file is empty, with what this batch holds for it.
  static bool Empty(OpenFile& file);

  // The batch's open file for `path`, opened now when it is not yet; null when it cannot be
  // opened (the reason in `*result`).
  OpenFile* Open(const std::wstring& root, const std::wstring& folder, const std::wstring& path,
                 bool last, platform::FileResult* result);
  void Add(OpenFile* file, std::string bytes);
  // Writes and closes the open files: first the others, then the `last` ones.
  void WriteAll();
  void WriteOne(OpenFile& file);
  // The record (first part) that part `part` belongs to.
  size_t RecordOf(size_t part) const { return parts_[part].record; }
  // Works out which records are kept, and cuts back the files that hold a line of one
  // that is not.
  void SettleRecords();
  bool Settled(size_t record) const;
  void CutBack(OpenFile& file);

  platform::FileSystem& files_;
  bool in_batch_ = false;
  bool writing_ = false;
  bool covering_ = false;
  // The batch's files are the first used_count_ (written ones stay until the batch ends);
  // open_count_ of them are open. The rest wait to be used again.
  std::vector<std::unique_ptr<OpenFile>> open_;
  size_t used_count_ = 0;
  size_t open_count_ = 0;
  size_t part_ = kNoPart;
  struct Part {
    bool kept = false;  // KeepPart
    size_t lines = 0;
    size_t failure = kNoPart;  // the failure handler's index in failures_
    size_t record = 0;         // the first part of its record
    // Lines of the record in files it belongs to, those that did not get there, event-log
    // lines written for them, and whether any line of the part was written.
    uint32_t record_lines = 0;
    uint32_t missing = 0;
    uint32_t covered = 0;
    bool any_written = false;
    // Of a record's first part: the outcome of the whole record.
    bool record_kept = false;
  };
  std::vector<Part> parts_;
  std::vector<Failure> failures_;
  WriteFailures write_failures_;
  uint64_t cut_backs_ = 0;
  uint64_t failed_cut_backs_ = 0;
};

template <class MakeHeader>
platform::FileResult Appender::Append(const std::wstring& root, const std::wstring& folder,
                                      const std::wstring& path, MakeHeader make_header,
                                      std::string bytes, bool last) {
  platform::FileResult result;
  if (in_batch_) {
    OpenFile* file = Open(root, folder, path, last, &result);
    if (file == nullptr) {
      write_failures_.Add(FileKindOf(path));
      if (part_ != kNoPart && !last) {
        ++parts_[part_].record_lines;
        ++parts_[part_].missing;
      }
      return result;
    }
    if constexpr (!std::is_null_pointer_v<MakeHeader>) {
      if (Empty(*file)) bytes.insert(0, make_header());
    }
    Add(file, std::move(bytes));
    return result;
  }
  std::unique_ptr<platform::WritableFile> file;
  result = OpenForAppendIn(files_, root, folder, path, &file);
  if (result.ok()) {
    if constexpr (!std::is_null_pointer_v<MakeHeader>) {
      if (file->Size() == 0) bytes.insert(0, make_header());
    }
    result = file->Write(bytes);
  }
  if (!result.ok()) write_failures_.Add(FileKindOf(path));
  return result;
}

}  // namespace pelmora
