// The storage entry points: each text to the event log, the record filer or the workbooks.
#include "server/storage/record_store.h"

#include <cstdio>

namespace pelmora {
namespace {

constexpr char kStorageFailing[] =
    "Pelmora: records cannot be written to the records tree or the event log; "
    "acknowledgements are withheld, so the gateways send them again\n";
constexpr char kStorageBack[] = "Pelmora: records are written again\n";
constexpr wchar_t kNoWorkbookLine[] =
    L"record without MAC not filed: workbook export is not available in this build [%s]\r\n";

}  // namespace

std::wstring StoredId(const FieldMap& map) {
  if (map.Get(L"HEAD") != L"RECORD") return {};
  return map.Get(L"ID");
}

RecordStore::RecordStore(const ServerSettings& settings, std::wstring exe_folder,
                         const platform::Clock& clock, platform::FileSystem& files)
    : settings_(settings),
      exe_folder_(std::move(exe_folder)),
      clock_(clock),
      files_(files),
      appender_(files_),
      log_(settings_, exe_folder_, clock_, appender_),
      filer_(settings_, exe_folder_, clock_, files_, appender_, log_) {}

std::wstring RecordStore::StoreText(const std::wstring* workbook_folder, std::wstring_view format,
                                    std::initializer_list<FormatArg> args) {
  // The text is kept whole: no fixed buffer cuts a long log line or a record.
  return Store(FormatText(format, args), workbook_folder).id;
}

Stored RecordStore::Store(std::wstring text, const std::wstring* workbook_folder) {
  FieldMap map;
  DecodeMessage(text, &map);
  return StoreDecoded(map, text, workbook_folder);
}

Stored RecordStore::StoreDecoded(FieldMap& map, const ReceivedText& text,
                                 const std::wstring* workbook_folder) {
  if (map.Get(L"HEAD") == L"RECORD") return FileRecord(map, text, workbook_folder);
  return {std::wstring(), log_.Write(text.Get())};
}

bool RecordStore::StoreLogText(std::wstring_view text) { return log_.Write(text); }

Stored RecordStore::FileRecord(FieldMap& map, const ReceivedText& text,
                               const std::wstring* workbook_folder) {
  if (map.Get(L"MAC").empty()) {
    filer_.ForgetLastFiled();
    if (workbook_sink_ != nullptr) {
      // The workbook is written at once, batch or not. A record that it kept with no line in
      // the event log is kept now; one that left a line there is kept when that is written.
      const size_t lines = appender_.PartLines();
      const bool kept = workbook_sink_->FileRecord(*this, map, text.Get(), workbook_folder);
      if (kept && appender_.PartLines() == lines) {
        appender_.KeepPart();
        filer_.NoteWorkbookRecord();
      } else {
        // The workbook could not take it (its text went to the event log, or nowhere).
        appender_.NoteFailure(FileKind::kWorkbook);
      }
      return {kept ? map.Get(L"ID") : std::wstring(), kept};
    }
    const bool logged = log_.Write(FormatText(kNoWorkbookLine, {text.Get()}));
    return {logged ? map.Get(L"ID") : std::wstring(), logged};
  }
  const bool kept = filer_.File(map, text);
  return {map.Get(L"ID"), kept};
}

bool RecordStore::EndsDayFiles(const FieldMap& map, const std::wstring* workbook_folder) {
  if (!map.Get(L"MAC").empty()) return filer_.EndsDayFiles(map);
  return workbook_sink_ != nullptr && workbook_sink_->EndsWithRecord(*this, map, workbook_folder);
}

bool RecordStore::StoreTextA(std::string_view text) {
  if (text.substr(0, 6) == "RECORD") return FileRecordA(text);
  return WriteLogLineA(text);
}

void RecordStore::ReportKept(bool kept) {
  if (kept == !storage_failing_) return;
  storage_failing_ = !kept;
  std::fputs(kept ? kStorageBack : kStorageFailing, stderr);
  std::fflush(stderr);
}

}  // namespace pelmora
