// Reading today's counters back from the day files and the event log. Both are outside
// input here (they hold what gateways sent): they are only matched against the layouts
// the server writes, and nothing of them reaches a path.
#include "server/monitor/recover.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/core/message.h"
#include "server/storage/event_log.h"
#include "server/storage/record_lines.h"

namespace pelmora {
namespace {

constexpr std::string_view kUnknownHead = "unknown message ";
constexpr CallType kTypes[] = {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                               CallType::kInternational, CallType::kSpecial};

// Calls `line` for each line of `bytes`, its CR LF (or LF) taken off.
template <class Line>
void ForEachLine(std::string_view bytes, Line line) {
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view text = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text);
  }
}

// The call type of a day-file line: the word that stands in it between blanks.
CallType TypeOfLine(std::string_view line) {
  for (const CallType type : kTypes) {
    const std::string& word = CallTypeWordGbk(type);
    size_t at = line.find(word);
    while (at != std::string_view::npos) {
      const size_t after = at + word.size();
      if (at > 0 && line[at - 1] == ' ' && (after == line.size() || line[after] == ' ')) {
        return type;
      }
      at = line.find(word, at + 1);
    }
  }
  return CallType::kNone;
}

// Counts the records of one device's day file; a file that is missing adds nothing.
size_t RecoverDayFile(platform::FileSystem& files, const std::wstring& root,
                      const std::wstring& path, const std::string& device, Channel channel,
                      Counters* counters) {
  std::string bytes;
  if (!files.ReadWholeFile(path, root, &bytes).ok()) return 0;
  size_t records = 0;
  ForEachLine(bytes, [&](std::string_view line) {
    // The header begins with "#"; a line cut by a power failure still names its record.
    if (line.empty() || line.front() == '#') return;
    counters->AddRecovered(channel, device, TypeOfLine(line), 0);
    ++records;
  });
  return records;
}

size_t RecoverDayFiles(RecordStore& store, const std::wstring& root, const std::wstring& tree,
                       const std::wstring& stem, Channel channel, Counters* counters) {
  std::vector<platform::FolderEntry> entries;
  if (!store.files().ListFolder(tree, &entries).ok()) return 0;
  size_t records = 0;
  for (const platform::FolderEntry& entry : entries) {
    // Device folders only: their names are what DeviceName makes ("err" holds records
    // that lack values, filed under their device names a level down).
    if (!entry.is_folder || entry.name == L"err") continue;
    const std::string device = platform::WideToAnsi(entry.name);
    const std::wstring folder = platform::JoinPath(platform::JoinPath(tree, entry.name), L"old");
    records += RecoverDayFile(store.files(), root, platform::JoinPath(folder, stem + L".txt"),
                              device, channel, counters);
  }
  return records;
}

// Adds the IDs and times of today's recvfrom entries, and the unknown messages.
size_t RecoverEventLog(RecordStore& store, const platform::CivilTime& today, Counters* counters) {
  const EventLog::Place place = store.event_log().FileOf(today);
  std::string bytes;
  if (!store.files().ReadWholeFile(place.file, place.root, &bytes).ok()) return 0;
  size_t received = 0;
  uint64_t unknown = 0;
  ForEachLine(bytes, [&](std::string_view line) {
    platform::CivilTime stamp;
    if (!ReadLogStamp(line, &stamp)) return;
    std::string_view entry = line.substr(kLogStampLength);
    if (entry.starts_with(kUnknownHead)) {
      ++unknown;
      return;
    }
    std::string_view sender, text;
    if (!ReadReceivedEntry(entry, &sender, &text) || !HasRecordHead(text)) return;
    const RecordFieldsA fields = ExtractRecordFields(text);
    if (fields[kFieldMac].empty()) return;
    platform::Seconds seen = 0;
    platform::FromLocalTime(stamp, &seen);
    counters->AddRecoveredId(DeviceNameA(fields[kFieldMac]), fields[kFieldId], seen);
    ++received;
  });
  counters->AddRecoveredUnknown(unknown);
  return received;
}

}  // namespace

Recovered RecoverCounters(RecordStore& store, bool encrypted, Counters* counters) {
  Recovered recovered;
  const platform::Seconds now = store.clock().Now();
  platform::CivilTime today;
  if (!platform::ToLocalTime(now, &today)) return recovered;
  const ServerSettings& settings = store.settings();
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d%02d%02d", today.year % 100, today.month, today.day);
  const std::wstring stem = DayFileStem(platform::AnsiToWide(digits));
  const Channel channel = encrypted ? Channel::kEncrypted : Channel::kPlain;
  // The wide path files below PATH when one is set, the 8-bit path and the wide path without
  // PATH below the server's folder.
  const std::wstring own_root = store.exe_folder();
  std::wstring root = own_root;
  std::wstring tree = platform::JoinPath(own_root, L"rec");
  if (encrypted && !settings.CdrPath.empty()) root = tree = settings.CdrPath;
  recovered.records = RecoverDayFiles(store, root, tree, stem, channel, counters);
  recovered.received = RecoverEventLog(store, today, counters);
  return recovered;
}

}  // namespace pelmora
