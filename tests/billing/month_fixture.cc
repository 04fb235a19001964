/*
 * Writes months of call records to disk for the report tests: settings, tariff, departments, day
 * files and, for the hand-made month, a workbook. A call starts as a Call literal, a row of the
 * guides' table or a loop counter, and becomes a fixed-width line through one of the format
 * strings. Lines are joined behind a header, with a caption line in new/ but not in old/, and go
 * through Write, which makes the folders. The tests' expected totals, copy counts and line numbers
 * depend on these exact records, so a changed call or an added line changes those expectations
 * too.
 */
#include "tests/billing/month_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <map>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "server/billing/ini_text.h"
#include "server/billing/tariff.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/compound_file.h"
#include "tests/support/test_support.h"

namespace pelmora::billing {
namespace {

using testing::Gbk;

// The day files' formats: the 8-bit path's count bytes, the wide path's characters.
constexpr char kNewTxtA[] =
    "%-17s %-15s %-24s 1  %-24s %-16s   %-4s %-4s %-12s %-12s %-5s %-32s \r\n";
// The old/ layout has no count column, puts the route after the duration and the account last;
// OldLineA's arguments follow this order.
constexpr char kOldTxtA[] = "%-19s %-24s %-24s %-16s   %-2s %-12s %-12s %-5s %-2s %-32s %-15s\r\n";
// Widths here count characters, and a Chinese character becomes two bytes in GBK. A two-character
// word padded to 16 makes 18 bytes; a four-character word padded to 14 in the long format also
// makes 18, so the columns after it line up in bytes.
constexpr wchar_t kNewTxtShortWord[] =
    L"%-19ls %-15ls %-24ls %-2ls %-24ls %-16ls %-4ls %-4ls %-12ls %-12ls %-5ls %-32ls \r\n";
constexpr wchar_t kNewTxtLongWord[] =
    L"%-19ls %-15ls %-24ls %-2ls %-24ls %-14ls %-4ls %-4ls %-12ls %-12ls %-5ls %-32ls \r\n";
// One width serves words of any length here, so the byte columns after the word shift: 14 bytes
// for a two-character word, 16 for a four-character one.
constexpr wchar_t kOldTxt[] =
    L"%-19ls %-24ls %-24ls %-12ls %-2ls %-16ls %-12ls %-5ls %-2ls %-32ls %-15ls\r\n";
constexpr char kCaptions[] =
    " Call-ID           Account           CPN                  Count CDPN                   "
    "Teletype            Type Route Time-S       Time-E     Duration Trunk-N                "
    "          \r\n";

// The fields are filled by position, so their order must match the literals below. They are text
// as it stands in the file; nothing here checks the duration against the two times.
struct Call {
  const char* rid;
  const char* account;
  const char* cpn;
  const char* cdpn;
  // Wide, because NewLine and OldLine pad it by characters, while NewLineA and OldLineA turn it
  // into GBK first.
  const wchar_t* word;
  const char* type;
  const char* route;
  // Local time as yymmddhhmmss, as is time_e.
  const char* time_s;
  const char* time_e;
  const char* duration;
  const char* trunk;
};

// The word is GBK before it is padded, so %-16s counts bytes: a two-character word gets 12 blanks.
// The count column is the literal 1 in the format, hence no argument for it.
std::string NewLineA(const Call& c) {
  char line[512];
  std::snprintf(line, sizeof line, kNewTxtA, c.rid, c.account, c.cpn, c.cdpn, Gbk(c.word).c_str(),
                c.type, c.route, c.time_s, c.time_e, c.duration, c.trunk);
  return line;
}

std::string OldLineA(const Call& c) {
  char line[512];
  std::snprintf(line, sizeof line, kOldTxtA, c.rid, c.cpn, c.cdpn, Gbk(c.word).c_str(), c.type,
                c.time_s, c.time_e, c.duration, c.route, c.trunk, c.account);
  return line;
}

std::wstring W(const char* text) { return platform::AnsiToWide(text); }

// Pads in characters and converts the finished line to GBK afterwards; converting first would
// change the widths. Words longer than two characters take the narrower column.
std::string NewLine(const Call& c, const char* count) {
  wchar_t line[512];
  std::swprintf(line, std::size(line), std::wcslen(c.word) > 2 ? kNewTxtLongWord : kNewTxtShortWord,
                W(c.rid).c_str(), W(c.account).c_str(), W(c.cpn).c_str(), W(count).c_str(),
                W(c.cdpn).c_str(), c.word, W(c.type).c_str(), W(c.route).c_str(),
                W(c.time_s).c_str(), W(c.time_e).c_str(), W(c.duration).c_str(),
                W(c.trunk).c_str());
  return Gbk(line);
}

std::string OldLine(const Call& c) {
  wchar_t line[512];
  std::swprintf(line, std::size(line), kOldTxt, W(c.rid).c_str(), W(c.cpn).c_str(),
                W(c.cdpn).c_str(), c.word, W(c.type).c_str(), W(c.time_s).c_str(),
                W(c.time_e).c_str(), W(c.duration).c_str(), W(c.route).c_str(), W(c.trunk).c_str(),
                W(c.account).c_str());
  return Gbk(line);
}

void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  testing::WriteFileBytes(path, bytes);
}

// The first line of a day file, naming the device; it counts in the line numbers that the report's
// messages give.
std::string Header(const char* device) { return std::string("#2.0.0.10&") + device + "\r\n"; }

// The workbook case's file: a sheet per day, its columns, one row.
std::string Workbook() {
  xls::Biff8Workbook workbook;
  EXPECT_FALSE(
      workbook.AddSheet(u"06", {u"帐号", u"类型", u"主叫", u"被叫", u"时间", u"时长", u"线路"})
          .failed());
  std::vector<xls::TextCell> row;
  // One value per heading of the sheet, in the same order; the loop's 7 must match both. The
  // duration 00:04:00 is the 240 s that the report shows.
  const std::u16string values[] = {u"8004",     u"OU",       u"8004", u"075511112222",
                                   u"10:00:00", u"00:04:00", u"OG"};
  for (uint16_t i = 0; i < 7; ++i) row.push_back({i, values[i]});
  EXPECT_FALSE(workbook.AppendRow(0, row).failed());
  return xls::WriteCompoundFile(u"Workbook", workbook.Serialize());
}

// yymmddhhmmss of `date` ("2024-07-01") and `time` ("09:15") plus `seconds`.
std::string DayFileTime(const std::string& date, const std::string& time, long seconds) {
  using namespace std::chrono;
  const year_month_day day{year{std::stoi(date.substr(0, 4))},
                           month{static_cast<unsigned>(std::stoi(date.substr(5, 2)))},
                           std::chrono::day{static_cast<unsigned>(std::stoi(date.substr(8, 2)))}};
  // Reckoned as plain calendar time without a time zone, so no daylight-saving change can shift a
  // result. The seconds may run past midnight: 2024-07-01 23:59 plus 120 gives 240702000100.
  const sys_seconds at = sys_days{day} + hours{std::stoi(time.substr(0, 2))} +
                         minutes{std::stoi(time.substr(3, 2))} + std::chrono::seconds{seconds};
  // The date is taken again from the sum, since the added seconds may have moved it to the next
  // day.
  const sys_days midnight = floor<days>(at);
  const year_month_day date_of{midnight};
  const hh_mm_ss of_day{at - midnight};
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02u%02u%02d%02d%02d",
                static_cast<int>(date_of.year()) % 100, static_cast<unsigned>(date_of.month()),
                static_cast<unsigned>(date_of.day()), static_cast<int>(of_day.hours().count()),
                static_cast<int>(of_day.minutes().count()),
                static_cast<int>(of_day.seconds().count()));
  return text;
}

}  // namespace

