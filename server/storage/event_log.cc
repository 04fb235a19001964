// The daily event log.
#include "server/storage/event_log.h"

#include "platform/text.h"
#include "server/core/folders.h"

namespace pelmora {
namespace {

// The stamp "%04d-%02d-%02d   %02d:%02d:%02d   " and the file name "%04d%02d%02d.log",
// written digit by digit: an entry is written for nearly every datagram.
template <class Char>
void AppendNumber(std::basic_string<Char>* out, int value, int width) {
  Char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<Char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i) out->push_back('0');
  while (count > 0) out->push_back(digits[--count]);
}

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

// An 8-bit log text carries what arrived from the network. A control byte in it (a CR or
// LF above all) would end the entry early and let the rest pose as an entry of its own, so
// it is written as a visible escape "\xHH": the evidence stays, the lines stay ours.
std::string WithControlBytesEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20) {
      escaped.push_back(c);
      continue;
    }
    escaped += "\\x";
    escaped.push_back(kHex[byte >> 4]);
    escaped.push_back(kHex[byte & 0xF]);
  }
  return escaped;
}

// Appends `entry` to the day's log file in the log folder of `root`, making the folder when
// it has gone.
bool AppendEntry(Appender& appender, const std::wstring& root, const platform::CivilTime& now,
                 std::string entry) {
  const std::wstring folder = platform::JoinPath(root, L"log");
  const std::wstring path = platform::JoinPath(folder, LogFileName(now));
  return appender.Append(root, folder, path, nullptr, std::move(entry), true).ok();
}

}  // namespace

EventLog::EventLog(const ServerSettings& settings, std::wstring exe_folder,
                   const platform::Clock& clock, Appender& appender)
    : settings_(settings), exe_folder_(std::move(exe_folder)), clock_(clock), appender_(appender) {}

bool EventLog::Write(std::wstring_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  std::string entry = LogStamp(now);
  entry.append(platform::WideToGbk(text));
  return AppendEntry(appender_, exe_folder_, now, std::move(entry));
}

bool EventLog::WriteA(std::string_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  std::string entry = LogStamp(now);
  entry.append(WithControlBytesEscaped(text));
  entry.append("\r\n");
  return AppendEntry(appender_, platform::AnsiToWide(settings_.ExeFolderA), now, std::move(entry));
}

}  // namespace pelmora
