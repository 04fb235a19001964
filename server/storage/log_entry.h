// An entry of the event log as it lies in log/YYYYMMDD.log, and the record-received entry
// that start-up reads back (duplicate filter, counters): written and read here only.
//
// An entry is one line of 8-bit text:
//
//   YYYY-MM-DD   HH:MM:SS   TEXT CR LF
//
//   stamp  local date and time, two digits each but the year's four, three blanks between
//          date and time and after the time (kLogStampLength bytes)
//   TEXT   a wide text in GBK, an 8-bit text byte for byte; each control character in it
//          (below 0x20, and DEL) written as the four characters "\xHH", upper-case hex, so
//          that an entry never spans two lines. A backslash stays as it is: "\x0D" sent as
//          four characters reads the same as an escaped CR.
//   CR LF  a wide text carries its own (the formats end with "\r\n"; a text without one runs
//          on into the next entry); an 8-bit text gets one here.
//
// A record received (a plain datagram, or one line of an encrypted one):
//
//   recvfrom ADDRESS:PORT [RECORD]
//
//   ADDRESS  the sender's IPv4 address, dotted; PORT its UDP port in decimal
//   RECORD   the record's text as it came, escaped as above; it may hold " [" and "]"
//
// The reader takes the sender up to the first " [" (an address and a port hold none) and
// the text up to the entry's last "]".
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace pelmora {

// The name of the day's file, "YYYYMMDD.log", for the local date of `day`.
std::wstring LogFileName(const platform::CivilTime& day);

// The stamp "YYYY-MM-DD   HH:MM:SS   " that begins each entry.
inline constexpr size_t kLogStampLength = 24;

// The whole line of an entry stamped `time` (a negative field is written as zeros): the
// wide `text` in GBK, its final CR LF kept as it is; the 8-bit `text` followed by CR LF.
std::string LogEntry(const platform::CivilTime& time, std::wstring_view text);
std::string LogEntryA(const platform::CivilTime& time, std::string_view text);

// The local time of the stamp that begins `entry`; false when `entry` begins with no stamp
// of that layout (the fields' ranges are not checked).
bool ReadLogStamp(std::string_view entry, platform::CivilTime* time);

// The text of a record-received entry from `address`:`port` for `record`: the wide form
// with its CR LF (for EventLog::Write), the 8-bit form without (EventLog::WriteA).
std::wstring ReceivedEntry(std::wstring_view address, int port, std::wstring_view record);
std::string ReceivedEntryA(std::string_view address, int port, std::string_view record);

// A record-received entry (without its stamp and line end): the sender "ADDRESS:PORT" and
// the record's text as the log shows it (escaped, and in GBK for a wide one). False for any
// other entry.
bool ReadReceivedEntry(std::string_view entry, std::string_view* sender, std::string_view* text);
// True when `entry` (without its stamp) begins as a record-received entry does.
bool IsReceivedEntry(std::string_view entry);

}  // namespace pelmora
