// What both paths of the record filer share: appending to a day file, and the state of the
// special-number list.
#include "server/storage/record_filer.h"

#include "server/core/format_text.h"

namespace pelmora {
namespace {

constexpr wchar_t kSpecialListMissing[] =
    L"%s cannot be read: special-service numbers are filed as local calls until it is back\r\n";
constexpr wchar_t kSpecialListBack[] = L"%s can be read again\r\n";
// The end of a day file read to find its last line: far more than any line.
constexpr size_t kLastLineRead = 64 * 1024;

}  // namespace

RecordFiler::RecordFiler(const ServerSettings& settings, std::wstring exe_folder,
                         const platform::Clock& clock, platform::FileSystem& files,
                         Appender& appender, EventLog& log)
    : settings_(settings),
      exe_folder_(std::move(exe_folder)),
      clock_(clock),
      files_(files),
      appender_(appender),
      log_(log) {}

std::wstring RecordFiler::SpecialNumberFile() const {
  return platform::JoinPath(exe_folder_, kSpecialNumberFileName);
}

bool RecordFiler::LastLineBegins(const std::wstring& root, const std::wstring& path,
                                 std::string_view prefix) {
  std::string bytes;
  int64_t start = 0;
  if (!files_.ReadFileTail(path, root, kLastLineRead, &bytes, &start).ok()) return false;
  std::string_view text(bytes);
  if (!text.ends_with("\r\n")) return false;  // a line is written whole, with its CR LF
  text.remove_suffix(2);
  const size_t line_end = text.rfind('\n');
  // Without a line end before it, the line begins the file, or lies beyond what was read.
  if (line_end == std::string_view::npos && start > 0) return false;
  const std::string_view line =
      line_end == std::string_view::npos ? text : text.substr(line_end + 1);
  return line.starts_with(prefix);
}

void RecordFiler::NoteSpecialNumberList(bool readable) {
  if (readable == !special_list_missing_) return;
  special_list_missing_ = !readable;
  log_.Write(FormatText(readable ? kSpecialListBack : kSpecialListMissing, {SpecialNumberFile()}));
}

void RecordFiler::NoteFiled(std::wstring_view device, std::wstring_view id, CallType type) {
  auto narrow = [](std::wstring_view text, std::string* out) {
    out->clear();
    for (const wchar_t c : text) out->push_back(c < 0x80 ? static_cast<char>(c) : '?');
  };
  narrow(device, &last_filed_.device);
  narrow(id, &last_filed_.id);
  last_filed_.type = type;
  last_filed_.filtered_out = false;
  last_filed_.in_workbook = false;
}

}  // namespace pelmora
