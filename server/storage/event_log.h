// The daily event log, log/YYYYMMDD.log in the server's folder: one entry per call, stamped
// with the local date and time.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/core/settings.h"
#include "server/storage/appender.h"
#include "server/storage/log_entry.h"

namespace pelmora {

class EventLog {
 public:
  // A day's log file, its folder, and the server's folder they lie below (the root of
  // their tree).
  struct Place {
    std::wstring root;
    std::wstring folder;
    std::wstring file;
  };

  // `settings` must outlive the log (the 8-bit path reads its folder from it at every call).
  // Entries are appended through `appender` (during a batch: written when it ends).
  EventLog(const ServerSettings& settings, std::wstring exe_folder, const platform::Clock& clock,
           Appender& appender);

  // Entries stamped with one reading of the clock, laid out as LogEntry and LogEntryA say
  // (log_entry.h). The log folder is made again when it has gone. True when the entry is in
  // the file (during a batch: when the file could be opened).
  bool Write(std::wstring_view text);
  bool WriteA(std::string_view text);

  // Where Write and WriteA put the entries of the local date of `day`.
  Place FileOf(const platform::CivilTime& day) const;
  Place FileOfA(const platform::CivilTime& day) const;

 private:
  const ServerSettings& settings_;
  const std::wstring exe_folder_;
  const platform::Clock& clock_;
  Appender& appender_;
};

}  // namespace pelmora
