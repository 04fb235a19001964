// Helpers for the workbook tests: reading a workbook back with our own codec, and running
// the independent readers that the tests check our files with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelmora::testing {

// Each sheet as "== name" and its rows, one line each, cells joined by '|': the same text
// form that read_workbook.py prints, so that both readers are compared against one string.
// "<error>" and the message when our codec cannot read the file.
std::string WorkbookText(const std::filesystem::path& path);

// Runs `command` through the shell, bounded in time, and returns what it printed on stdout;
// `*status` gets its exit status.
std::string RunCommand(const std::string& command, int* status);

// The workbook's text as xlrd (Debian's python3-xlrd) reads it, in WorkbookText's form.
std::string XlrdText(const std::filesystem::path& path);
// Each sheet as gnumeric's ssconvert writes it to CSV, as "== name" and the CSV lines.
std::string GnumericText(const std::filesystem::path& path);

std::string Utf8(const std::wstring& text);

}  // namespace pelmora::testing
