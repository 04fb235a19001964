// The connection string a workbook is opened with, as the spreadsheet database driver
// takes it: the text that Open forms, and what our writer reads out of it.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::xls {

inline constexpr wchar_t kDriverName[] = L"MICROSOFT EXCEL DRIVER (*.XLS)";
inline constexpr wchar_t kConnectionFormat[] =
    L"DRIVER={%s};DSN='''';FIRSTROWHASNAMES=1;READONLY=FALSE;CREATE_DB=\"%s\";DBQ=%s";

// The connection string for the workbook at `path`.
std::wstring ConnectionString(const std::wstring& path);

struct ConnectionSettings {
  std::wstring driver;
  std::wstring path;         // DBQ: the workbook
  std::wstring create_path;  // CREATE_DB: the workbook to make when it is missing
  bool first_row_has_names = false;
  bool read_only = true;  // the driver's default
  // Not part of the string: the folder the workbook must lie below without links, or none.
  std::wstring tree_root;
};

// Reads "KEY=value;..." pairs; keys regardless of case, values in {braces} or "quotes" may
// hold ';'. DBQ, last in our string, takes the rest of the text, so that a folder whose
// name holds ';' still works. False when DRIVER or DBQ is missing.
bool ParseConnectionString(std::wstring_view text, ConnectionSettings* settings);

}  // namespace pelmora::xls
