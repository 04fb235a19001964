// The server's status file, log\status.txt beside both programs: today's total of records,
// the time of the last one and the monitoring page's address, for the tray icon's tip and menu.
//
// The server replaces the file whole (ASCII key=value lines, CR LF) at its start and then
// while something changes. The folder is writable by every user of the PC, so the file is
// read as hostile text: anything that is not exactly what the server writes means no status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/logic/records_folder.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace tarvolin {

struct ServerStatus {
  std::string date;      // the day the counters are for, "YYYY-MM-DD"
  uint64_t records = 0;  // records filed that day, both channels
  std::string last;      // when the last of them was filed, "YYYY-MM-DD HH:MM:SS"; may be empty
  std::string http;      // the monitoring page's address as the file gives it; may be empty
};

// The server writes some 100 bytes; a file larger than this is not its.
inline constexpr size_t kMaxStatusBytes = 1024;

// "log" then "status.txt" in `exe_folder`.
std::wstring ServerStatusPath(const std::wstring& exe_folder);

// "YYYY-MM-DD" of a local calendar day: what `date=` says on that day.
std::string StatusDateText(const platform::CivilTime& day);

// The status in `text` when it is for `today` ("YYYY-MM-DD"). Lines end with LF or CR LF;
// empty lines and unknown keys are ignored. No status (nullopt) when: a byte is not
// printable ASCII; a line has no '='; `date`, `records` or `last` is missing, or any known
// key comes twice; `date` is not `today`; `records` is not 1 to 12 digits; `last` is
// neither empty nor a time of `date` ("YYYY-MM-DD HH:MM:SS", 00:00:00 to 23:59:59).
// `http` is kept as it stands: PageUrl decides whether it may be used.
std::optional<ServerStatus> ParseServerStatus(std::string_view text, std::string_view today);

// Reads and parses the status file in `exe_folder` (a link in its path below that folder
// is refused). No status when it cannot be read or holds more than kMaxStatusBytes.
std::optional<ServerStatus> ReadServerStatus(platform::FileSystem& files,
                                             const std::wstring& exe_folder,
                                             std::string_view today);

// The address that the shell may be asked to open: "http://", a host (letters, digits,
// '.' and '-', or an IPv6 address in brackets), an optional ':' and port of 1 to 5 digits,
// and the closing '/', nothing else, at most 100 characters. Anything else, no status
// included, gives an empty text: the shell would run a program or a path it was given.
std::wstring PageUrl(const std::optional<ServerStatus>& status);

// Menu command 1038: reads the status file anew and, when it names a page that PageUrl
// accepts, has the shell open it in the default browser. False when nothing was opened.
bool OpenServerPage(Shell& shell, platform::FileSystem& files, const std::wstring& exe_folder,
                    std::string_view today);

}  // namespace tarvolin
