// Reading the duplicate filter's keys back from the end of today's event log. The log is
// outside input here (it holds what gateways sent): it is only ever matched against the
// layouts the loops write, every loop runs over a bounded read, and nothing of it reaches a
// path, a format or a command.
#include "server/receive/duplicate_seed.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/core/message.h"
#include "server/receive/encrypted_receiver.h"
#include "server/receive/plain_receiver.h"
#include "server/storage/event_log.h"
#include "server/storage/log_entry.h"

namespace pelmora {
namespace {

using platform::Seconds;

constexpr std::string_view kUnwrittenHead = "record not written to ";
constexpr std::string_view kUnknownHead = "unknown message ";
constexpr std::string_view kStartHead = "Pelmora startup ";
// How the combined record of the encrypted loop begins, and a pair only it has.
constexpr std::string_view kCombinedHead = "[RECORD:RID=";
constexpr std::string_view kCombinedCount = "&COUNT=";

// Entries are read this much further back than the filter's window: a datagram's lines are
// logged one after the other, and a datagram that is received inside the window but whose
// first lines stand just before it would otherwise be seen only in part. The filter dates a
// datagram by when it was received, its first line.
constexpr Seconds kReadMargin = 5;

// One entry of the log: when it was written and its text (without stamp and line end).
struct Entry {
  Seconds time = 0;
  std::string_view text;
};

bool SameTime(const platform::CivilTime& a, const platform::CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

// The point in time of a stamp; false for a stamp that names no time (fields out of their
// ranges, or an hour that daylight saving skips).
bool StampTime(const platform::CivilTime& stamp, Seconds* t) {
  platform::CivilTime back;
  return platform::FromLocalTime(stamp, t) && platform::ToLocalTime(*t, &back) &&
         SameTime(back, stamp);
}

// True when the local clock showed `stamp`, whose time is `t`, at another time too (the hour
// that the end of daylight saving repeats): the entry may be older than its stamp says, and a
// record received an hour ago is no copy of one that comes now.
bool ShownTwice(const platform::CivilTime& stamp, Seconds t) {
  for (Seconds shift : {-3600, -1800, 1800, 3600}) {
    platform::CivilTime other;
    if (platform::ToLocalTime(t + shift, &other) && SameTime(other, stamp)) return true;
  }
  return false;
}

// The entries of `bytes` (the end of the log from `start` on) written from `from` to `now`,
// oldest first, walking back from the end: the walk stops at the first entry written before
// `from` or after `now` (the clock was put back), or that may be older than its stamp says,
// and at the beginning of the bytes. `*complete` tells whether it stopped at such an entry or
// at the beginning of the file, so that nothing earlier can be in the window. Only an entry
// that begins a line of the file is seen; a line without a stamp, or with a stamp that names
// no time, is passed over.
std::vector<Entry> RecentEntries(std::string_view bytes, int64_t start, Seconds from, Seconds now,
                                 bool* complete) {
  // Unless the bytes begin the file, their first line may be cut.
  size_t begin = 0;
  if (start > 0) {
    const size_t line_end = bytes.find('\n');
    begin = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
  }
  std::vector<Entry> entries;
  *complete = start == 0;
  size_t end = bytes.size();
  while (end > begin) {
    // The line that ends at `end` (its LF, when it has one, not included).
    size_t line_end = end;
    if (bytes[line_end - 1] == '\n') --line_end;
    const size_t separator =
        line_end > begin ? bytes.rfind('\n', line_end - 1) : std::string_view::npos;
    const size_t line_start =
        separator == std::string_view::npos || separator < begin ? begin : separator + 1;
    end = line_start;
    std::string_view line = bytes.substr(line_start, line_end - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    platform::CivilTime stamp;
    if (!ReadLogStamp(line, &stamp)) continue;
    Seconds t = 0;
    if (!StampTime(stamp, &t)) continue;
    if (t < from || t > now || ShownTwice(stamp, t)) {
      *complete = true;
      break;
    }
    entries.push_back({t, line.substr(kLogStampLength)});
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// A key or an acknowledgement that the log may not show as it arrived: the 8-bit path writes
// a control byte as "\xHH", which cannot be told from the same four characters sent as such.
bool MayBeEscaped(std::string_view text) { return text.find('\\') != std::string_view::npos; }

// What an entry tells of the loop's progress. The loop handles one datagram to the end
// before it reads the next, so the entry of a next datagram (its recvfrom or unknown-message
// entry) shows the datagram before it handled whole: logged, filed, acknowledged. The start
// line of a new process shows nothing of the kind: the process before it may have been ended
// in the middle of a datagram, between its log entry and its files (a record's recvfrom entry
// is written before its files on the plain channel, the combined record after the lines on
// the encrypted one). Such a last datagram counts as handled only when the last of its day
// files ends with its record (the day's sheet of the month's workbook with its row, for a
// record without a MAC value); otherwise its copy is handled anew, and filed.
enum class Progress { kNone, kNextDatagram, kNewProcess };

Progress ProgressOf(std::string_view entry) {
  if (IsReceivedEntry(entry) || entry.starts_with(kUnknownHead)) {
    return Progress::kNextDatagram;
  }
  if (entry.starts_with(kStartHead)) return Progress::kNewProcess;
  return Progress::kNone;
}

// The plain loop: one record per datagram, its key from the text's first "RID=" and its
// device (PlainRecordKey), its acknowledgement the text before the first "&". A recvfrom
// entry of a datagram handled whole stands for an acknowledged record: the loop withholds the
// acknowledgement only from a record that is neither in its files nor in the log, and that
// one has no recvfrom entry.
int SeedPlain(RecordStore& store, const std::vector<Entry>& entries, DuplicateFilter* duplicates) {
  struct Received {
    Seconds time;
    std::string_view sender;
    std::string_view text;
    bool whole;
  };
  std::vector<Received> records;
  bool open = false;  // whether the last record's datagram may still have been under way
  for (const Entry& entry : entries) {
    const Progress progress = ProgressOf(entry.text);
    if (progress == Progress::kNone) continue;
    if (open && progress == Progress::kNextDatagram) records.back().whole = true;
    open = false;
    std::string_view sender, text;
    if (ReadReceivedEntry(entry.text, &sender, &text) && HasRecordHead(text)) {
      records.push_back({entry.time, sender, text, false});
      open = true;
    }
  }
  int seeded = 0;
  for (const Received& record : records) {
    const std::string key = PlainRecordKey(record.text, record.sender);
    const std::string reply = PlainAcknowledgement(record.text);
    if (key.empty() || MayBeEscaped(key) || MayBeEscaped(reply)) continue;
    if (!record.whole && !store.EndsDayFilesA(record.text)) continue;
    if (duplicates->Seed(key, record.time, reply)) ++seeded;
  }
  return seeded;
}

// The encrypted loop writes one recvfrom entry per line of a datagram, after filing the
// line (a record without MAC before: the workbook that takes it is written at once, and its
// refusal follows the entry), and files the combined record after the last line; the filter holds
// the datagram's key (its RID before the first "-", of its device) with "RECORD:ID=" and the
// highest line ID that storage gave back. The log does not mark where a datagram ends, so the lines
// are grouped thus: one datagram is a run of recvfrom entries of one sender (ADDRESS:PORT) whose
// lines have the same key, within the filter's 10 seconds of the first, other entries between them
// not counted; a line without a key belongs to the run it stands in. The loop handles one datagram
// to the end before the next, so the lines of two datagrams never mix; what a gateway sends (one
// call per datagram, every segment under the call's RID) is thereby grouped as it came. Two
// datagrams of one sender and key in a row fall into one group: the second was then handled anew
// (the first had not been kept), and it carries the same call, so the highest ID is the same. A
// datagram whose lines carry different keys, which no gateway sends, is split, each key with the
// highest ID of its own lines.
//
// Whether the datagram was acknowledged: the loop withholds the acknowledgement when a line or
// the combined record is neither in its files nor in the log. A line with a recvfrom entry is
// in the log; the combined record leaves no entry when it was filed. So a group is seeded
// unless the files were failing: a "record not written to" entry for one of its lines (they
// come before the line's recvfrom entry) makes it seeded only when the combined record's own
// "record not written to" entry follows, which shows it kept in the log. What the log cannot
// show is a disk that fills after the last line's recvfrom entry, so that the combined record
// finds room neither in its files nor in the log: the loop then withheld the reply, and the
// seed gives it. Such a group is seeded all the same, since every line of it, each segment
// the gateway sent, is on disk (in its day file and in its recvfrom entry); what is missing
// is the combined record that sums them up, and the loop's stderr line said that records
// were not kept. (A line refused by the log between two lines that the log took, within
// the same datagram, would take a disk that fills and frees within a millisecond.)
class EncryptedSeeder {
 public:
  EncryptedSeeder(RecordStore& store, DuplicateFilter* duplicates)
      : store_(store), duplicates_(duplicates) {}

  void Add(const Entry& entry) {
    std::string_view sender, text;
    if (ReadReceivedEntry(entry.text, &sender, &text)) {
      AddLine(entry.time, sender, text);
    } else if (entry.text.starts_with(kUnwrittenHead)) {
      // About the line without MAC before it (its text in brackets at the end): that line's
      // recvfrom entry, written before its workbook, holds it.
      if (!workbook_text_.empty() && entry.text.ends_with(workbook_text_) &&
          entry.text.size() > workbook_text_.size() &&
          entry.text[entry.text.size() - workbook_text_.size() - 1] == '[') {
        return;
      }
      const size_t combined = entry.text.find(kCombinedHead);
      if (combined != std::string_view::npos &&
          entry.text.find(kCombinedCount, combined) != std::string_view::npos) {
        group_.combined_kept = true;
      } else {
        lines_unwritten_ = true;
      }
    } else {
      const Progress progress = ProgressOf(entry.text);
      if (progress == Progress::kNone) return;
      Close(progress == Progress::kNextDatagram);
      workbook_text_.clear();
    }
  }

  // Seeds the last group; returns the number of keys seeded.
  int Finish() {
    Close(false);
    return seeded_;
  }

 private:
  struct Group {
    bool open = false;
    std::string sender;
    // The call's key (CallKey), and the last MAC value of its lines: the device of the
    // datagram's duplicate key.
    std::string key;
    std::wstring mac;
    Seconds received = 0;
    std::wstring highest_id;
    bool lines_unwritten = false;
    bool combined_kept = false;
    // The values of the combined record that say where it is filed, taken from the lines as
    // the loop takes them: the first value that is not empty, and the first line's segment.
    FieldMap combined;
    // The last record line without a MAC value: of a datagram whose lines have none, the
    // combined record goes to no file (it has no TIME), and the month's workbook took this
    // line's row last.
    FieldMap workbook_line;
    int lines = 0;
  };

  void AddLine(Seconds time, std::string_view sender, std::string_view text) {
    const std::wstring line = platform::GbkToWide(text);
    FieldMap map;
    DecodeMessage(line, &map);
    const std::string key = CallKey(map.Get(L"RID"));
    // A line received after the group's key would have expired came in a datagram of its own.
    const bool joins = group_.open && group_.sender == sender &&
                       (key.empty() || group_.key.empty() || key == group_.key) &&
                       time - group_.received <= DuplicateFilter::kKeepSeconds;
    if (!joins) {
      Close(true);
      group_.open = true;
      group_.sender = sender;
      group_.key = key;
      group_.received = time;
    } else if (group_.key.empty()) {
      group_.key = key;
    }
    // The loop keys the datagram by the last MAC value in it.
    if (!map.Get(L"MAC").empty()) group_.mac = map.Get(L"MAC");
    workbook_text_.clear();
    if (map.Get(L"MAC").empty() && map.Get(L"HEAD") == L"RECORD") {
      group_.workbook_line = map;
      workbook_text_ = std::string(text) + "]";
    }
    group_.lines_unwritten = group_.lines_unwritten || lines_unwritten_;
    lines_unwritten_ = false;
    const std::wstring id = StoredId(map);
    if (IsGreaterId(id, group_.highest_id)) group_.highest_id = id;
    Collect(map);
  }

  void Collect(const FieldMap& line) {
    FieldMap& combined = group_.combined;
    for (const wchar_t* name : {L"RID", L"CDPN", L"TYPE", L"ROUTE", L"MAC"}) {
      if (!combined.Get(name).empty()) continue;
      const bool callback = std::wstring_view(name) == L"RID" && line.Get(L"TYPE") == L"CB";
      combined.Set(name, line.Get(callback ? L"CBID" : name));
    }
    if (group_.lines++ == 0) {
      combined.Set(L"TIME-S", line.Get(L"TIME-S"));
      combined.Set(L"DURATION", line.Get(L"DURATION"));
    }
    combined.Set(L"COUNT", std::to_wstring(group_.lines));
  }

  // Ends the open group: `whole` when the loop went on to a next datagram.
  void Close(bool whole) {
    if (!group_.open) return;
    const Group group = std::move(group_);
    group_ = Group();
    if (group.lines_unwritten && !group.combined_kept) return;
    // A datagram whose lines gave no ID got no reply; the loop remembered its key all the
    // same, and drops its copies without a word.
    const std::string reply =
        group.highest_id.empty() ? std::string() : platform::WideToGbk(ReplyText(group.highest_id));
    const std::string key = DeviceCallKey(group.key, group.mac, group.sender);
    if (group.key.empty() || MayBeEscaped(key) || MayBeEscaped(reply)) return;
    // Cut short or not, a datagram whose combined record reached the log was handled but
    // for its reply.
    if (!whole && !group.combined_kept &&
        !store_.EndsDayFiles(group.mac.empty() ? group.workbook_line : group.combined)) {
      return;
    }
    if (duplicates_->Seed(key, group.received, reply)) ++seeded_;
  }

  RecordStore& store_;
  DuplicateFilter* duplicates_;
  Group group_;
  // A line's files refused it since the last recvfrom entry: the next line is that line.
  bool lines_unwritten_ = false;
  // The text of the last recvfrom entry, followed by "]", when it is a record without MAC.
  std::string workbook_text_;
  int seeded_ = 0;
};

}  // namespace

int SeedDuplicateFilter(RecordStore& store, bool encrypted, DuplicateFilter* duplicates) {
  const Seconds now = store.clock().Now();
  platform::CivilTime today;
  if (!platform::ToLocalTime(now, &today)) return 0;
  // Only today's file: the entries of the seconds before midnight stay in yesterday's, and
  // copies of those records are filed again, as before.
  const EventLog::Place place =
      encrypted ? store.event_log().FileOf(today) : store.event_log().FileOfA(today);
  const Seconds from = now - DuplicateFilter::kKeepSeconds - kReadMargin;
  std::string bytes;
  std::vector<Entry> entries;
  for (size_t read = kSeedFirstRead;; read = std::min(read * 4, kSeedMostRead)) {
    int64_t start = 0;
    if (!store.files().ReadFileTail(place.file, place.root, read, &bytes, &start).ok()) return 0;
    bool complete = false;
    entries = RecentEntries(bytes, start, from, now, &complete);
    // With the most read, a log busier than the filter can remember is seeded from its
    // latest entries.
    if (complete || read == kSeedMostRead) break;
  }
  if (!encrypted) return SeedPlain(store, entries, duplicates);
  EncryptedSeeder seeder(store, duplicates);
  for (const Entry& entry : entries) seeder.Add(entry);
  return seeder.Finish();
}

}  // namespace pelmora
