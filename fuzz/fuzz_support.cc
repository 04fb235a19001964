// Helpers shared by the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <string>

namespace pelmora::fuzz {

void Fail(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

FixedClock::FixedClock() {
  // The targets' tree checks accept only 20171101.log as the log's name, so this date and those
  // patterns must change together.
  if (!platform::FromLocalTime({2017, 11, 1, 8, 5, 9}, &now_)) {
    Fail(__FILE__, __LINE__, "FromLocalTime");
  }
}

ScratchFolder::ScratchFolder(std::string_view name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("pelmora-fuzz-" + std::string(name) + "-XXXXXX"))
          .string();
  // mkdtemp overwrites the six X's in place, so the path is stored only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) Fail(__FILE__, __LINE__, "mkdtemp");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // With an error code, a failed removal doesn't throw out of the destructor, which would
  // terminate the process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace pelmora::fuzz
