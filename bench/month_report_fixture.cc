// Makes a month of day files for the month's report benchmark (bench/run.sh report): RECORDS
// records spread over DEVICES devices and the days of the month, written with the filer's
// own line routines. Three devices in four file as the plain channel does (each record in
// new/ and in old/: the report leaves one of the two out as a copy), every fourth as the
// encrypted channel (a segment line in old/, the call's line in new/). Numbers, types and
// durations vary from record to record, the same on every run.
//
// Usage: month_report_fixture FOLDER RECORDS DEVICES YYYY-MM
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/text.h"
#include "server/core/message.h"
#include "server/storage/call_type.h"
#include "server/storage/record_lines.h"

namespace {

class FixedClock : public platform::Clock {
 public:
  platform::Seconds Now() const override { return 1700000000; }
};

// A small generator of our own: the same figures on every machine.
class Numbers {
 public:
  uint32_t Next(uint32_t below) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33) % below;
  }

 private:
  uint64_t state_ = 42;
};

struct Call {
  std::string text;  // the record message, 8-bit
  pelmora::CallType type;
};

Call MakeCall(Numbers& numbers, const std::string& mac, int year, int month, int day, long serial) {
  static const char* kTypes[] = {"OU", "OU", "OU", "OU", "OU", "OU", "IN", "IN", "FW", "LO"};
  const std::string type = kTypes[numbers.Next(10)];
  char cdpn[32];
  pelmora::CallType call_type = pelmora::CallType::kLocal;
  switch (numbers.Next(5)) {
    case 0:
      std::snprintf(cdpn, sizeof cdpn, "0755%08u", numbers.Next(100000000));
      break;
    case 1:
      std::snprintf(cdpn, sizeof cdpn, "13%09u", numbers.Next(1000000000));
      break;
    case 2:
      std::snprintf(cdpn, sizeof cdpn, "010%08u", numbers.Next(100000000));
      call_type = pelmora::CallType::kDomestic;
      break;
    case 3:
      std::snprintf(cdpn, sizeof cdpn, "00852%08u", numbers.Next(100000000));
      call_type = pelmora::CallType::kInternational;
      break;
    default:
      std::snprintf(cdpn, sizeof cdpn, "8%03u", numbers.Next(1000));
      call_type = pelmora::CallType::kInternalLine;
      break;
  }
  if (type == "LO") call_type = pelmora::CallType::kInternalLine;
  const uint32_t second_of_day = numbers.Next(86400);
  char text[512];
  std::snprintf(text, sizeof text,
                "RECORD:ID=%ld&RID=%ld-1&ACCOUNT=8%03u&CPN=8%03u&COUNT=1&CDPN=%s&TYPE=%s&"
                "ROUTE=%s&MAC=%s&TIME-S=%02d%02d%02d%02u%02u%02u&DURATION=%u&TRUNKN=%u&",
                serial, serial, numbers.Next(200), numbers.Next(200), cdpn, type.c_str(),
                type == "LO" ? "IC" : "OG", mac.c_str(), year % 100, month, day,
                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60,
                numbers.Next(900), numbers.Next(32));
  return {text, call_type};
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

int main(int argc, char** argv) {
  int year = 0, month = 0;
  if (argc != 5 || std::sscanf(argv[4], "%d-%d", &year, &month) != 2 || month < 1 || month > 12) {
    std::fprintf(stderr, "usage: %s FOLDER RECORDS DEVICES YYYY-MM\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const long records = std::atol(argv[2]);
  const int devices = std::atoi(argv[3]);
  const int days = DaysInMonth(year, month);
  FixedClock clock;
  Numbers numbers;
  long serial = 0;
  std::ofstream(folder / "Pelmora.ini", std::ios::binary) << "AREACODE=0755\r\n";
  for (int d = 0; d < devices; ++d) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", d / 256, d % 256);
    const std::string device = pelmora::DeviceNameA(mac);
    const bool encrypted = d % 4 == 3;
    const std::filesystem::path base = folder / "rec" / device;
    std::filesystem::create_directories(base / "new");
    std::filesystem::create_directories(base / "old");
    // This device's share, spread over the days.
    const long mine = records / devices + (d < records % devices ? 1 : 0);
    for (int day = 1; day <= days; ++day) {
      const long today = mine / days + (day <= mine % days ? 1 : 0);
      if (today == 0) continue;
      char name[32];
      std::snprintf(name, sizeof name, "CDR_%04d_%02d_%02d.txt", year, month, day);
      std::ofstream new_file(base / "new" / name, std::ios::binary);
      std::ofstream old_file(base / "old" / name, std::ios::binary);
      new_file << pelmora::HeaderTextA(pelmora::Layout::kNewTxt, device);
      old_file << pelmora::HeaderTextA(pelmora::Layout::kOldTxt, device);
      for (long i = 0; i < today; ++i) {
        const Call call = MakeCall(numbers, mac, year, month, day, ++serial);
        if (encrypted) {
          pelmora::FieldMap map;
          pelmora::DecodeMessage(platform::GbkToWide(call.text), &map);
          map.Set(L"RID", pelmora::PadRid(map.Get(L"RID")));
          const std::wstring_view word = pelmora::CallTypeWord(call.type);
          new_file << platform::WideToGbk(pelmora::NewTxtLine(map, word)) << "\r\n";
          map.Set(L"COUNT", L"");
          const std::wstring end =
              pelmora::EndTimeText(map.Get(L"TIME-S"), map.Get(L"DURATION"), clock);
          old_file << platform::WideToGbk(pelmora::OldTxtLine(map, word, end)) << "\r\n";
        } else {
          const pelmora::RecordFieldsA fields = pelmora::ExtractRecordFields(call.text);
          const std::string rid = pelmora::PadRidA(fields[pelmora::kFieldRid]);
          const std::string& word = pelmora::CallTypeWordGbk(call.type);
          const std::string end =
              pelmora::EndTimeTextA(fields[pelmora::kFieldTimeS], fields[pelmora::kFieldDuration]);
          new_file << pelmora::NewTxtLineA(fields, rid, word, end) << "\r\n";
          old_file << pelmora::OldTxtLineA(fields, rid, word, end) << "\r\n";
        }
      }
    }
  }
  std::printf("%ld records of %d devices in %04d-%02d under %s\n", serial, devices, year, month,
              folder.c_str());
  return 0;
}
