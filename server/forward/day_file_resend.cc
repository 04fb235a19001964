// The resend command: Pelmora.ini, the records trees' device folders, their day files day by
// day, and the rows in batches of one transaction each.
#include "server/forward/day_file_resend.h"

#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "server/core/config_file.h"
#include "server/core/format_text.h"
#include "server/core/settings.h"
#include "server/forward/day_file_rows.h"
#include "server/forward/store_costs.h"

namespace pelmora::forward {
namespace {

// Sends the lines of day files, found in the device folders of up to two records trees, to a store
// client as rows in batches. ResendFromDayFiles checks the settings, connects a client and calls
// ResendDays, which makes one Resend object per pass: FindDevices fills the device map, SendDays
// walks it through SendFile, and Flush sends the gathered rows. Unreadable files, bad lines and
// refused rows are reported and passed over, while a failed insert ends the pass. Batches run on
// across files and devices, so the last rows go out only with the closing Flush in SendDays.
constexpr wchar_t kConfigFileName[] = L"Pelmora.ini";
// The branch of the records tree for incomplete records: not a device, and not resent.
constexpr wchar_t kErrorBranch[] = L"err";
// Rows per transaction, as the forwarder sends them.
constexpr size_t kBatchRows = 1000;

constexpr char kNoStoreLine[] =
    "pelmora: %s has no STORE line: there is no store to resend the records to\n";
constexpr char kBadStoreLine[] = "pelmora: the STORE line of %s cannot be read: %s\n";
constexpr char kNoTlsLine[] =
    "pelmora: the STORE line asks for TLS, which this build cannot give: nothing is sent\n";
constexpr char kStartLine[] =
    "resending the day files from %04d-%02d-%02d on to the store %s as site %s\n";
constexpr char kNoConnectionLine[] = "pelmora: the store %s cannot be reached: %s\n";
constexpr char kStoreFailedLine[] =
    "pelmora: the store stopped taking rows (%s) after %d lines: run the command again; "
    "what the store has already stays one row\n";
constexpr char kRefusedRowLine[] = "pelmora: the store refused the line [%s] (%s): left out\n";
constexpr char kUnreadableFolderLine[] = "pelmora: cannot read the folder %s: %s\n";
constexpr char kUnreadableFileLine[] = "pelmora: cannot read %s: %s\n";
constexpr char kBadLine[] = "pelmora: %s line %d left out: %s\n";
constexpr char kSummaryLine[] =
    "resent %d lines from %d days of %d devices: the store had %d of them already\n";

long long Count(size_t n) { return static_cast<long long>(n); }

std::string Shown(const std::wstring& path) { return platform::WideToAnsi(path); }

// A device folder of a records tree, and the tree's root (no link is followed below it).
struct DeviceFolder {
  std::wstring root, folder;
};

// Packs a date into one number that sorts as the date does: 5 March 2024 becomes (2024 * 100 + 3)
// * 100 + 5 = 20240305.
int DayNumber(const platform::CivilTime& c) { return (c.year * 100 + c.month) * 100 + c.day; }

// The days from `first` to `last`, oldest first.
std::vector<platform::CivilTime> DaysBetween(const platform::CivilTime& first,
                                             const platform::CivilTime& last) {
  std::vector<platform::CivilTime> days;
  // Noon: no change of daylight saving moves it to another day.
  platform::CivilTime day{first.year, first.month, first.day, 12, 0, 0};
  // A `first` later than `last` gives an empty list. Stepping past a month's end relies on the
  // round trip through FromLocalTime and ToLocalTime: 31 January becomes 32 January, which must
  // come back as 1 February. If either conversion fails, the list ends with the day just added.
  while (DayNumber(day) <= DayNumber(last)) {
    days.push_back(day);
    platform::Seconds t = 0;
    ++day.day;
    if (!platform::FromLocalTime(day, &t) || !platform::ToLocalTime(t, &day)) break;
  }
  return days;
}

std::wstring DayFileName(const platform::CivilTime& day) {
  char name[32];
  std::snprintf(name, sizeof name, "CDR_%04d_%02d_%02d.txt", day.year, day.month, day.day);
  return platform::AnsiToWide(name);
}

// One pass over the day files. It holds references to the file system, the client and the error
// stream, so it must not outlive them, and its counts and failure flag are never reset, so each
// pass needs a new object.
class Resend {
 public:
  Resend(platform::FileSystem& files, StoreClient& client, std::string site, platform::Seconds now,
         bool whole_lines_only, std::ostream& err, const billing::CallRater* rater)
      : files_(files),
        client_(client),
        site_(std::move(site)),
        now_(now),
        whole_lines_only_(whole_lines_only),
        err_(err),
        rater_(rater) {}

