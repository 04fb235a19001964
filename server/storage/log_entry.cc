// Event-log entries written and read.
#include "server/storage/log_entry.h"

#include <type_traits>

#include "platform/text.h"
#include "server/core/control_codes.h"
#include "server/core/time_text.h"

namespace pelmora {
namespace {

constexpr std::string_view kReceivedHead = "recvfrom ";
constexpr std::wstring_view kLineEnd = L"\r\n";

// A calendar reading never has a negative field; were one to come, it is written as zeros.
platform::CivilTime Writable(platform::CivilTime t) {
  for (int* field : {&t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second}) {
    if (*field < 0) *field = 0;
  }
  return t;
}

// "%04d-%02d-%02d   %02d:%02d:%02d   ", digit by digit: an entry is written for nearly
// every datagram.
std::string LogStamp(const platform::CivilTime& time) {
  const platform::CivilTime t = Writable(time);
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

// Appends ASCII text to either kind of text.
template <class Char>
void AppendAscii(std::basic_string<Char>* out, std::string_view ascii) {
  if constexpr (std::is_same_v<Char, char>) {
    out->append(ascii);
  } else {
    out->append(ascii.begin(), ascii.end());
  }
}

// "recvfrom %s:%d [%s]", put together directly: it is written for every record.
template <class Char>
std::basic_string<Char> Received(std::basic_string_view<Char> address, int port,
                                 std::basic_string_view<Char> record, size_t reserve) {
  std::basic_string<Char> entry;
  entry.reserve(address.size() + record.size() + reserve);
  AppendAscii(&entry, kReceivedHead);
  entry.append(address);
  entry.push_back(static_cast<Char>(':'));
  AppendAscii(&entry, std::to_string(port));
  AppendAscii(&entry, " [");
  entry.append(record);
  entry.push_back(static_cast<Char>(']'));
  return entry;
}

}  // namespace

std::wstring LogFileName(const platform::CivilTime& day) {
  const platform::CivilTime t = Writable(day);
  std::wstring name;
  name.reserve(12);
  AppendNumber(&name, t.year, 4);
  AppendNumber(&name, t.month, 2);
  AppendNumber(&name, t.day, 2);
  name += L".log";
  return name;
}

std::string LogEntry(const platform::CivilTime& time, std::wstring_view text) {
  std::string entry = LogStamp(time);
  // A text carries what arrived from the network. A control character in it (a CR or LF
  // above all) would end the entry early and let the rest pose as an entry of its own, so
  // it is written as "\xHH": the evidence stays, the lines stay ours. Only the entry's own
  // line end, the CR LF that the callers' formats end with, is written as it is.
  if (HasControlCode(text)) {
    const bool line_end = text.ends_with(kLineEnd);
    std::wstring escaped =
        EscapeControlCodes(line_end ? text.substr(0, text.size() - kLineEnd.size()) : text);
    if (line_end) escaped.append(kLineEnd);
    entry.append(platform::WideToGbk(escaped));
  } else {
    entry.append(platform::WideToGbk(text));
  }
  return entry;
}

std::string LogEntryA(const platform::CivilTime& time, std::string_view text) {
  std::string entry = LogStamp(time);
  entry.append(EscapeControlCodes(text));
  entry.append("\r\n");
  return entry;
}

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

std::wstring ReceivedEntry(std::wstring_view address, int port, std::wstring_view record) {
  std::wstring entry = Received(address, port, record, 26);
  entry.append(kLineEnd);
  return entry;
}

std::string ReceivedEntryA(std::string_view address, int port, std::string_view record) {
  return Received(address, port, record, 24);
}

bool IsReceivedEntry(std::string_view entry) { return entry.starts_with(kReceivedHead); }

bool ReadReceivedEntry(std::string_view entry, std::string_view* sender, std::string_view* text) {
  if (!IsReceivedEntry(entry) || !entry.ends_with(']')) return false;
  entry.remove_prefix(kReceivedHead.size());
  const size_t open = entry.find(" [");
  if (open == 0 || open == std::string_view::npos) return false;
  *sender = entry.substr(0, open);
  *text = entry.substr(open + 2, entry.size() - open - 3);
  return true;
}

}  // namespace pelmora
