// Helpers for the workbook tests: reading a workbook back with our own codec.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelmora::testing {

// Each sheet as "== name" and its rows, one line each, cells joined by '|': the same text
// form that read_workbook.py prints, so that both readers are compared against one string.
// "<error>" and the message when our codec cannot read the file.
std::string WorkbookText(const std::filesystem::path& path);

// A workbook file with the sheet "01" whose first row holds `columns` and then `rows` rows
// of seven short texts (row n: 8000 + n % 50, "OU", ...), made in one go: a month's
// workbook without waiting for a month of records.
std::string WorkbookWithRows(const std::vector<std::u16string>& columns, int rows);

// Wide text as UTF-8, the encoding of the tests' own literals on every platform.
std::string Utf8(const std::wstring& text);

}  // namespace pelmora::testing
