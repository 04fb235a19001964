// An open workbook file: what our writer keeps in place of the driver's connection. A
// workbook of ours whose changes are a new last sheet or rows for the last sheet is changed
// in place, a few sectors per commit (server/xls/appendable_workbook.h); any other is read
// whole when opened (or at the first change that needs it), and the new version replaces
// the old file at Commit. Both ways a crash leaves the old or the new workbook whole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/export/connection_string.h"
#include "server/xls/appendable_workbook.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/codec_errors.h"

namespace pelmora::xls {

// Reads the workbook file at `path` (below `tree_root`, see platform/files.h) whole into
// `*workbook`; `*stream_name` gets the name of its workbook stream.
CodecError ReadWorkbookFile(platform::FileSystem& files, const std::wstring& path,
                            const std::wstring& tree_root, Biff8Workbook* workbook,
                            std::u16string* stream_name);

// Whether the last row of `sheet` below its first (the column names) holds exactly the cells
// that WorkbookConnection::InsertRow(sheet, columns, values) adds to it, and no others.
bool LastRowHolds(const Biff8Workbook& workbook, size_t sheet,
                  const std::vector<std::u16string>& columns,
                  const std::vector<std::u16string>& values);

class WorkbookConnection {
 public:
  // Opens the workbook that `settings` name; creates it in memory when it is missing and
  // CREATE_DB names it (the file appears at the first Commit that has a sheet to write).
  // The file is read and written through `files`, which must outlive the connection.
  static CodecError Open(platform::FileSystem& files, const ConnectionSettings& settings,
                         std::unique_ptr<WorkbookConnection>* connection);

  ~WorkbookConnection();

  bool HasSheet(const std::u16string& sheet) const;
  CodecError CreateSheet(const std::u16string& sheet, const std::vector<std::u16string>& columns);
  // Puts each value in the column whose name in the sheet's first row is `columns[i]`.
  CodecError InsertRow(const std::u16string& sheet, const std::vector<std::u16string>& columns,
                       const std::vector<std::u16string>& values);
  // Writes the changes, if any: in place, or as a new file beside the old one that then
  // replaces it. Returns once they are on the disk.
  CodecError Commit();

  const std::wstring& path() const { return settings_.path; }
  // True while the workbook is changed in place.
  bool in_place() const { return in_place_ != nullptr; }

 private:
  // A change made in place, kept so that it can be made again on the whole workbook.
  struct Change {
    std::u16string sheet;
    std::vector<std::u16string> columns;
    std::vector<TextCell> cells;  // a row; none: the sheet was created
    bool row = false;
  };

  explicit WorkbookConnection(platform::FileSystem& files) : files_(files) {}
  CodecError OpenInPlace(bool* opened);
  CodecError ReadWhole();
  // Leaves the in-place way: the file, unchanged so far, is read whole and the changes made
  // again on it.
  CodecError SwitchToWhole();

  platform::FileSystem& files_;
  ConnectionSettings settings_;
  std::u16string stream_name_ = u"Workbook";
  Biff8Workbook workbook_;
  bool changed_ = false;
  std::unique_ptr<SectorFile> file_;
  std::unique_ptr<CompoundFileUpdate> container_;
  std::unique_ptr<AppendableWorkbook> in_place_;
  std::vector<Change> changes_;
};

}  // namespace pelmora::xls
