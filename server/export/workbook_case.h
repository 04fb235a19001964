// The workbook case of record storage: a record without a MAC value becomes one row of the
// month's workbook, in the sheet of its day.
#pragma once

#include <string>
#include <string_view>

#include "server/storage/record_store.h"

namespace pelmora {

// The folder under "rec" that takes the workbooks when the caller names none, which every
// caller in this server does: rec/xls/201711.xls. No device folder can have this name's
// files in it (device folders hold only "new" and "old").
inline constexpr wchar_t kDefaultWorkbookFolder[] = L"xls";

class WorkbookCase : public WorkbookSink {
 public:
  bool FileRecord(RecordStore& store, const FieldMap& map, std::wstring_view text,
                  const std::wstring* workbook_folder) override;
  bool EndsWithRecord(RecordStore& store, const FieldMap& map,
                      const std::wstring* workbook_folder) override;
};

// The DURATION value (read as atoi does) as hours:minutes:seconds, 3725 as 01:02:05.
std::wstring DurationText(std::wstring_view duration);

}  // namespace pelmora
