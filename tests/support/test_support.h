// Shared test helpers: a settable clock, a temporary folder, file reading.
#pragma once

#include <filesystem>
#include <string>

#include "platform/clock.h"

namespace pelmora::testing {

class FakeClock : public platform::Clock {
 public:
  explicit FakeClock(platform::Seconds now = 0) : now_(now) {}
  platform::Seconds Now() const override { return now_; }
  void Set(platform::Seconds now) { now_ = now; }
  void Advance(platform::Seconds seconds) { now_ += seconds; }

 private:
  platform::Seconds now_;
};

// The local point in time of a calendar date (in the TZ the test runs with).
platform::Seconds LocalTime(int year, int month, int day, int hour, int minute, int second);

// True when the local time zone is Europe/Berlin's (CTest sets TZ for the unit tests; on
// Windows the zone cannot be changed from inside the process).
bool LocalZoneIsBerlin();

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::wstring wide() const { return path_.wstring(); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("<missing>" when it cannot be read).
std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
// The same for a Pelmora.ini, readable by its owner only: the server warns of one that other
// accounts may read.
void WriteConfigFile(const std::filesystem::path& path, const std::string& bytes);

// Wide text converted to GBK bytes.
std::string Gbk(const std::wstring& text);

// Whether every CR and every LF of `bytes` is part of a CR LF pair: the server's line ends,
// and nothing that a value could have broken a line with.
bool OnlyCrLfLineEnds(const std::string& bytes);

}  // namespace pelmora::testing
