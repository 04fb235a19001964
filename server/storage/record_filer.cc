// What both paths of the record filer share: appending to a day file, and the state of the
// special-number list.
#include "server/storage/record_filer.h"

#include "server/core/format_text.h"

namespace pelmora {
namespace {

constexpr wchar_t kSpecialListMissing[] =
    L"%s cannot be read: special-service numbers are filed as local calls until it is back\r\n";
constexpr wchar_t kSpecialListBack[] = L"%s can be read again\r\n";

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

void RecordFiler::NoteSpecialNumberList(bool readable) {
  if (readable == !special_list_missing_) return;
  special_list_missing_ = !readable;
  log_.Write(FormatText(readable ? kSpecialListBack : kSpecialListMissing, {SpecialNumberFile()}));
}

}  // namespace pelmora
