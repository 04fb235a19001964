// The daily event log, log/YYYYMMDD.log in the server's folder: one entry per call, stamped
// with the local date and time.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/core/settings.h"
#include "server/storage/appender.h"

namespace pelmora {

// Each entry begins with its stamp "YYYY-MM-DD   HH:MM:SS   " (local time, three blanks).
inline constexpr size_t kLogStampLength = 24;

// The local time of the stamp that begins `entry`; false when `entry` begins with no stamp
// of that layout (the fields' ranges are not checked).
bool ReadLogStamp(std::string_view entry, platform::CivilTime* time);

// A "recvfrom ADDRESS:PORT [TEXT]" entry (without its stamp): the sender and the text as
// the log shows it, its control characters as "\xHH" (which a text that holds a backslash
// may have sent as such). False for any other entry.
bool ReadReceivedEntry(std::string_view entry, std::string_view* sender, std::string_view* text);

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

  // Entries stamped with one reading of the clock: the wide text in GBK (it carries its own
  // line end, a final CR LF); the 8-bit text byte for byte, followed by CR LF. In both, every
  // control character (EscapeControlCodes) but the wide text's final CR LF is written as
  // "\xHH", so that an entry is always one line. The log folder is made again when it has
  // gone. True when the entry is in the file (during a batch: when the file could be opened).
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
