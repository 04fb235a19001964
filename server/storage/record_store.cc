// The storage entry points and the event log.
#include "server/storage/record_store.h"

#include "platform/files.h"
#include "platform/text.h"
#include "server/core/folders.h"

namespace pelmora {
namespace {

constexpr wchar_t kLogStamp[] = L"%04d-%02d-%02d   %02d:%02d:%02d   ";
constexpr wchar_t kLogFileName[] = L"%04d%02d%02d.log";

}  // namespace

RecordStore::RecordStore(const ServerSettings& settings, std::wstring exe_folder,
                         const platform::Clock& clock)
    : settings_(settings), exe_folder_(std::move(exe_folder)), clock_(clock) {}

std::wstring RecordStore::SpecialNumberFile() const {
  return platform::JoinPath(exe_folder_, kSpecialNumberFileName);
}

std::wstring RecordStore::StoreText(const std::wstring* workbook_folder, std::wstring_view format,
                                    std::initializer_list<FormatArg> args) {
  // The text is kept whole: no fixed buffer cuts a long log line or a record.
  std::wstring text = FormatText(format, args);
  FieldMap map;
  DecodeMessage(text, &map);
  EnsureFolderPath(platform::JoinPath(exe_folder_, L"log"));
  if (map.Get(L"HEAD") == L"RECORD") return FileRecord(map, text, workbook_folder);
  WriteLogLine(text);
  return std::wstring();
}

void RecordStore::StoreTextA(std::string_view text) {
  if (text.substr(0, 6) == "RECORD") {
    FileRecordA(text);
    return;
  }
  WriteLogLineA(text);
}

void RecordStore::WriteLogLine(std::wstring_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  std::wstring name = FormatText(kLogFileName, {now.year, now.month, now.day});
  platform::AppendFile file;
  if (!file.Open(platform::JoinPath(platform::JoinPath(exe_folder_, L"log"), name))) return;
  std::wstring entry =
      FormatText(kLogStamp, {now.year, now.month, now.day, now.hour, now.minute, now.second});
  entry.append(text);
  file.Write(platform::WideToGbk(entry));
}

void RecordStore::WriteLogLineA(std::string_view text) {
  platform::CivilTime now;
  platform::ToLocalTime(clock_.Now(), &now);
  std::wstring folder = platform::JoinPath(platform::AnsiToWide(settings_.ExeFolderA), L"log");
  EnsureFolder(folder);
  std::wstring name = FormatText(kLogFileName, {now.year, now.month, now.day});
  platform::AppendFile file;
  if (!file.Open(platform::JoinPath(folder, name))) return;
  std::string entry = platform::WideToGbk(
      FormatText(kLogStamp, {now.year, now.month, now.day, now.hour, now.minute, now.second}));
  entry.append(text);
  entry.append("\r\n");
  file.Write(entry);
}

}  // namespace pelmora
