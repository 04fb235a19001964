// Helpers shared by the fuzz targets: a failed-invariant report that stops the run, a clock
// that never moves, and a private scratch folder per process.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/clock.h"

// Aborts with the broken condition: libFuzzer then saves the input as a crash. A plain
// assert would vanish in the optimised build the fuzzers use.
#define FUZZ_CHECK(condition)                                                \
  do {                                                                       \
    if (!(condition)) ::pelmora::fuzz::Fail(__FILE__, __LINE__, #condition); \
  } while (false)

namespace pelmora::fuzz {

[[noreturn]] void Fail(const char* file, int line, const char* condition);

// Always the same local time, so that every run of an input files into the same day files.
class FixedClock : public platform::Clock {
 public:
  FixedClock();
  platform::Seconds Now() const override { return now_; }

 private:
  platform::Seconds now_ = 0;
};

// A fresh folder "pelmora-fuzz-<name>-XXXXXX" under the system's temporary folder, removed
// with the object (a crash leaves it behind, with the evidence).
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view name);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelmora::fuzz
