// Shared test helpers.
#include "tests/support/test_support.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/text.h"

namespace pelmora::testing {

// Gives tests a known local time, a private folder on disk and byte-exact file access. A
// TempFolder creates its directory in the constructor and deletes it with all its contents in the
// destructor, so what a test keeps there lives no longer than the object. Files are read and
// written in binary mode, so line ends reach OnlyCrLfLineEnds as they are on disk.
platform::Seconds LocalTime(int year, int month, int day, int hour, int minute, int second) {
  platform::Seconds t = 0;
  if (!platform::FromLocalTime({year, month, day, hour, minute, second}, &t)) {
    throw std::runtime_error("bad test time");
  }
  return t;
}

bool LocalZoneIsBerlin() {
  // One instant in winter (UTC+1) and one in summer (UTC+2).
  platform::CivilTime winter, summer;
  return platform::ToLocalTime(1483272000, &winter) && winter.hour == 13 &&
         platform::ToLocalTime(1498910400, &summer) && summer.hour == 14;
}

TempFolder::TempFolder() {
  // Made by name and refused when the name is taken, so that parallel tests never share.
  static std::mt19937_64 random(std::random_device{}() ^
                                std::chrono::steady_clock::now().time_since_epoch().count());
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    // The low 48 bits make 12 hex digits; with the 13 characters before them and the terminator
    // that is 26 of the 32 bytes.
    std::snprintf(name, sizeof name, "pelmora-test-%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    std::error_code error;
    // False without an error means the directory already exists, so another name is drawn; an
    // error throws at once instead of using up the attempts.
    if (std::filesystem::create_directory(temp / name, error)) {
      path_ = temp / name;
      return;
    }
    if (error) throw std::runtime_error("cannot make a folder in " + temp.string());
  }
  throw std::runtime_error("no free folder name in " + temp.string());
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // A test may have taken rights away from the folder, and remove_all needs them back. Errors are
  // dropped because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream bytes;
  // An empty file only sets the failbit of `bytes`, so it still reads as "" and not as
  // "<missing>".
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void WriteConfigFile(const std::filesystem::path& path, const std::string& bytes) {
  WriteFileBytes(path, bytes);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace);
}

std::string Gbk(const std::wstring& text) { return platform::WideToGbk(text); }

bool OnlyCrLfLineEnds(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The bounds tests catch a CR as last byte and an LF as first: "a\r\n" and "" pass, "a\r" and
    // "\na" do not.
    if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return false;
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
  }
  return true;
}

}  // namespace pelmora::testing