void WriteTariff(const std::filesystem::path& folder, const std::wstring& local_rule) {
  Write(folder / "tariff.ini", Gbk(L"charged = OU FW\n[本地]\n" + local_rule +
                                   L"[国内]\nmatch = 国内长途\nunit = 60 30\n"
                                   L"[香港]\nmatch = 00852\nunit = 60 100\n"));
}

// Binary mode keeps the CR LF as given. The temporary stream closes at the end of the statement,
// so a report run straight afterwards reads the added bytes.
void AppendBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Yields seven rated calls: four of device a, two of device b and the workbook's row. Device a has
// nine lines for its four calls and device b three lines for two, which makes the six copies left
// out.
void WriteHandMadeMonth(const std::filesystem::path& folder) {
  testing::WriteConfigFile(folder / "Pelmora.ini",
                           "AREACODE=0755\r\nPATH=" + (folder / "cdr").string() + "\r\n");
  // The local rule charges 20 fen for the first 180 s, then 10 for each minute begun: 200 s cost
  // 30 fen.
  WriteTariff(folder, L"match = 市话\nfirst = 180 20\nunit = 60 10\n");
  Write(folder / "departments.ini", Gbk(L"[财务部]\n8001-8009\n[销售部]\n8101\n"));

  // The plain channel's device: each record in new/ and in old/.
  const char* a = "02-00-00-00-00-0a";
  const Call a1 = {
      "00000000000000101-1", "8001", "8001", "075512345678", L"市话", "OU", "OG", "240503090000",
      "240503090320",        "200",  "1"};
  // One second over a minute, so two units of 30 fen are charged. The account is empty, and the
  // report books the call to 8101, the calling number.
  const Call a2 = {"00000000000000102-1", "",   "8101", "01012345678",
                   L"国内长途",           "OU", "OG",   "240503093000",
                   "240503093101",        "61", "2"};
  // Incoming, and the tariff charges OU and FW only: its 100 s count in the totals at no cost.
  const Call a3 = {
      "00000000000000103-1", "8002",         "13800000000", "8002", L"市话", "IN", "IG",
      "240503100000",        "240503100140", "100",         "5"};
  const Call a4 = {"00000000000000104-1", "8005",         "8005", "95555", L"特服电话", "OU", "OG",
                   "240503110000",        "240503110050", "50",   "3"};
  const std::filesystem::path rec_a = folder / "rec" / a;
  Write(rec_a / "new" / "CDR_2024_05_03.txt", Header(a) + kCaptions + NewLineA(a1) + NewLineA(a2) +
                                                  NewLineA(a2) + NewLineA(a3) + NewLineA(a4));
  Write(rec_a / "old" / "CDR_2024_05_03.txt",
        Header(a) + OldLineA(a1) + OldLineA(a2) + OldLineA(a3) + OldLineA(a4));
  // Other months.
  const Call june = {
      "00000000000000105-1", "8001", "8001", "075512345678", L"市话", "OU", "OG", "240601090000",
      "240601091000",        "600",  "1"};
  Write(rec_a / "new" / "CDR_2024_06_01.txt", Header(a) + kCaptions + NewLineA(june));
  // The June call again under an April name: neither the file's date nor the line's falls in May.
  Write(rec_a / "old" / "CDR_2024_04_30.txt", Header(a) + OldLineA(june));

  // The encrypted channel's device under PATH: a segment in old/, the call in new/, and a
  // forwarded call whose line shows the word of the call before it.
  const char* b = "02-00-00-00-00-0b";
  const Call b1 = {"00000000000000201-1", "",    "8003", "0085212345678",
                   L"国际长途",           "OU",  "OG",   "240504230000",
                   "240504230205",        "125", "6"};
  // The number begins with the area code 0755, so the report rates it as local despite its word:
  // 30 s lie within the first 180 s and cost 20 fen.
  const Call b2 = {"00000000000000202-1", "8101", "8101", "075587654321",
                   L"国际长途",           "FW",   "OG",   "240504233000",
                   "240504233030",        "30",   "7"};
  const std::filesystem::path cdr_b = folder / "cdr" / b;
  Write(cdr_b / "old" / "CDR_2024_05_04.txt", Header(b) + OldLine(b1));
  Write(cdr_b / "new" / "CDR_2024_05_04.txt",
        Header(b) + kCaptions + NewLine(b1, "1") + NewLine(b2, "1"));

  // An incomplete record: counted, not rated.
  const Call c1 = {"00000000000000301-1", "8001",         "8001", "?", L"市话", "OU", "OG",
                   "240505080000",        "240505080100", "60",   "1"};
  Write(folder / "cdr" / "err" / "02-00-00-00-00-0c" / "old" / "CDR_2024_05_05.txt",
        Header("02-00-00-00-00-0c") + OldLine(c1));

  Write(folder / "rec" / "xls" / "202405.xls", Workbook());
}

