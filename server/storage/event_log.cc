// The daily event log.
#include "server/storage/event_log.h"

#include "platform/text.h"
#include "server/core/control_codes.h"
#include "server/core/folders.h"
#include "server/core/time_text.h"

namespace pelmora {
namespace {

// The stamp "%04d-%02d-%02d   %02d:%02d:%02d   " and the file name "%04d%02d%02d.log" are
// written digit by digit (AppendNumber): an entry is written for nearly every datagram.

// A calendar reading never has a negative field; were one to come, it is written as zeros.
platform::CivilTime Writable(platform::CivilTime t) {
  for (int* field : {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second}) {
    if (*field < 0) *field = 0;
  }
  return t;
}

std::string LogStamp(const platform::CivilTime& now) {
  const platform::CivilTime t = Writable(now);
  std::string stamp;
  stamp.reserve(28);
  AppendNumber(&stamp, t.year, 4);
  stamp.push_back('-');
  AppendNumber(&stamp, t.month, 2);
  stamp.push_back('-');
  AppendNumber(&stamp, t.day, 2);
  stamp += "   ";
  AppendNumber(&stamp, t.hour, 2);
  stamp.push_back(':');
  AppendNumber(&stamp, t.minute, 2);
  stamp.push_back(':');
  AppendNumber(&stamp, t.second, 2);
  stamp += "   ";
  return stamp;
}

std::wstring LogFileName(const platform::CivilTime& now) {
  const platform::CivilTime t = Writable(now);
  std::wstring name;
  name.reserve(12);
  AppendNumber(&name, t.year, 4);
  AppendNumber(&name, t.month, 2);
  AppendNumber(&name, t.day, 2);
  name += L".log";
  return name;
}

// Appends `entry` to the day's log file `place`, making its folder when it has gone.
bool AppendEntry(Appender& appender, const EventLog::Place& place, std::string entry) {
  return appender.Append(place.root, place.folder, place.file, nullptr, std::move(entry), true)
      .ok();
}

EventLog::Place PlaceIn(std::wstring root, const platform::CivilTime& day) {
  std::wstring folder = platform::JoinPath(root, L"log");
  std::wstring file = platform::JoinPath(folder, LogFileName(day));
  return {std::move(root), std::move(folder), std::move(file)};
}

}  // namespace

bool ReadLogStamp(std::string_view entry, platform::CivilTime* time) {
  static constexpr char kLayout[] = "0000-00-00   00:00:00   ";
  static_assert(sizeof kLayout - 1 == kLogStampLength);
  if (entry.size() < kLogStampLength) return false;
  for (size_t i = 0; i < kLogStampLength; ++i) {
    const bool digit = entry[i] >= '0' && entry[i] <= '9';
    if (kLayout[i] == '0' ? !digit : entry[i] != kLayout[i]) return false;
  }
  auto number = [&](size_t at, size_t width) {
    int value = 0;
    for (size_t i = at; i < at + width; ++i) value = value * 10 + (entry[i] - '0');
    return value;
  };
  *time = {number(0, 4), number(5, 2), number(8, 2), number(13, 2), number(16, 2), number(19, 2)};
  return true;
}

EventLog::Place EventLog::FileOf(const platform::CivilTime& day) const {
  return PlaceIn(exe_folder_, day);
}

EventLog::Place EventLog::FileOfA(const platform::CivilTime& day) const {
  return PlaceIn(platform::AnsiToWide(settings_.ExeFolderA), day);
}

EventLog::EventLog(const ServerSettings& settings, std::wstring exe_folder,
                   const platform::Clock& clock, Appender& appender)
    : settings_(settings), exe_folder_(std::move(exe_folder)), clock_(clock), appender_(appender) {}

bool EventLog::Write(std::wstring_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  std::string entry = LogStamp(now);
  // A text carries what arrived from the network. A control character in it (a CR or LF
  // above all) would end the entry early and let the rest pose as an entry of its own, so
  // it is written as "\xHH": the evidence stays, the lines stay ours. Only the entry's own
  // line end, the CR LF that the callers' formats end with, is written as it is.
  if (HasControlCode(text)) {
    constexpr std::wstring_view kLineEnd = L"\r\n";
    const bool line_end = text.ends_with(kLineEnd);
    std::wstring escaped =
        EscapeControlCodes(line_end ? text.substr(0, text.size() - kLineEnd.size()) : text);
    if (line_end) escaped.append(kLineEnd);
    entry.append(platform::WideToGbk(escaped));
  } else {
    entry.append(platform::WideToGbk(text));
  }
  return AppendEntry(appender_, FileOf(now), std::move(entry));
}

bool EventLog::WriteA(std::string_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  std::string entry = LogStamp(now);
  // The same escapes as above; the line end is added here.
  entry.append(EscapeControlCodes(text));
  entry.append("\r\n");
  return AppendEntry(appender_, FileOfA(now), std::move(entry));
}

bool ReadReceivedEntry(std::string_view entry, std::string_view* sender, std::string_view* text) {
  constexpr std::string_view kReceivedHead = "recvfrom ";
  if (!entry.starts_with(kReceivedHead) || !entry.ends_with(']')) return false;
  entry.remove_prefix(kReceivedHead.size());
  const size_t open = entry.find(" [");
  if (open == 0 || open == std::string_view::npos) return false;
  *sender = entry.substr(0, open);
  *text = entry.substr(open + 2, entry.size() - open - 3);
  return true;
}

}  // namespace pelmora
