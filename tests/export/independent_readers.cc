// Running the independent readers.
#include "tests/export/independent_readers.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "platform/files.h"

namespace pelmora::testing {

std::string RunCommand(const std::string& command, int* status) {
  // No reader may hang the test run.
  FILE* pipe = popen(("timeout 120 " + command).c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return {};
  }
  std::string out;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  int result = pclose(pipe);
  *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

std::string XlrdText(const std::filesystem::path& path) {
  int status = 0;
  // Debian's python, which has python3-xlrd, whatever python3 comes first on PATH.
  std::string out = RunCommand(
      "/usr/bin/python3 " PELMORA_TEST_SOURCE_DIR "/read_workbook.py '" + path.string() + "'",
      &status);
  return status == 0 ? out : "<xlrd failed> " + out;
}

std::string GnumericText(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path() / (path.filename().string() + ".csv");
  std::filesystem::create_directories(folder);
  int status = 0;
  RunCommand(
      "ssconvert -S '" + path.string() + "' '" + (folder / "%n.%s.csv").string() + "' 2>/dev/null",
      &status);
  if (status != 0) return "<ssconvert failed>";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry);
  // Named "number.sheet.csv": sheet order is number order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.filename().string()) < std::stoi(b.filename().string());
  });
  std::string text;
  for (const std::filesystem::path& file : files) {
    std::string name = file.filename().string();
    name = name.substr(name.find('.') + 1);
    text += "== " + name.substr(0, name.size() - 4) + "\n";
    std::string bytes;
    platform::DefaultFileSystem().ReadWholeFile(file.wstring(), {}, &bytes);
    text += bytes;
  }
  std::filesystem::remove_all(folder);
  return text;
}

std::string LibreOfficeText(const std::filesystem::path& path) {
  // A folder of its own for each run: the user profile (soffice refuses to share one with a
  // running instance) and the CSV files.
  char name[] = "/tmp/pelmora-soffice-XXXXXX";
  if (mkdtemp(name) == nullptr) return "<soffice failed> no folder";
  const std::filesystem::path folder = name;
  int status = 0;
  // Every sheet, one file each, named FILE-SHEET.csv; soffice names each on stdout as
  // "Writing sheet SHEET -> FILE", in sheet order. Field separator 44 (','), text delimiter
  // 34 ('"'), character set 76 (UTF-8), and -1: all sheets.
  const std::string out =
      RunCommand("soffice -env:UserInstallation=file://" + (folder / "profile").string() +
                     " --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):"
                     "44,34,76,1,,0,false,true,false,false,false,-1' --outdir '" +
                     (folder / "csv").string() + "' '" + path.string() + "' 2>/dev/null",
                 &status);
  std::string text;
  std::istringstream lines(out);
  int sheets = 0;
  for (std::string line; std::getline(lines, line);) {
    static const std::string kHead = "Writing sheet ";
    const size_t arrow = line.rfind(" -> ");
    if (!line.starts_with(kHead) || arrow == std::string::npos) continue;
    ++sheets;
    text += "== " + line.substr(kHead.size(), arrow - kHead.size()) + "\n";
    std::string bytes;
    if (!platform::DefaultFileSystem()
             .ReadWholeFile(std::filesystem::path(line.substr(arrow + 4)).wstring(), {}, &bytes)
             .ok()) {
      text += "<no file>\n";
    }
    text += bytes;
  }
  std::filesystem::remove_all(folder);
  if (status != 0 || sheets == 0) return "<soffice failed> " + out;
  return text;
}

}  // namespace pelmora::testing
