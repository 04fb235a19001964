// Record generation and record files for gatewaysim.
#include "tools/gatewaysim/records.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

namespace pelmora::gatewaysim {
namespace {

// Keys stay well inside 64 bits and all have the same number of digits for any run size.
constexpr uint64_t kLowestKeyBase = 100'000'000'000'000;
constexpr uint64_t kHighestKeyBase = 800'000'000'000'000;

std::string ZeroPadded(uint64_t value, size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string HexByte(int value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

bool LoadFile(const std::string& path, std::vector<std::string>* records, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "--file '" + path + "': cannot be opened";
    return false;
  }
  size_t found = 0;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (IsBlank(line)) continue;
    std::string problem = RecordTextProblem(line);
    if (!problem.empty()) {
      *error = "--file '" + path + "' line " + std::to_string(number) + ": " + problem;
      return false;
    }
    records->push_back(line);
    ++found;
  }
  if (in.bad() || found == 0) {
    *error = "--file '" + path + (found == 0 ? "': holds no records" : "': cannot be read");
    return false;
  }
  return true;
}

}  // namespace

std::string RecordTextProblem(std::string_view text) {
  if (text.empty()) return "a record cannot be empty";
  if (text.size() > kMaxRecordBytes) {
    return "record is " + std::to_string(text.size()) + " bytes, at most " +
           std::to_string(kMaxRecordBytes) + " fit in a datagram";
  }
  return "";
}

std::string DeviceMac(int device) {
  // Appended piece by piece: for "text" + std::string, GCC 12 warns of overlapping copies
  // that cannot happen (-Wrestrict, 32-bit Release builds).
  std::string mac = "02:00:00:00:";
  mac += HexByte(device >> 8);
  mac += ':';
  mac += HexByte(device);
  return mac;
}

uint64_t RandomCallKeyBase() {
  // random_device alone is deterministic on some older MinGW runtimes; the clock covers that.
  uint64_t seed =
      std::random_device()() ^
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937_64 engine(seed);
  return std::uniform_int_distribution<uint64_t>(kLowestKeyBase, kHighestKeyBase)(engine);
}

uint64_t CallKey(uint64_t base, int device, int64_t sequence, int64_t per_device) {
  return base + static_cast<uint64_t>(device - 1) * static_cast<uint64_t>(per_device) +
         static_cast<uint64_t>(sequence - 1);
}

std::string GenerateRecord(int device, int64_t sequence, uint64_t call_key,
                           std::string_view time_stamp) {
  // Spread numbers and durations over the key so that stored records do not all look alike.
  const std::string account = std::to_string(8001 + (device - 1) % 999);
  const std::string called = "0755" + ZeroPadded(call_key * 2654435761u % 100'000'000, 8);
  const std::string duration = std::to_string(call_key * 7919 % 1800 + 1);
  std::string record = "RECORD:ID=" + std::to_string(sequence);
  record += "&RID=" + std::to_string(call_key) + "-1";
  record += "&CALL=1&ACCOUNT=" + account + "&TYPE=OU&CPN=" + account + "&CDPN=" + called;
  record += "&TIME-S=" + std::string(time_stamp) + "&DURATION=" + duration;
  record += "&ROUTE=IP&Reserve=0&TRUNKN=1&MAC=" + DeviceMac(device);
  return record;
}

std::string GenerateCall(int device, int64_t sequence, uint64_t call_key,
                         std::string_view time_stamp, int segments) {
  std::string call;
  for (int segment = 1; segment <= segments; ++segment) {
    std::string line =
        GenerateRecord(device, (sequence - 1) * segments + segment, call_key, time_stamp);
    // Every segment of a call shares its call key; the part after "-" counts the segments.
    size_t suffix = line.find("-1&");
    line.replace(suffix + 1, 1, std::to_string(segment));
    if (segment > 1) call += '\n';
    call += line;
  }
  return call;
}

std::string LocalTimeStamp(platform::Seconds when) {
  // The platform's calendar takes 64-bit seconds on every build. The C runtime's time_t
  // would not: 32-bit Windows builds get a 32-bit one, which ends in January 2038.
  platform::CivilTime local;
  if (!platform::ToLocalTime(when, &local)) return "";
  char text[16] = {};
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", local.year % 100, local.month,
                local.day, local.hour, local.minute, local.second);
  return text;
}

bool LoadGivenRecords(const std::vector<RecordSource>& sources, std::vector<std::string>* records,
                      std::string* error) {
  for (const RecordSource& source : sources) {
    if (source.kind == RecordSource::Kind::kText) {
      records->push_back(source.value);
    } else if (!LoadFile(source.value, records, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace pelmora::gatewaysim
