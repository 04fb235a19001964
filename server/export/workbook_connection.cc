// Opening, editing and committing a workbook file.
#include "server/export/workbook_connection.h"

#include "platform/text.h"
#include "server/xls/compound_file.h"

namespace pelmora::xls {
namespace {

char16_t Folded(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameColumn(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

std::wstring SystemText(const std::string& reason) { return platform::AnsiToWide(reason); }

}  // namespace

CodecError WorkbookConnection::Open(platform::FileSystem& files, const ConnectionSettings& settings,
                                    std::unique_ptr<WorkbookConnection>* connection) {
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
    if (settings.create_path != settings.path) {
      return Fail(ErrorCode::kWorkbookMissing, {}, settings.path);
    }
    *connection = std::move(opened);
    return {};
  }
  std::string file;
  if (platform::FileResult read = files.ReadWholeFile(settings.path, settings.tree_root, &file);
      !read.ok()) {
    return Fail(ErrorCode::kReadFailed, SystemText(read.text), settings.path);
  }
  std::string copy;
  std::string_view stream;
  if (CodecError error =
          ReadCompoundStream(file, u"Workbook", u"Book", &copy, &stream, &opened->stream_name_);
      error.failed()) {
    return error;
  }
  // The workbook keeps the whole file rather than a copy of the stream inside it.
  const bool in_file = copy.empty();
  const size_t begin = in_file ? static_cast<size_t>(stream.data() - file.data()) : 0;
  const size_t size = stream.size();
  if (CodecError error = Biff8Workbook::Parse(in_file ? std::move(file) : std::move(copy), begin,
                                              size, &opened->workbook_);
      error.failed()) {
    return error;
  }
  *connection = std::move(opened);
  return {};
}

CodecError WorkbookConnection::CreateSheet(const std::u16string& sheet,
                                           const std::vector<std::u16string>& columns) {
  if (settings_.read_only) return Fail(ErrorCode::kReadOnly);
  CodecError error = workbook_.AddSheet(sheet, columns);
  changed_ = changed_ || !error.failed();
  return error;
}

CodecError WorkbookConnection::InsertRow(const std::u16string& sheet,
                                         const std::vector<std::u16string>& columns,
                                         const std::vector<std::u16string>& values) {
  if (settings_.read_only) return Fail(ErrorCode::kReadOnly);
  std::optional<size_t> index = workbook_.FindSheet(sheet);
  if (!index) return Fail(ErrorCode::kNoSuchSheet);
  const std::vector<std::u16string> names = workbook_.ColumnNames(*index);
  std::vector<TextCell> cells;
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    size_t column = 0;
    while (column < names.size() && !SameColumn(names[column], columns[i])) ++column;
    if (column == names.size()) return Fail(ErrorCode::kNoSuchColumn);
    cells.push_back({static_cast<uint16_t>(column), values[i]});
  }
  CodecError error = workbook_.AppendRow(*index, cells);
  changed_ = changed_ || !error.failed();
  return error;
}

CodecError WorkbookConnection::Commit() {
  // A workbook without a sheet is no valid file: nothing is written until one exists.
  if (!changed_ || workbook_.sheet_count() == 0) return {};
  std::string file(kCompoundHeaderSize, '\0');
  workbook_.Serialize(&file);
  FinishCompoundFile(stream_name_, &file);
  if (platform::FileResult replaced =
          platform::ReplaceFile(files_, settings_.path, file, settings_.tree_root);
      !replaced.ok()) {
    return Fail(ErrorCode::kWriteFailed, SystemText(replaced.text), settings_.path);
  }
  changed_ = false;
  return {};
}

}  // namespace pelmora::xls
