// The independent readers that the workbook tests check our files with: Debian's
// python3-xlrd, gnumeric's ssconvert and LibreOffice's soffice (package
// libreoffice-calc-nogui), run as programs of the Linux machine.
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
// Each sheet as LibreOffice Calc writes it to CSV (UTF-8, comma, '"'), in the same form as
// GnumericText. soffice takes some seconds to start: the tests call it a few times only.
std::string LibreOfficeText(const std::filesystem::path& path);

}  // namespace pelmora::testing
