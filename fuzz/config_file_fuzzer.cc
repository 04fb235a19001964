// Fuzzes the Pelmora.ini reader: a file written from the input is read into fresh settings,
// and PATH lines are applied with folders that cannot leave a private scratch folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "server/core/config_file.h"
#include "server/core/settings.h"

namespace {

namespace fs = std::filesystem;
using pelmora::fuzz::FixedClock;
using pelmora::fuzz::ScratchFolder;

// A line is read in parts of at most 259 bytes; these are the longest values a part leaves.
constexpr size_t kLongestLine = 259;
constexpr size_t kLongestTypeFilter = kLongestLine - 5;
constexpr size_t kLongestPassphrase = kLongestLine - 9;
constexpr char kDayFile[] = "CDR_2017_11_01.txt";

struct Fixture {
  Fixture() : scratch("config"), ini(scratch.path() / "Pelmora.ini"), cdr(scratch.path() / "cdr") {
    // Blanks next to "=" vanish from a line, so such a folder could not be named in one.
    const std::string root = cdr.string();
    if (root.find_first_of(" =\t\r\n") != std::string::npos) {
      pelmora::fuzz::Fail(__FILE__, __LINE__, "the temporary folder's path holds blanks or '='");
    }
  }

  FixedClock clock;
  ScratchFolder scratch;
  fs::path ini;
  fs::path cdr;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

bool Holds(std::wstring_view text, wchar_t c) { return text.find(c) != std::wstring_view::npos; }

void CheckSettings(const pelmora::ServerSettings& settings) {
  FUZZ_CHECK(settings.Encrypt == 0 || settings.Encrypt == 1);
  FUZZ_CHECK(settings.AreaCode.size() <= 7);
  FUZZ_CHECK(!Holds(settings.AreaCode, L'\n') && !Holds(settings.AreaCode, L'\0'));
  // Only the line end of the TYPE line itself may be kept.
  const std::wstring& filter = settings.TypeFilter;
  FUZZ_CHECK(filter.size() <= kLongestTypeFilter);
  FUZZ_CHECK(filter.find(L'\n') == std::wstring::npos || filter.find(L'\n') == filter.size() - 1);
  FUZZ_CHECK(!Holds(filter, L'\0'));
  if (settings.Passphrase) {
    FUZZ_CHECK(settings.Passphrase->size() <= kLongestPassphrase);
    FUZZ_CHECK(!Holds(*settings.Passphrase, L'\n') && !Holds(*settings.Passphrase, L'\0'));
  }
  FUZZ_CHECK(!Holds(settings.CdrPath, L'\n') && !Holds(settings.CdrPath, L'\0'));
}

// The bytes that may follow the scratch folder in a PATH value: no "." (no way up), no "="
// or blank (they would reshape the line) and no control characters. Bytes from 0x80 stay:
// any sequence of them decodes to characters other than "." and "/".
std::string Confined(std::string_view tail, size_t limit) {
  std::string kept;
  for (char c : tail) {
    if (kept.size() >= limit) break;
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '/' || byte >= 0x80;
    if (keep) kept.push_back(c);
  }
  return kept;
}

// The blanks and "=" that follow a PATH key, kept when they collapse to a single "=".
std::string_view SeparatorRun(std::string_view tail) {
  return tail.substr(0, tail.find_first_not_of(" ="));
}

void CheckDayFiles(const fs::path& cdr_path) {
  std::error_code error;
  if (!fs::is_directory(cdr_path, error)) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(cdr_path, error)) {
    if (entry.is_directory(error)) FUZZ_CHECK(fs::exists(entry.path() / kDayFile, error));
  }
}

// A PATH value makes its folder, and day files in every folder below it, wherever it points:
// fuzzed freely it would scatter folders over the file system. So each input line that holds
// "PATH" is applied as a PATH line whose value is the scratch folder's "cdr" plus what the
// line had after "PATH", confined.
void ApplyPathLines(std::string_view input, const Fixture& fixture,
                    pelmora::ServerSettings* settings) {
  const std::string root = fixture.cdr.string() + "/";
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    const bool has_end = end != std::string_view::npos;
    if (!has_end) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    const size_t key = line.find("PATH");
    if (key == std::string_view::npos) continue;
    // Blanks in front of the key are skipped by the reader; keep them when that is all there is.
    const std::string_view indent = line.substr(0, key);
    const std::string_view tail = line.substr(key + 4);
    const std::string_view run = SeparatorRun(tail);
    const bool one_equals = std::count(run.begin(), run.end(), '=') == 1;
    std::string applied(indent.find_first_not_of(" \t") == std::string_view::npos ? indent : "");
    applied += "PATH";
    applied += one_equals ? run : "=";
    applied += root;
    // The reader hands over at most 259 bytes, the line end included.
    const size_t room = kLongestLine - std::min(kLongestLine, applied.size() + 1);
    applied += Confined(tail.substr(run.size()), room);
    if (has_end) applied.push_back('\n');

    pelmora::ApplyConfigLine(platform::DefaultFileSystem(), applied, fixture.clock, settings);
    CheckSettings(*settings);
    const std::string cdr_path = platform::WideToAnsi(settings->CdrPath);
    FUZZ_CHECK(cdr_path.empty() || cdr_path.compare(0, root.size(), root) == 0);
    if (!cdr_path.empty()) {
      std::error_code error;
      FUZZ_CHECK(fs::exists(cdr_path, error));
      CheckDayFiles(cdr_path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fixture = TheFixture();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The file step sees every "PATH" defused; only the step below applies PATH lines. No other
  // way leads to a PATH key: a key is matched on the line's own bytes.
  std::string file_text(input);
  for (size_t at = file_text.find("PATH"); at != std::string::npos;
       at = file_text.find("PATH", at + 4)) {
    file_text[at + 3] = 'X';
  }
  {
    std::ofstream out(fixture.ini, std::ios::binary | std::ios::trunc);
    out.write(file_text.data(), static_cast<std::streamsize>(file_text.size()));
    FUZZ_CHECK(out.good());
  }
  pelmora::ServerSettings settings;
  FUZZ_CHECK(pelmora::ReadConfigFile(platform::DefaultFileSystem(), fixture.ini.wstring(),
                                     fixture.clock, &settings));
  CheckSettings(settings);
  FUZZ_CHECK(settings.CdrPath.empty());

  ApplyPathLines(input, fixture, &settings);
  // A fresh tree for every input keeps runs repeatable and the disk clean.
  std::error_code ignored;
  fs::remove_all(fixture.cdr, ignored);
  return 0;
}