void WriteWorkedMonth(const std::filesystem::path& docs, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  testing::WriteConfigFile(folder / "Pelmora.ini", "AREACODE=0755\r\n");
  Write(folder / "tariff.ini", DefaultTariffText());
  Write(folder / "departments.ini",
        std::string(platform::kUtf8ByteOrderMark) +
            testing::ReadFileBytes(docs / "billing" / "departments-ini.txt"));

  // TYPE ACCOUNT CDPN date time seconds word (then what the guides say it costs).
  const std::wstring table = DecodeIniText(std::string(platform::kUtf8ByteOrderMark) +
                                           testing::ReadFileBytes(docs / "billing" / "calls.txt"));
  std::vector<std::vector<std::string>> rows;
  // Without any line break find gives npos, and adding 1 wraps to 0; the loop then does not run
  // and the check for empty rows fails.
  size_t start = table.find(L'\n') + 1;  // after the heading
  while (start > 0 && start < table.size()) {
    size_t end = table.find(L'\n', start);
    if (end == std::wstring::npos) end = table.size();
    std::vector<std::string> row;
    for (const std::wstring& value : Tokens(table.substr(start, end - start), false)) {
      row.push_back(platform::WideToGbk(value));
    }
    if (!row.empty()) rows.push_back(row);
    start = end + 1;
  }
  // A failed ASSERT returns from this function only; the caller goes on, with the settings written
  // but no day files.
  ASSERT_FALSE(rows.empty());

  // The day files by the calls' start dates, in the order of the table.
  const char* device = "02-00-00-01-02-03";
  std::map<std::string, std::pair<std::string, std::string>> days;  // date: new, old
  // Raised before use, so the first call is 9101. Up to 99 rows stay below 9200, the number of the
  // incomplete record further down.
  int rid = 9100;
  for (const std::vector<std::string>& row : rows) {
    ASSERT_GE(row.size(), 7u);
    const std::string& type = row[0];
    // For an incoming call the table's account is the extension that was called, so an outside
    // number stands in as the caller.
    const std::string cpn = type == "IN" ? "01087654321" : row[1];
    const bool internal = platform::GbkToWide(row[6]) == L"内线";
    char id[24];
    std::snprintf(id, sizeof id, "%017d-1", ++rid);
    const std::string word = row[6];
    const std::string time_s = DayFileTime(row[3], row[4], 0);
    const std::string time_e = DayFileTime(row[3], row[4], std::stol(row[5]));
    char line[512];
    // The row's word is GBK already, so the format is used directly; the arguments keep NewLineA's
    // order.
    std::snprintf(line, sizeof line, kNewTxtA, id, row[1].c_str(), cpn.c_str(), row[2].c_str(),
                  word.c_str(), type.c_str(), internal ? "IC" : "IP", time_s.c_str(),
                  time_e.c_str(), row[5].c_str(), internal ? "0" : "1");
    // Filed by start date, so a call that runs past midnight stays in the file of the day it
    // began.
    std::pair<std::string, std::string>& files = days[row[3]];
    files.first += line;
    std::snprintf(line, sizeof line, kOldTxtA, id, cpn.c_str(), row[2].c_str(), word.c_str(),
                  type.c_str(), time_s.c_str(), time_e.c_str(), row[5].c_str(),
                  internal ? "IC" : "IP", internal ? "0" : "1", row[1].c_str());
    files.second += line;
  }
  auto write_day = [&](const std::filesystem::path& tree, const std::string& date,
                       const std::string& new_lines, const std::string& old_lines) {
    const std::string name =
        "CDR_" + date.substr(0, 4) + "_" + date.substr(5, 2) + "_" + date.substr(8, 2) + ".txt";
    Write(tree / "new" / name, Header(device) + kCaptions + new_lines);
    Write(tree / "old" / name, Header(device) + old_lines);
  };
  for (const auto& [date, lines] : days) {
    write_day(folder / "rec" / device, date, lines.first, lines.second);
  }
  // A call whose record came without its called number.
  const Call incomplete = {"00000000000009200-1", "8012",         "8012", "?", L"市话", "OU", "IP",
                           "240708093000",        "240708093200", "120",  "1"};
  write_day(folder / "rec" / "err" / device, "2024-07-08", NewLineA(incomplete),
            OldLineA(incomplete));
}