  // The device folders of rec beside the server and of the records tree of PATH=.
  void FindDevices(const DayFileTrees& trees) {
    // The plain channel files under rec beside the server, the encrypted one under PATH when
    // Pelmora.ini names a usable one.
    const std::wstring rec = platform::JoinPath(trees.server_folder, L"rec");
    FindDevices(trees.server_folder, rec);
    // The two paths are compared as text. If PATH names the rec folder itself, listing it again
    // would send and count each of its lines twice.
    if (!trees.cdr_path.empty() && trees.cdr_path != rec)
      FindDevices(trees.cdr_path, trees.cdr_path);
  }

  // The device folders of the tree at `tree` (below `root`), by name.
  void FindDevices(const std::wstring& root, const std::wstring& tree) {
    std::vector<platform::FolderEntry> entries;
    const platform::FileResult listed = files_.ListFolder(tree, &entries);
    // A tree that does not exist is no error. Any other listing failure is reported and marks the
    // pass as failed, but the other tree is still read.
    if (listed.status == platform::FileStatus::kNotFound) return;
    if (!listed.ok()) {
      Complain(FormatTextA(kUnreadableFolderLine, {Shown(tree), listed.text}));
      return;
    }
    for (const platform::FolderEntry& entry : entries) {
      if (!entry.is_folder || entry.name == kErrorBranch) continue;
      // A device with a folder in both trees gets both under its one name, so it counts as one
      // device.
      devices_[entry.name].push_back({root, platform::JoinPath(tree, entry.name)});
    }
  }

  // Sends the rows of every device's day files of `days`. False when the store failed.
  bool SendDays(const std::vector<platform::CivilTime>& days) {
    // Goes device by device in name order, then by folder, day and layout, old before new. A false
    // from SendFile means the store failed, and the walk stops without another Flush.
    for (const auto& [device, folders] : devices_) {
      const std::string name = platform::WideToAnsi(device);
      for (const DeviceFolder& folder : folders) {
        for (const platform::CivilTime& day : days) {
          for (const auto& [layout, branch] :
               {std::pair{Layout::kOldTxt, L"old"}, std::pair{Layout::kNewTxt, L"new"}}) {
            const std::wstring path =
                platform::JoinPath(platform::JoinPath(folder.folder, branch), DayFileName(day));
            if (!SendFile(folder.root, path, layout, name, day)) return false;
          }
        }
      }
    }
    return Flush();
  }

  bool failed() const { return failed_; }
  DayFileResendCounts counts() const {
    return {lines_, inserted_, days_.size(), devices_sent_.size(), store_error_};
  }

