// The daily event log.
#include "server/storage/event_log.h"

#include "platform/text.h"
#include "server/core/folders.h"
#include "server/core/format_text.h"

namespace pelmora {
namespace {

constexpr wchar_t kLogStamp[] = L"%04d-%02d-%02d   %02d:%02d:%02d   ";
constexpr wchar_t kLogFileName[] = L"%04d%02d%02d.log";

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

}  // namespace

EventLog::EventLog(const ServerSettings& settings, std::wstring exe_folder,
                   const platform::Clock& clock, platform::FileSystem& files)
    : settings_(settings), exe_folder_(std::move(exe_folder)), clock_(clock), files_(files) {}

void EventLog::EnsureFolder() {
  EnsureFolderBelow(files_, exe_folder_, platform::JoinPath(exe_folder_, L"log"));
}

bool EventLog::Write(std::wstring_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  std::wstring name = FormatText(kLogFileName, {now.year, now.month, now.day});
  std::unique_ptr<platform::WritableFile> file;
  if (!files_
           .OpenForAppend(platform::JoinPath(platform::JoinPath(exe_folder_, L"log"), name),
                          exe_folder_, &file)
           .ok()) {
    return false;
  }
  std::wstring entry =
      FormatText(kLogStamp, {now.year, now.month, now.day, now.hour, now.minute, now.second});
  entry.append(text);
  return file->Write(platform::WideToGbk(entry)).ok();
}

bool EventLog::WriteA(std::string_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  const std::wstring root = platform::AnsiToWide(settings_.ExeFolderA);
  const std::wstring folder = platform::JoinPath(root, L"log");
  EnsureFolderBelow(files_, root, folder);
  std::wstring name = FormatText(kLogFileName, {now.year, now.month, now.day});
  std::unique_ptr<platform::WritableFile> file;
  if (!files_.OpenForAppend(platform::JoinPath(folder, name), root, &file).ok()) return false;
  std::string entry = platform::WideToGbk(
      FormatText(kLogStamp, {now.year, now.month, now.day, now.hour, now.minute, now.second}));
  entry.append(WithControlBytesEscaped(text));
  entry.append("\r\n");
  return file->Write(entry).ok();
}

}  // namespace pelmora
