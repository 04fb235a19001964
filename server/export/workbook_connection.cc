// Opening, editing and committing a workbook file.
#include "server/export/workbook_connection.h"

#include "platform/text.h"
#include "server/xls/compound_file.h"

namespace pelmora::xls {
namespace {

// Opens, edits and commits a workbook file in one of two ways. Open first tries to work in place,
// with an AppendableWorkbook over a container update over a WorkbookFile; where that does not
// apply, the whole file is parsed into workbook_. CreateSheet and InsertRow edit whichever is in
// use, and an edit that cannot be made in place goes through SwitchToWhole, which rereads the file
// and replays the changes noted so far. Commit then either commits in place or replaces the file.
char16_t Folded(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameColumn(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

std::wstring SystemText(const std::string& reason) { return platform::AnsiToWide(reason); }

// The cells that the values of a row become in a sheet whose first row holds `names`: each
// value in the column whose name is `columns[i]`.
CodecError CellsFor(const std::vector<std::u16string>& names,
                    const std::vector<std::u16string>& columns,
                    const std::vector<std::u16string>& values, std::vector<TextCell>* cells) {
  cells->clear();
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    size_t column = 0;
    while (column < names.size() && !SameColumn(names[column], columns[i])) ++column;
    // One unknown column fails the whole row, so that no value is dropped unnoticed.
    if (column == names.size()) return Fail(ErrorCode::kNoSuchColumn);
    // Cells follow the order of `columns`, not of the sheet: names A, B, C with columns c, a and
    // values x, y give x in column 2, then y in column 0.
    cells->push_back({static_cast<uint16_t>(column), values[i]});
  }
  return {};
}

// The workbook file open for update, as the container update needs it.
class WorkbookFile : public SectorFile {
 public:
  WorkbookFile(std::unique_ptr<platform::UpdatableFile> file, std::wstring path)
      : file_(std::move(file)), path_(std::move(path)) {}

  int64_t Size() const override { return file_->Size(); }
  CodecError ReadAt(int64_t offset, size_t length, std::string* bytes) override {
    return Checked(ErrorCode::kReadFailed, file_->ReadAt(offset, length, bytes));
  }
  CodecError WriteAt(int64_t offset, std::string_view bytes) override {
    return Checked(ErrorCode::kWriteFailed, file_->WriteAt(offset, bytes));
  }
  CodecError Flush() override { return Checked(ErrorCode::kWriteFailed, file_->Flush()); }

 private:
  // Adds the system's text and the path to a failure, so that each caller only picks the code.
  CodecError Checked(ErrorCode code, const platform::FileResult& result) const {
    if (result.ok()) return {};
    return Fail(code, SystemText(result.text), path_);
  }

  std::unique_ptr<platform::UpdatableFile> file_;
  std::wstring path_;
};

}  // namespace

WorkbookConnection::~WorkbookConnection() = default;

CodecError WorkbookConnection::Open(platform::FileSystem& files, const ConnectionSettings& settings,
                                    std::unique_ptr<WorkbookConnection>* connection) {
  // CellsFor finds columns by the names in the first row, so a sheet without them could take no
  // row.
  if (!settings.first_row_has_names) {
    return Fail(ErrorCode::kConnectionString, L"only FIRSTROWHASNAMES=1 is supported");
  }
  // Writing beside a workbook that a spreadsheet program has open would be undone when that
  // program saves its copy: such a workbook is not opened at all.
  if (files.FileHeldByOtherProgram(settings.path)) {
    return Fail(ErrorCode::kInUse, {}, settings.path);
  }
  std::unique_ptr<WorkbookConnection> opened(new WorkbookConnection(files));
  opened->settings_ = settings;
  if (!files.PathExists(settings.path)) {
    // A missing workbook is accepted only if CREATE_DB names the same path. The connection then
    // starts with nothing read, and no file is made here.
    if (settings.create_path != settings.path) {
      return Fail(ErrorCode::kWorkbookMissing, {}, settings.path);
    }
    *connection = std::move(opened);
    return {};
  }
  bool in_place = false;
  if (CodecError error = opened->OpenInPlace(&in_place); error.failed()) return error;
  if (!in_place) {
    if (CodecError error = opened->ReadWhole(); error.failed()) return error;
  }
  *connection = std::move(opened);
  return {};
}

// Has three outcomes: an error, `*opened` true, or success with `*opened` false, after which Open
// reads the file whole.
CodecError WorkbookConnection::OpenInPlace(bool* opened) {
  *opened = false;
  std::unique_ptr<platform::UpdatableFile> file;
  // A file that cannot be opened so is read whole, which reports what is wrong with it.
  if (!files_.OpenForUpdate(settings_.path, settings_.tree_root, &file).ok()) return {};
  file_ = std::make_unique<WorkbookFile>(std::move(file), settings_.path);
  if (CodecError error = CompoundFileUpdate::Load(*file_, &container_); error.failed()) {
    return error;
  }
  if (container_) {
    if (CodecError error = AppendableWorkbook::Load(*container_, &in_place_); error.failed()) {
      return error;
    }
  }
  if (!in_place_) {
    // The file opened for update is given up before Open reads the same path whole.
    container_.reset();
    file_.reset();
    return {};
  }
  stream_name_ = container_->stream_name();
  *opened = true;
  return {};
}

CodecError ReadWorkbookFile(platform::FileSystem& files, const std::wstring& path,
                            const std::wstring& tree_root, Biff8Workbook* workbook,
                            std::u16string* stream_name) {
  std::string file;
  if (platform::FileResult read = files.ReadWholeFile(path, tree_root, &file); !read.ok()) {
    return Fail(ErrorCode::kReadFailed, SystemText(read.text), path);
  }
  std::string copy;
  std::string_view stream;
  // The stream's name is handed back because Commit writes the stream under it again.
  if (CodecError error =
          ReadCompoundStream(file, u"Workbook", u"Book", &copy, &stream, stream_name);
      error.failed()) {
    return error;
  }
  // The workbook keeps the whole file rather than a copy of the stream inside it.
  const bool in_file = copy.empty();
  // Offset and size are taken before the file's string is moved, since the view into it may not
  // survive the move. A stream that was copied out starts at 0 instead.
  const size_t begin = in_file ? static_cast<size_t>(stream.data() - file.data()) : 0;
  const size_t size = stream.size();
  return Biff8Workbook::Parse(in_file ? std::move(file) : std::move(copy), begin, size, workbook);
}

bool LastRowHolds(const Biff8Workbook& workbook, size_t sheet,
                  const std::vector<std::u16string>& columns,
                  const std::vector<std::u16string>& values) {
  const std::vector<std::vector<std::u16string>> rows = workbook.TextRows(sheet);
  // The first row holds the column names, so a record needs a second one.
  if (rows.size() < 2) return false;
  std::vector<TextCell> cells;
  if (CellsFor(workbook.ColumnNames(sheet), columns, values, &cells).failed()) return false;
  std::vector<std::u16string> expected;
  for (const TextCell& cell : cells) {
    // Cells may come in any column order, so the row grows as needed and gaps stay empty: a lone
    // cell in column 2 gives two empty texts before it.
    if (expected.size() <= cell.column) expected.resize(cell.column + 1u);
    expected[cell.column] = cell.text;
  }
  // An empty cell reads as no cell.
  std::vector<std::u16string> last = rows.back();
  // Only trailing empty cells are cut, from both rows: "a", "" equals "a", but an empty cell
  // before a filled one still counts.
  for (auto* row : {&expected, &last}) {
    while (!row->empty() && row->back().empty()) row->pop_back();
  }
  return last == expected;
}

CodecError WorkbookConnection::ReadWhole() {
  return ReadWorkbookFile(files_, settings_.path, settings_.tree_root, &workbook_, &stream_name_);
}

// Rebuilds in workbook_ the state reached in place. The uncommitted changes are replayed in their
// order, because a row may belong to a sheet added just before it.
CodecError WorkbookConnection::SwitchToWhole() {
  in_place_.reset();
  container_.reset();
  file_.reset();
  if (CodecError error = ReadWhole(); error.failed()) return error;
  for (const Change& change : changes_) {
    CodecError error;
    if (change.row) {
      // The sheet is found without a check: a row is noted only after it was appended in place, so
      // its sheet is in the file or was added by an earlier change.
      error = workbook_.AppendRow(*workbook_.FindSheet(change.sheet), change.cells);
    } else {
      error = workbook_.AddSheet(change.sheet, change.columns);
    }
    if (error.failed()) return error;
    // Set for each replayed change, so that Commit writes them even if the edit that caused the
    // switch fails.
    changed_ = true;
  }
  changes_.clear();
  return {};
}

bool WorkbookConnection::HasSheet(const std::u16string& sheet) const {
  return in_place_ ? in_place_->FindSheet(sheet).has_value()
                   : workbook_.FindSheet(sheet).has_value();
}

CodecError WorkbookConnection::CreateSheet(const std::u16string& sheet,
                                           const std::vector<std::u16string>& columns) {
  if (settings_.read_only) return Fail(ErrorCode::kReadOnly);
  if (in_place_) {
    if (in_place_->FindSheet(sheet)) return Fail(ErrorCode::kSheetExists);
    if (in_place_->AddSheet(sheet, columns)) {
      // Noted only once the sheet was added in place; SwitchToWhole must not replay a change that
      // was never made.
      changes_.push_back({sheet, columns, {}, false});
      return {};
    }
    if (CodecError error = SwitchToWhole(); error.failed()) return error;
  }
  CodecError error = workbook_.AddSheet(sheet, columns);
  changed_ = changed_ || !error.failed();
  return error;
}

CodecError WorkbookConnection::InsertRow(const std::u16string& sheet,
                                         const std::vector<std::u16string>& columns,
                                         const std::vector<std::u16string>& values) {
  if (settings_.read_only) return Fail(ErrorCode::kReadOnly);
  std::vector<TextCell> cells;
  if (in_place_) {
    std::optional<size_t> index = in_place_->FindSheet(sheet);
    if (!index) return Fail(ErrorCode::kNoSuchSheet);
    // Only the last sheet can take a row in place; a row for an earlier one needs the whole
    // workbook.
    if (in_place_->IsLastSheet(*index)) {
      if (CodecError error = CellsFor(in_place_->LastSheetColumns(), columns, values, &cells);
          error.failed()) {
        return error;
      }
      bool done = false;
      CodecError error = in_place_->AppendRow(cells, &done);
      // Neither done nor failed means that the row cannot be added in place, and the code goes on
      // to SwitchToWhole. An error is returned without trying that.
      if (done || error.failed()) {
        if (done && !error.failed()) changes_.push_back({sheet, {}, cells, true});
        return error;
      }
    }
    if (CodecError error = SwitchToWhole(); error.failed()) return error;
  }
  std::optional<size_t> index = workbook_.FindSheet(sheet);
  if (!index) return Fail(ErrorCode::kNoSuchSheet);
  // The columns are looked up again in the workbook now in use; CellsFor clears any cells left
  // from the attempt in place.
  if (CodecError error = CellsFor(workbook_.ColumnNames(*index), columns, values, &cells);
      error.failed()) {
    return error;
  }
  CodecError error = workbook_.AppendRow(*index, cells);
  // A failed edit must not clear the mark of an earlier one that succeeded.
  changed_ = changed_ || !error.failed();
  return error;
}

CodecError WorkbookConnection::Commit() {
  if (in_place_) {
    CodecError error = in_place_->Commit();
    // Committed changes are in the file, so replaying them after a later switch would add them
    // twice.
    changes_.clear();
    // A failed commit leaves the file as it was, and this connection with nothing to give.
    if (error.failed()) in_place_.reset();
    return error;
  }
  // A workbook without a sheet is no valid file: nothing is written until one exists.
  if (!changed_ || workbook_.sheet_count() == 0) return {};
  // Room for the container's header comes first, so that the workbook is serialized behind it in
  // the same string.
  std::string file(kCompoundHeaderSize, '\0');
  workbook_.Serialize(&file);
  FinishCompoundFile(stream_name_, &file);
  if (platform::FileResult replaced =
          platform::ReplaceFile(files_, settings_.path, file, settings_.tree_root);
      !replaced.ok()) {
    return Fail(ErrorCode::kWriteFailed, SystemText(replaced.text), settings_.path);
  }
  // Cleared only after the file was replaced: a failed Commit can be repeated, and one without new
  // edits writes nothing.
  changed_ = false;
  return {};
}

}  // namespace pelmora::xls
