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
  // outcome the receive loops ask for: a record line with the event-log lines about it.
  void BeginBatch();
  // Starts the next part of the batch and returns its number (0, 1, ...).
  size_t BeginPart();
  // The current part is kept by what it did outside this batch (a workbook written, a
  // record that the TYPE filter leaves out).
  void KeepPart();
  // How many lines the current part has in the batch so far.
  size_t PartLines() const { return part_ == kNoPart ? 0 : parts_[part_].lines; }
  // `failure` is called for the current part's lines whose file fails to take them. What
  // it refers to must live until EndBatch.
  void OnPartFailure(Failure failure);
  // Writes and closes every file of the batch; the files of records first, the `last`
  // files after them.
  void EndBatch();
  // After EndBatch: whether part `part` is on disk (KeepPart, or a line of it written).
  bool PartKept(size_t part) const;

  bool in_batch() const { return in_batch_; }
  // Every open or write that failed since the appender was made, by kind of file.
  const WriteFailures& failures() const { return write_failures_; }
  // Counts a failed write made elsewhere (a workbook).
  void NoteFailure(FileKind kind) { write_failures_.Add(kind); }

  // How many files a batch keeps open at most; a batch that needs more writes what it has
  // so far and goes on.
  static constexpr size_t kMostOpenFiles = 64;

 private:
  struct OpenFile {
    std::wstring path;
    std::unique_ptr<platform::WritableFile> file;
    // The file's length when it was opened, asked only when a header may be due.
    int64_t on_disk = kUnknownLength;
    std::string bytes;
    // The part of each line in `bytes`, in order.
    std::vector<size_t> pieces;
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

  platform::FileSystem& files_;
  bool in_batch_ = false;
  bool writing_ = false;
  // The batch's files are the first open_count_; the rest wait to be used again.
  std::vector<std::unique_ptr<OpenFile>> open_;
  size_t open_count_ = 0;
  size_t part_ = kNoPart;
  // Per part: kept, and the failure handler's index in failures_.
  struct Part {
    bool kept = false;
    size_t lines = 0;
    size_t failure = kNoPart;  // the failure handler's index in failures_
  };
  std::vector<Part> parts_;
  std::vector<Failure> failures_;
  WriteFailures write_failures_;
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
