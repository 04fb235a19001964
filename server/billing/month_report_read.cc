// Reading a month: the device folders of the records trees, their day files day by day with
// the copies of one device's day left out, the err branch counted, and the month's workbook.
#include "server/billing/month_report_read.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/text.h"
#include "server/core/format_text.h"
#include "server/core/time_text.h"
#include "server/storage/day_file_values.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/compound_file.h"

namespace pelmora::billing {
namespace {

// The branch of a records tree for incomplete records: not a device.
constexpr wchar_t kErrorBranch[] = L"err";
// The folder of the monthly workbooks below rec: not a device either.
constexpr wchar_t kWorkbookFolder[] = L"xls";
// The workbook's columns, as the workbook case writes them.
constexpr std::wstring_view kWorkbookColumns[] = {L"帐号", L"类型", L"主叫", L"被叫",
                                                  L"时间", L"时长", L"线路"};

// The folder and file lines go out through Complain, which also counts a bad file; the line and
// row messages are written straight to `err_`, beside a step of `bad_lines`.
constexpr char kUnreadableFolderLine[] = "pelmora: cannot read the folder %s: %s\n";
constexpr char kUnreadableFileLine[] = "pelmora: cannot read %s: %s\n";
constexpr char kBadLine[] = "pelmora: %s line %d left out: not a line of the day file's layout\n";
constexpr char kBadWorkbookLine[] = "pelmora: the workbook %s cannot be read: %s\n";
constexpr char kBadRowLine[] = "pelmora: %s sheet %s row %d left out: its time cannot be read\n";

std::string Shown(std::wstring_view text) { return platform::WideToAnsi(text); }
// Line and row numbers pass through here so that FormatTextA gets one signed type, whatever size_t
// is on the platform.
long long Count(size_t n) { return static_cast<long long>(n); }

// `month` must be 1-12, as it indexes the table directly. February has 29 days in 2024 and 2000,
// but 28 in 1900, a century not divisible by 400.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// 5 March 2024 gives CDR_2024_03_05.txt; the padding zeros belong to the name.
std::wstring DayFileName(int year, int month, int day) {
  char name[32];
  std::snprintf(name, sizeof name, "CDR_%04d_%02d_%02d.txt", year, month, day);
  return platform::AnsiToWide(name);
}

// The two digits at `at`, or -1.
int Pair(std::wstring_view text, size_t at) {
  // The length is checked first, so a short text gives -1 instead of a read past its end. Real
  // pairs are 0 to 99, so -1 cannot be mistaken for one.
  if (text.size() < at + 2) return -1;
  const wchar_t a = text[at], b = text[at + 1];
  if (a < L'0' || a > L'9' || b < L'0' || b > L'9') return -1;
  return (a - L'0') * 10 + (b - L'0');
}

// TIME-S yymmddhhmmss; a value that is not twelve digits gives the day file's day at midnight.
platform::CivilTime StartOf(std::wstring_view time_s, int year, int month, int day) {
  // The fallback is whole from the beginning: one bad pair anywhere returns the file's day at
  // midnight, not a mix of both dates.
  platform::CivilTime start{year, month, day, 0, 0, 0};
  int pairs[6];
  for (size_t i = 0; i < 6; ++i) {
    pairs[i] = Pair(time_s, 2 * i);
    if (pairs[i] < 0) return start;
  }
  // "240305142530" becomes 2024-03-05 14:25:30; the two-digit year always counts from 2000.
  return {2000 + pairs[0], pairs[1], pairs[2], pairs[3], pairs[4], pairs[5]};
}

// "hh:mm:ss" (hours of any number of digits) as seconds; -1 when it is none.
int64_t ClockSeconds(std::wstring_view text) {
  int64_t parts[3] = {0, 0, 0};
  size_t part = 0;
  bool digits = false;
  for (wchar_t c : text) {
    if (c == L':') {
      // A colon needs a digit before it, and a third colon is refused here, before `part` could
      // index past the three parts.
      if (!digits || ++part > 2) return -1;
      digits = false;
    } else if (c >= L'0' && c <= L'9' && parts[part] < 100000000) {
      // The bound tested above keeps a part at 999,999,999 or less, so neither this step nor the
      // hours times 3600 can overflow.
      parts[part] = parts[part] * 10 + (c - L'0');
      digits = true;
    } else {
      return -1;
    }
  }
  // Both colons and a digit after the last one are required: "01:02:03" gives 3723, while "12:30"
  // and "12:30:" give -1. Minutes and seconds are not held below 60, so "00:90:00" gives 5400.
  if (part != 2 || !digits) return -1;
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

// One place where a device's files lie. `root` is the folder handed to the file system with each
// read; a device present in both trees has two of these under one name.
struct DeviceFolder {
  std::wstring root, folder;
};

// FindDevices is called once per tree and must come before ReadDevices, which walks what it
// gathered. Every call found goes straight to the callback, so the calls themselves are not kept
// here.
class MonthReader {
 public:
  // The file system, `err`, `call` and `counts` are held by reference and must outlive the reader.
  MonthReader(platform::FileSystem& files, int year, int month, std::ostream& err,
              const std::function<void(const MonthCall&)>& call, MonthReportCounts* counts)
      : files_(files), year_(year), month_(month), err_(err), call_(call), counts_(*counts) {}

  // The device folders of a tree (below `root`), by name; the err branch's apart.
  void FindDevices(const std::wstring& root, const std::wstring& tree) {
    ListDevices(root, tree, &devices_);
    // The err branch has device folders of its own below it, so the same listing serves, with a
    // separate map as its target.
    ListDevices(root, platform::JoinPath(tree, kErrorBranch), &incomplete_);
  }

  // Complete records first, then the err branch in a pass of its own. The second pass reports no
  // progress and hands out no calls; it only adds to the counts.
  void ReadDevices(const ReportProgress& progress) {
    size_t done = 0;
    for (const auto& [device, folders] : devices_) {
      // `done` is the number of devices finished before this one: 0 for the first, and one less
      // than the total for the last.
      if (progress) progress(device, done++, devices_.size(), counts_.calls);
      // Set once per device, because TakeValues fills the other fields and leaves this one alone.
      call_values_.device = device;
      for (int day = 1; day <= DaysInMonth(year_, month_); ++day) {
        // The keys live for one device's day, across all its folders and both branches. Clearing
        // them further in would count a line again when it stands in new/ and old/, or in both
        // trees; clearing them less often would let memory grow with the month.
        keys_.clear();
        for (const DeviceFolder& folder : folders) {
          for (const auto& [layout, branch] :
               {std::pair{Layout::kNewTxt, L"new"}, std::pair{Layout::kOldTxt, L"old"}}) {
            ReadDayFile(folder, branch, layout, day, false);
          }
        }
      }
    }
    for (const auto& [device, folders] : incomplete_) {
      for (int day = 1; day <= DaysInMonth(year_, month_); ++day) {
        // Starting from empty keys here too means an err record is compared with other err records
        // alone, not with the complete ones read above.
        keys_.clear();
        for (const DeviceFolder& folder : folders) {
          for (const auto& [layout, branch] :
               {std::pair{Layout::kNewTxt, L"new"}, std::pair{Layout::kOldTxt, L"old"}}) {
            ReadDayFile(folder, branch, layout, day, true);
          }
        }
      }
    }
  }

  // The month's workbook: rec/xls/YYYYMM.xls, a sheet per day ("01", "01 2", ...).
  void ReadWorkbook(const std::wstring& server_folder) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d%02d.xls", year_, month_);
    const std::wstring path = platform::JoinPath(
        platform::JoinPath(platform::JoinPath(server_folder, L"rec"), kWorkbookFolder),
        platform::AnsiToWide(name));
    std::string file;
    const platform::FileResult read = files_.ReadWholeFile(path, server_folder, &file);
    // A month without a workbook is normal: nothing is said and no bad file is counted.
    if (read.status == platform::FileStatus::kNotFound) return;
    if (!read.ok()) return Complain(FormatTextA(kUnreadableFileLine, {Shown(path), read.text}));
    std::string copy;
    std::string_view stream;
    std::u16string stream_name;
    xls::Biff8Workbook workbook;
    xls::CodecError error =
        xls::ReadCompoundStream(file, u"Workbook", u"Book", &copy, &stream, &stream_name);
    // Parse gets a string of its own, since `stream` is just a view of bytes held elsewhere. For
    // that reason the two buffers are cleared after this step and not before it.
    if (!error.failed()) error = xls::Biff8Workbook::Parse(std::string(stream), &workbook);
    if (error.failed()) {
      return Complain(FormatTextA(kBadWorkbookLine, {Shown(path), Shown(ErrorMessage(error))}));
    }
    file.clear();
    copy.clear();
    MonthCall& call = call_values_;
    // This wipes what the last day-file line left behind. A workbook row sets no RID, call-type
    // word or trunk, so without the reset each row would carry those of an unrelated call.
    call = MonthCall{};
    call.device = kWorkbookDevice;
    call.from_workbook = true;
    for (size_t sheet = 0; sheet < workbook.sheet_count(); ++sheet) {
      const std::wstring sheet_name = Wide(workbook.sheet_name(sheet));
      // The first two characters alone decide the day, so "01" and "01 2" are both day 1. A name
      // without two leading digits gives -1 and is passed over, as is "31" in a month of 30 days.
      const int day = Pair(sheet_name, 0);
      if (day < 1 || day > DaysInMonth(year_, month_)) continue;
      const std::vector<std::vector<std::u16string>> rows = workbook.TextRows(sheet);
      if (rows.empty()) continue;
      // The columns by their names in the first row, as the workbook's driver finds them.
      size_t at[std::size(kWorkbookColumns)];
      for (size_t c = 0; c < std::size(kWorkbookColumns); ++c) {
        // SIZE_MAX marks a caption that is not found. It is never below a row's size, so `value`
        // returns an empty text for it, by the same test that covers rows shorter than the caption
        // row.
        at[c] = SIZE_MAX;
        for (size_t i = 0; i < rows[0].size(); ++i) {
          if (Wide(rows[0][i]) == kWorkbookColumns[c]) at[c] = i;
        }
      }
      auto value = [&](const std::vector<std::u16string>& row, size_t c) {
        return at[c] < row.size() ? Wide(row[at[c]]) : std::wstring();
      };
      for (size_t r = 1; r < rows.size(); ++r) {
        const std::wstring time = value(rows[r], 4);
        const int64_t of_day = ClockSeconds(time);
        // A time of day must lie in 00:00:00 to 23:59:59; 24:00:00 is refused. The message says r
        // + 1 because the caption row counts as row 1.
        if (of_day < 0 || of_day >= 24 * 3600) {
          err_ << FormatTextA(kBadRowLine, {Shown(path), Shown(sheet_name), Count(r + 1)});
          ++counts_.bad_lines;
          continue;
        }
        call.account = value(rows[r], 0);
        call.type_code = value(rows[r], 1);
        call.cpn = value(rows[r], 2);
        call.cdpn = value(rows[r], 3);
        call.route = value(rows[r], 6);
        // The date comes from the month and the sheet's name, the time from the cell: 51330
        // seconds give 14:15:30.
        call.start = {year_,
                      month_,
                      day,
                      static_cast<int>(of_day / 3600),
                      static_cast<int>(of_day / 60 % 60),
                      static_cast<int>(of_day % 60)};
        // A duration that cannot be read comes back as -1 and becomes 0, so the call stays in the
        // report; an unreadable time, in contrast, drops the row.
        call.seconds = std::max<int64_t>(0, ClockSeconds(value(rows[r], 5)));
        ++counts_.workbook_rows;
        ++counts_.calls;
        call_(call);
      }
    }
  }

 private:
  // UTF-16 to wchar_t. Where wchar_t has 16 bits the units are copied as they are; where it has
  // 32, a surrogate pair becomes one character, and a lone half is copied unchanged.
  static std::wstring Wide(std::u16string_view text) {
    std::wstring wide;
    for (size_t i = 0; i < text.size(); ++i) {
      const char32_t c = text[i];
      if (sizeof(wchar_t) == 4 && c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() &&
          text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The `++i` also steps over the low
        // half, so it is not added again.
        wide.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00)));
      } else {
        wide.push_back(static_cast<wchar_t>(c));
      }
    }
    return wide;
  }

  void ListDevices(const std::wstring& root, const std::wstring& tree,
                   std::map<std::wstring, std::vector<DeviceFolder>>* devices) {
    std::vector<platform::FolderEntry> entries;
    const platform::FileResult listed = files_.ListFolder(tree, &entries);
    // A tree or err branch that does not exist simply has no devices; other failures are reported
    // and counted.
    if (listed.status == platform::FileStatus::kNotFound) return;
    if (!listed.ok()) {
      return Complain(FormatTextA(kUnreadableFolderLine, {Shown(tree), listed.text}));
    }
    for (const platform::FolderEntry& entry : entries) {
      // Folders are added to the device's list, not put in place of it, so a second tree with the
      // same device name extends the first one's entry.
      if (!entry.is_folder || entry.name == kErrorBranch || entry.name == kWorkbookFolder) {
        continue;
      }
      (*devices)[entry.name].push_back({root, platform::JoinPath(tree, entry.name)});
    }
  }

  void ReadDayFile(const DeviceFolder& folder, const wchar_t* branch, Layout layout, int day,
                   bool incomplete) {
    const std::wstring path = platform::JoinPath(platform::JoinPath(folder.folder, branch),
                                                 DayFileName(year_, month_, day));
    // `rest`, and every line cut from it, are views into `bytes_`, which must therefore stay
    // untouched until the loop ends.
    const platform::FileResult read = files_.ReadWholeFile(path, folder.root, &bytes_);
    if (read.status == platform::FileStatus::kNotFound) return;
    if (!read.ok()) return Complain(FormatTextA(kUnreadableFileLine, {Shown(path), read.text}));
    std::string_view rest = bytes_;
    // Every line advances `index`, blank ones and headers included, so index + 1 in a message is
    // the line's number in the file.
    for (size_t index = 0; !rest.empty(); ++index) {
      const size_t end = rest.find('\n');
      std::string_view text = rest.substr(0, end);
      // The last line may lack its line end; then everything left is removed and the loop stops.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (text.empty() || IsDayFileHeader(layout, index, text)) continue;
      // NewKey and TakeValues both work on what this call leaves in `values_`, so they may run
      // only after it returned true.
      const bool read_values = values_.Read(layout, text);
      if (incomplete) {
        // A line of the err branch that no layout reads is still a record: its text is its key.
        if (read_values ? NewKey() : keys_.insert(platform::GbkToWide(text)).second) {
          ++counts_.incomplete;
        }
        continue;
      }
      if (!read_values) {
        err_ << FormatTextA(kBadLine, {Shown(path), Count(index + 1)});
        ++counts_.bad_lines;
        continue;
      }
      // The first copy read is the one that counts. As new/ is read before old/, a record in both
      // is taken from new/.
      if (!NewKey()) {
        ++counts_.copies;
        continue;
      }
      TakeValues(day);
      ++counts_.calls;
      // The callback sees an object that the next line overwrites, so it must copy whatever it
      // wants to keep.
      call_(call_values_);
    }
  }

  // Whether the line just read is no copy of one of the device's day read before.
  bool NewKey() {
    using enum DayFileValue;
    // The line end after each value keeps neighbours apart: without it "1", "23" and "12", "3"
    // would give the same key. The key is stored as it is tested, so a second call for the same
    // line would return false.
    key_.clear();
    for (DayFileValue value : {kRid, kTimeS, kCdpn, kDuration}) {
      key_.append(values_[value]);
      key_.push_back(L'\n');  // no value holds a line end
    }
    return keys_.insert(key_).second;
  }

  void TakeValues(int day) {
    using enum DayFileValue;
    MonthCall& call = call_values_;
    call.rid = values_[kRid];
    call.account = values_[kAccount];
    call.cpn = values_[kCpn];
    call.cdpn = values_[kCdpn];
    call.word = values_[kCallType];
    call.type_code = values_[kType];
    call.route = values_[kRoute];
    call.trunk = values_[kTrunk];
    call.start = StartOf(values_[kTimeS], year_, month_, day);
    // A negative duration counts as 0 seconds.
    call.seconds = std::max<int64_t>(0, ReadLeadingInteger(std::wstring_view(values_[kDuration])));
    call.from_workbook = false;
  }

  // For files and folders alone. It returns nothing, so callers can write `return Complain(...)`
  // to report and leave in one step.
  void Complain(const std::string& text) {
    err_ << text;
    ++counts_.bad_files;
  }

  platform::FileSystem& files_;
  const int year_, month_;
  std::ostream& err_;
  const std::function<void(const MonthCall&)>& call_;
  MonthReportCounts& counts_;
  std::map<std::wstring, std::vector<DeviceFolder>> devices_, incomplete_;
  // Kept from line to line and file to file, so that their storage is reused.
  std::string bytes_;
  DayFileValues values_;
  std::wstring key_;
  std::unordered_set<std::wstring> keys_;  // of the device's day being read
  MonthCall call_values_;
};

}  // namespace

void ReadMonth(platform::FileSystem& files, const MonthTrees& trees, int year, int month,
               std::ostream& err, const ReportProgress& progress,
               const std::function<void(const MonthCall&)>& call, MonthReportCounts* counts) {
  MonthReader reader(files, year, month, err, call, counts);
  const std::wstring rec = platform::JoinPath(trees.server_folder, L"rec");
  // The server's folder is the root for rec, while the PATH= tree below is its own root.
  reader.FindDevices(trees.server_folder, rec);
  // When both name the same tree it is listed once; otherwise each line would be read twice, and
  // its second reading would swell the count of copies.
  if (!trees.cdr_path.empty() && trees.cdr_path != rec) {
    reader.FindDevices(trees.cdr_path, trees.cdr_path);
  }
  reader.ReadDevices(progress);
  reader.ReadWorkbook(trees.server_folder);
}

}  // namespace pelmora::billing
