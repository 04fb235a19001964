// The independent readers that the workbook tests check our files with: Debian's
// python3-xlrd and gnumeric's ssconvert, run as programs of the Linux machine.
#pragma once

#include <filesystem>
#include <string>

namespace pelmora::testing {

// Runs `command` through the shell, bounded in time, and returns what it printed on stdout;
// `*status` gets its exit status.
std::string RunCommand(const std::string& command, int* status);

// The workbook's text as xlrd (Debian's python3-xlrd) reads it, in WorkbookText's form.
std::string XlrdText(const std::filesystem::path& path);
// Each sheet as gnumeric's ssconvert writes it to CSV, as "== name" and the CSV lines.
std::string GnumericText(const std::filesystem::path& path);

}  // namespace pelmora::testing
