// The wide path of the record filer: a decoded record into the records tree (the PATH
// folder or rec, an err branch for incomplete records), new layout (.txt and .csv) when it
// has a COUNT value, old layout otherwise.
#include "platform/text.h"
#include "server/core/control_codes.h"
#include "server/core/folders.h"
#include "server/core/format_text.h"
#include "server/storage/record_filer.h"
#include "server/storage/record_lines.h"

namespace pelmora {
namespace {

// Values the wide path needs in every record; a missing one makes the record incomplete.
constexpr const wchar_t* kRequiredKeys[] = {L"TYPE", L"CDPN", L"TIME-S", L"DURATION", L"ROUTE"};
constexpr wchar_t kMissingValue[] = L"?";
constexpr wchar_t kNoStartTime[] = L"000000000000";

constexpr wchar_t kUnwrittenLine[] = L"record not written to %s: %s [%s]\r\n";

}  // namespace

RecordFiler::DayFiles RecordFiler::DayFilesOf(FieldMap& map) const {
  DayFiles files;
  bool incomplete = false;
  for (const wchar_t* key : kRequiredKeys) {
    if (map.Get(key).empty()) {
      map.Set(key, kMissingValue);
      incomplete = true;
    }
  }
  files.device = DeviceName(map.Get(L"MAC"));
  // The tree: the PATH folder, as the operator named it, or the server's own folder.
  files.tree = settings_.CdrPath.empty() ? exe_folder_ : settings_.CdrPath;
  std::wstring root =
      settings_.CdrPath.empty() ? platform::JoinPath(exe_folder_, L"rec") : settings_.CdrPath;
  files.date_source = map.Get(L"TIME-S");
  if (incomplete) root = platform::JoinPath(root, L"err");
  if (files.date_source == kMissingValue) files.date_source = kNoStartTime;

  files.new_layout = !map.Get(L"COUNT").empty();
  files.folder = platform::JoinPath(platform::JoinPath(root, files.device),
                                    files.new_layout ? L"new" : L"old");
  files.stem = platform::JoinPath(files.folder, DayFileStem(files.date_source));
  // A filter of at least two characters (a kept line end counts) lets through only the
  // records whose TYPE occurs within it.
  const std::wstring& filter = settings_.TypeFilter;
  files.filtered_out = filter.size() >= 2 && filter.find(map.Get(L"TYPE")) == std::wstring::npos;
  return files;
}

bool RecordFiler::EndsDayFiles(FieldMap map) {
  if (map.Get(L"MAC").empty()) return false;
  const DayFiles day = DayFilesOf(map);
  if (day.filtered_out) return true;
  // The new layout's .csv file is written after its .txt file.
  const std::wstring path = day.stem + (day.new_layout ? L".csv" : L".txt");
  // The line shows the padded RID with its control characters as blanks.
  std::wstring rid = PadRid(map.Get(L"RID"));
  BlankControlCodes(&rid);
  return LastLineBegins(day.tree, path, platform::WideToGbk(rid) + (day.new_layout ? "," : " "));
}

bool RecordFiler::File(FieldMap& map, const ReceivedText& text) {
  const DayFiles day = DayFilesOf(map);
  const std::wstring& device = day.device;
  const std::wstring& tree = day.tree;
  const std::wstring& date_source = day.date_source;
  const bool new_layout = day.new_layout;
  const std::wstring& folder = day.folder;
  const std::wstring& stem = day.stem;
  NoteSpecialNumberList(ClassifyCall(files_, map.Get(L"ROUTE"), map.Get(L"TYPE"), map.Get(L"CPN"),
                                     map.Get(L"CDPN"), settings_.AreaCode, SpecialNumberFile(),
                                     &call_type_));
  NoteFiled(device, map.Get(L"ID"), call_type_);
  last_filed_.filtered_out = day.filtered_out;

  if (day.filtered_out) {
    // Its folder is made all the same, as for every record.
    EnsureFolderBelow(files_, tree, folder);
    appender_.KeepPart();
    return true;
  }

  map.Set(L"RID", PadRid(map.Get(L"RID")));
  const std::wstring_view word = CallTypeWord(call_type_);
  // Kept when one file has the record, or the event log has its text.
  bool kept = false;
  auto unwritten = [this, text](const std::wstring& path, const std::string& error) {
    Appender::Covering covering(appender_);
    return log_.Write(FormatText(kUnwrittenLine, {path, platform::AnsiToWide(error), text.Get()}));
  };
  if (appender_.in_batch()) appender_.OnPartFailure(unwritten);
  auto append = [&](const std::wstring& path, Layout layout, const std::wstring& line) {
    std::string error;
    auto header = [&] {
      std::wstring header = HeaderText(layout, device);
      if (layout == Layout::kNewCsv) header += L"\r\n";
      return platform::WideToGbk(header);
    };
    if (AppendRecord(tree, folder, path, header, platform::WideToGbk(line), &error)) {
      kept = true;
    } else if (unwritten(path, error)) {
      kept = true;
    }
  };
  if (new_layout) {
    append(stem + L".txt", Layout::kNewTxt, NewTxtLine(map, word));
    append(stem + L".csv", Layout::kNewCsv, CsvLine(map, word));
  } else {
    // Only the old layout shows the end time.
    const std::wstring end_time = EndTimeText(date_source, map.Get(L"DURATION"), clock_);
    append(stem + L".txt", Layout::kOldTxt, OldTxtLine(map, word, end_time));
  }
  return kept;
}

}  // namespace pelmora