 private:
  bool SendFile(const std::wstring& root, const std::wstring& path, Layout layout,
                const std::string& device, const platform::CivilTime& day) {
    std::string bytes;
    const platform::FileResult read = files_.ReadWholeFile(path, root, &bytes);
    // Most combinations of device, day and layout may have no file, so a missing one is passed
    // over silently. An unreadable one is reported, and true still lets the next files be sent.
    if (read.status == platform::FileStatus::kNotFound) return true;
    if (!read.ok()) {
      Complain(FormatTextA(kUnreadableFileLine, {Shown(path), read.text}));
      return true;
    }
    std::string_view rest = bytes;
    // `index` counts blank lines and headers too, so that index + 1 in a message is the line's
    // real place in the file.
    for (size_t index = 0; !rest.empty(); ++index) {
      const size_t end = rest.find('\n');
      // A line the filer is still writing is read once it is whole.
      if (end == std::string_view::npos && whole_lines_only_) break;
      // For the bytes "a", CR, LF, "b" the first round finds the line feed at 2, takes "a" with
      // its CR, leaves "b" as the rest and then drops the CR. Without a line feed the whole rest
      // is the line, and the loop ends after it.
      std::string_view text = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (text.empty() || IsDayFileHeader(layout, index, text)) continue;
      StoreRow row;
      std::string error;
      if (!MakeDayFileRow({layout, device, text}, site_, now_, &row, &error)) {
        Complain(FormatTextA(kBadLine, {Shown(path), Count(index + 1), error}));
        continue;
      }
      // The cost is added to the finished row before it joins the batch; without a rater the row
      // goes out as MakeDayFileRow made it.
      if (rater_ != nullptr) AddCost(*rater_, &row);
      rows_.push_back(std::move(row));
      ++lines_;
      days_.insert((day.year * 100 + day.month) * 100 + day.day);
      devices_sent_.insert(device);
      // Tested after each added row, so a batch never grows past kBatchRows, and one file may be
      // spread over several batches.
      if (rows_.size() == kBatchRows && !Flush()) return false;
    }
    return true;
  }

  bool Flush() {
    if (rows_.empty()) return true;
    std::string error;
    size_t inserted = 0;
    // A refused batch is tried again row by row, and the counts of the single rows are added to
    // `inserted`; this relies on a refused Insert leaving it at 0. If the second of three rows is
    // refused, the first and third still go in.
    InsertResult result = client_.Insert(rows_, &error, &inserted);
    if (result == InsertResult::kRefused) {
      // A row the store will not take: each row alone, so that only that one stays out.
      std::vector<StoreRow> one(1);
      for (StoreRow& row : rows_) {
        // The moved-from rows stay in `rows_`, so its size still gives the batch's length for the
        // message below, but their content is gone and the batch cannot be sent again from here.
        one[0] = std::move(row);
        size_t added = 0;
        result = client_.Insert(one, &error, &added);
        // Leaves `result` at kFailed for the test after the loop. A refusal of the last row also
        // stays in `result`, but does not count as a store failure there.
        if (result == InsertResult::kFailed) break;
        if (result == InsertResult::kRefused) {
          // No file name or line number is kept with a row, so the line's own text identifies it
          // in the message.
          const Cell* line = CellOf(one[0], "record");
          Complain(
              FormatTextA(kRefusedRowLine, {line != nullptr ? line->value_or("") : "", error}));
        }
        inserted += added;
      }
    }
    if (result == InsertResult::kFailed) {
      store_error_ = error;
      // Only the batches before this one are counted: with 2500 lines read and 500 of them in the
      // failed batch, the message says 2000, even if some of the 500 went in one by one.
      Complain(FormatTextA(kStoreFailedLine, {error, Count(lines_ - rows_.size())}));
      return false;
    }
    inserted_ += inserted;
    rows_.clear();
    return true;
  }

  // Whatever is reported here also makes the command end with kResendFailed, even when all the
  // other rows were sent.
  void Complain(const std::string& text) {
    err_ << text;
    failed_ = true;
  }