void WriteGeneratedMonth(const std::filesystem::path& folder, long calls) {
  testing::WriteConfigFile(folder / "Pelmora.ini", "AREACODE=0755\r\n");
  const char* device = "02-00-00-00-00-0d";
  std::string day_files[31];
  for (long i = 0; i < calls; ++i) {
    const int day = static_cast<int>(i % 31) + 1;
    char rid[32], time_s[16];
    // A distinct number per call, so that none is taken for a copy of another.
    std::snprintf(rid, sizeof rid, "%019ld", i + 1);
    // Days turn fastest, then hours, then minutes (744 is 31 days of 24 hours): i = 1000 gives
    // 240509080100. Start times repeat after 44,640 calls, and then only the record number tells
    // two calls apart.
    std::snprintf(time_s, sizeof time_s, "2405%02d%02ld%02ld00", day, i / 31 % 24, i / 744 % 60);
    day_files[day - 1] += NewLineA(
        {rid, "8001", "8001", "075512345678", L"市话", "OU", "OG", time_s, time_s, "60", "1"});
  }
  // Writes all 31 files; with fewer than 31 calls the later ones hold just the header and
  // captions.
  for (int day = 1; day <= 31; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "CDR_2024_05_%02d.txt", day);
    Write(folder / "rec" / device / "new" / name, Header(device) + kCaptions + day_files[day - 1]);
  }
}

}  // namespace pelmora::billing
