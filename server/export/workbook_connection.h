// An open workbook file: what our writer keeps in place of the driver's connection. It
// reads the workbook when opened, collects the changes, and puts the new version in place
// of the old one at Commit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/export/connection_string.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/codec_errors.h"

namespace pelmora::xls {

class WorkbookConnection {
 public:
  // Opens the workbook that `settings` name; creates it in memory when it is missing and
  // CREATE_DB names it (the file appears at the first Commit that has a sheet to write).
  // The file is read and written through `files`, which must outlive the connection.
  static CodecError Open(platform::FileSystem& files, const ConnectionSettings& settings,
                         std::unique_ptr<WorkbookConnection>* connection);

  CodecError CreateSheet(const std::u16string& sheet, const std::vector<std::u16string>& columns);
  // Puts each value in the column whose name in the sheet's first row is `columns[i]`.
  CodecError InsertRow(const std::u16string& sheet, const std::vector<std::u16string>& columns,
                       const std::vector<std::u16string>& values);
  // Writes the changes, if any: a new file beside the old one that then replaces it.
  CodecError Commit();

  const std::wstring& path() const { return settings_.path; }
  const Biff8Workbook& workbook() const { return workbook_; }

 private:
  explicit WorkbookConnection(platform::FileSystem& files) : files_(files) {}

  platform::FileSystem& files_;
  ConnectionSettings settings_;
  std::u16string stream_name_ = u"Workbook";
  Biff8Workbook workbook_;
  bool changed_ = false;
};

}  // namespace pelmora::xls
