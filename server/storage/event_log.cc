// The daily event log.
#include "server/storage/event_log.h"

#include "platform/text.h"
#include "server/core/folders.h"

namespace pelmora {
namespace {

// Appends `entry` to the day's log file `place`, making its folder when it has gone.
bool AppendEntry(Appender& appender, const EventLog::Place& place, std::string entry) {
  // No header maker is passed (the null argument), so a new log file starts straight with its
  // first entry.
  return appender.Append(place.root, place.folder, place.file, nullptr, std::move(entry), true)
      .ok();
}

EventLog::Place PlaceIn(std::wstring root, const platform::CivilTime& day) {
  std::wstring folder = platform::JoinPath(root, L"log");
  std::wstring file = platform::JoinPath(folder, LogFileName(day));
  // The moves come last because the folder is built from the root and the file from the folder.
  return {std::move(root), std::move(folder), std::move(file)};
}

}  // namespace

EventLog::Place EventLog::FileOf(const platform::CivilTime& day) const {
  return PlaceIn(exe_folder_, day);
}

EventLog::Place EventLog::FileOfA(const platform::CivilTime& day) const {
  // Converted anew at each call, while the wide path's folder is fixed at construction.
  return PlaceIn(platform::AnsiToWide(settings_.ExeFolderA), day);
}

EventLog::EventLog(const ServerSettings& settings, std::wstring exe_folder,
                   const platform::Clock& clock, Appender& appender)
    : settings_(settings), exe_folder_(std::move(exe_folder)), clock_(clock), appender_(appender) {}

bool EventLog::Write(std::wstring_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  // One reading gives both file name and stamp, so an entry made around midnight cannot carry
  // another day's date than its file.
  return AppendEntry(appender_, FileOf(now), LogEntry(now, text));
}

bool EventLog::WriteA(std::string_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  // The line end is added here: a text ending in CR LF would show it as "\x0D\x0A".
  return AppendEntry(appender_, FileOfA(now), LogEntryA(now, text));
}

}  // namespace pelmora