  platform::FileSystem& files_;
  StoreClient& client_;
  const std::string site_;
  // Goes into each row as its `received_at`, so all rows of a pass carry the same time.
  const platform::Seconds now_;
  const bool whole_lines_only_;
  std::ostream& err_;
  const billing::CallRater* const rater_;
  std::map<std::wstring, std::vector<DeviceFolder>> devices_;
  std::vector<StoreRow> rows_;
  size_t lines_ = 0;
  size_t inserted_ = 0;
  std::set<int> days_;
  std::set<std::string> devices_sent_;
  bool failed_ = false;
  std::string store_error_;
};

}  // namespace

int ResendFromDayFiles(const ResendRequest& request, platform::FileSystem& files,
                       const platform::Clock& clock, const StoreClientMaker& make_client,
                       std::ostream& out, std::ostream& err) {
  ServerSettings settings;
  settings.ExeFolderA = platform::WideToAnsi(request.folder);
  const std::wstring config = platform::JoinPath(request.folder, kConfigFileName);
  ReadConfigFile(files, config, clock, &settings);
  if (!settings.Store.has_value() || settings.Store->empty()) {
    err << FormatTextA(kNoStoreLine, {Shown(config)});
    return kResendNoStore;
  }
  std::string error;
  // The messages below name the store by this form and not by the STORE value itself. A value it
  // cannot be made from stops the command before a client exists.
  const std::optional<std::string> shown = ShownConnection(*settings.Store, &error);
  if (!shown) {
    err << FormatTextA(kBadStoreLine, {Shown(config), error});
    return kResendNoStore;
  }
  if (AsksForMissingTls(*settings.Store)) {
    err << kNoTlsLine;
    return kResendNoStore;
  }
  // An empty SITE falls back on the computer's name. The result ends up in the `site` cell of each
  // row.
  const std::wstring site =
      settings.Site.empty() ? platform::AnsiToWide(platform::ComputerName()) : settings.Site;
  out << FormatTextA(
      kStartLine, {request.year, request.month, request.day, *shown, platform::WideToAnsi(site)});
  // Puts the start line out before the connection is tried, which may take a while.
  out.flush();
  std::unique_ptr<StoreClient> client = make_client(*settings.Store);
  if (!client->Connect(&error)) {
    err << FormatTextA(kNoConnectionLine, {*shown, error});
    return kResendFailed;
  }
  platform::CivilTime today;
  if (!platform::ToLocalTime(clock.Now(), &today)) today = {};
  DayFileTrees trees{request.folder, settings.CdrPath};
  DayFileResendCounts counts;
  // Rated as the server rates the outbox's rows: the tariff.ini and tele.ini beside it.
  const billing::CallRater rater(files, request.folder, settings.AreaCode);
  // The false asks for whole files: a last line without a line end is sent too. `rater` is only
  // pointed to, so it must live until this call returns.
  const bool sent = ResendDays(files, *client, Utf8Text(site), trees,
                               {request.year, request.month, request.day, 12, 0, 0}, today,
                               clock.Now(), false, err, &counts, &rater);
  client->Disconnect();
  // The reason is already on `err` from Flush, so the command ends without a summary.
  if (!sent) return kResendFailed;
  out << FormatTextA(kSummaryLine, {Count(counts.lines), Count(counts.days), Count(counts.devices),
                                    Count(counts.lines - counts.inserted)});
  return counts.failed ? kResendFailed : kResendDone;
}

bool ResendDays(platform::FileSystem& files, StoreClient& client, const std::string& site,
                const DayFileTrees& trees, const platform::CivilTime& first,
                const platform::CivilTime& last, platform::Seconds now, bool whole_lines_only,
                std::ostream& err, DayFileResendCounts* counts, const billing::CallRater* rater) {
  Resend resend(files, client, site, now, whole_lines_only, err, rater);
  resend.FindDevices(trees);
  // The counts are filled in whether or not the store failed, so the caller can read `store_error`
  // after a false. `failed` is set after the copy, which would otherwise overwrite it.
  const bool sent = resend.SendDays(DaysBetween(first, last));
  *counts = resend.counts();
  counts->failed = resend.failed();
  return sent;
}

}  // namespace pelmora::forward
