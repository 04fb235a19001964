// Record filing: the records tree (root, device folder, new and old layouts, the err
// branch of the wide path) and the appending of header and line to each day file.
#include "platform/files.h"
#include "platform/text.h"
#include "server/core/folders.h"
#include "server/storage/record_lines.h"
#include "server/storage/record_store.h"

namespace pelmora {
namespace {

// Values the wide path needs in every record; a missing one makes the record incomplete.
constexpr const wchar_t* kRequiredKeys[] = {L"TYPE", L"CDPN", L"TIME-S", L"DURATION", L"ROUTE"};
constexpr wchar_t kMissingValue[] = L"?";
constexpr wchar_t kNoStartTime[] = L"000000000000";

// The 8-bit fields that reach a file; one of them longer than the gateway's field is filed
// whole (its line shifts, as for any long value) and noted in the event log.
constexpr FieldA kWrittenFieldsA[] = {kFieldRid,      kFieldAccount, kFieldType,
                                      kFieldCpn,      kFieldCdpn,    kFieldTimeS,
                                      kFieldDuration, kFieldRoute,   kFieldTrunkn};

constexpr wchar_t kUnwrittenLine[] = L"record not written to %s: %s [%s]\r\n";
constexpr char kUnwrittenLineA[] = "record not written to %s: %s [%s]";
constexpr char kTooLongLineA[] = "record filed with %s longer than %d bytes [%s]";
constexpr wchar_t kSpecialListMissing[] =
    L"%s cannot be read: special-service numbers are filed as local calls until it is back\r\n";
constexpr wchar_t kSpecialListBack[] = L"%s can be read again\r\n";
constexpr wchar_t kNoWorkbookLine[] =
    L"record without MAC not filed: workbook export is not available in this build [%s]\r\n";

// Appends `line` and CR LF to the file at `path` in one write, with the header in front
// when the file is empty. False, with the reason in `*error`, when the file could not be
// opened or written.
template <class MakeHeader>
bool AppendRecord(const std::wstring& root, const std::wstring& path, MakeHeader make_header,
                  std::string_view line, std::string* error) {
  platform::AppendFile file;
  if (!file.Open(path, root)) {
    *error = file.ErrorText();
    return false;
  }
  std::string bytes = file.Size() == 0 ? make_header() : std::string();
  bytes.append(line);
  bytes.append("\r\n");
  if (file.Write(bytes)) return true;
  *error = file.ErrorText();
  return false;
}

}  // namespace

bool RecordStore::NoteUnwritten(const std::wstring& path, const std::string& error,
                                std::wstring_view text) {
  return WriteLogLine(FormatText(kUnwrittenLine, {path, platform::AnsiToWide(error), text}));
}

bool RecordStore::NoteUnwrittenA(const std::wstring& path, const std::string& error,
                                 std::string_view text) {
  return WriteLogLineA(FormatTextA(kUnwrittenLineA, {platform::WideToAnsi(path), error, text}));
}

void RecordStore::NoteSpecialNumberList(bool readable) {
  if (readable == !special_list_missing_) return;
  special_list_missing_ = !readable;
  WriteLogLine(
      FormatText(readable ? kSpecialListBack : kSpecialListMissing, {SpecialNumberFile()}));
}

Stored RecordStore::FileRecord(FieldMap& map, std::wstring_view text,
                               const std::wstring* workbook_folder) {
  const std::wstring mac = map.Get(L"MAC");
  if (mac.empty()) {
    if (workbook_sink_ != nullptr) {
      return {std::wstring(), workbook_sink_->FileRecord(*this, map, text, workbook_folder)};
    }
    return {std::wstring(), WriteLogLine(FormatText(kNoWorkbookLine, {text}))};
  }
  bool incomplete = false;
  for (const wchar_t* key : kRequiredKeys) {
    if (map.Get(key).empty()) {
      map.Set(key, kMissingValue);
      incomplete = true;
    }
  }
  const std::wstring device = DeviceName(mac);
  // The tree: the PATH folder, as the operator named it, or the server's own folder.
  const std::wstring& tree = settings_.CdrPath.empty() ? exe_folder_ : settings_.CdrPath;
  std::wstring root =
      settings_.CdrPath.empty() ? platform::JoinPath(exe_folder_, L"rec") : settings_.CdrPath;
  std::wstring date_source = map.Get(L"TIME-S");
  if (incomplete) root = platform::JoinPath(root, L"err");
  if (date_source == kMissingValue) date_source = kNoStartTime;
  if (root == tree) {
    EnsureFolderPath(root);
  } else {
    EnsureFolderBelow(tree, root);
  }

  const bool new_layout = !map.Get(L"COUNT").empty();
  const std::wstring folder =
      platform::JoinPath(platform::JoinPath(root, device), new_layout ? L"new" : L"old");
  EnsureFolderBelow(tree, folder);
  const std::wstring stem = platform::JoinPath(folder, DayFileStem(date_source));
  const std::wstring end_time = EndTimeText(date_source, map.Get(L"DURATION"), clock_);
  NoteSpecialNumberList(ClassifyCall(map.Get(L"ROUTE"), map.Get(L"TYPE"), map.Get(L"CPN"),
                                     map.Get(L"CDPN"), settings_.AreaCode, SpecialNumberFile(),
                                     &call_type_));

  // A filter of at least two characters (a kept line end counts) lets through only the
  // records whose TYPE occurs within it.
  const std::wstring& filter = settings_.TypeFilter;
  if (filter.size() >= 2 && filter.find(map.Get(L"TYPE")) == std::wstring::npos) {
    return {map.Get(L"ID"), true};
  }

  map.Set(L"RID", PadRid(map.Get(L"RID")));
  const std::wstring_view word = CallTypeWord(call_type_);
  std::string error;
  const std::wstring txt = stem + L".txt";
  const Layout txt_layout = new_layout ? Layout::kNewTxt : Layout::kOldTxt;
  const std::wstring line = new_layout ? NewTxtLine(map, word) : OldTxtLine(map, word, end_time);
  auto txt_header = [&] { return platform::WideToGbk(HeaderText(txt_layout, device)); };
  // Kept when one file has the record, or the event log has its text.
  bool kept = false;
  if (AppendRecord(tree, txt, txt_header, platform::WideToGbk(line), &error)) {
    kept = true;
  } else {
    kept = NoteUnwritten(txt, error, text);
  }
  if (new_layout) {
    const std::wstring csv = stem + L".csv";
    auto csv_header = [&] {
      return platform::WideToGbk(HeaderText(Layout::kNewCsv, device) + L"\r\n");
    };
    if (AppendRecord(tree, csv, csv_header, platform::WideToGbk(CsvLine(map, word)), &error)) {
      kept = true;
    } else {
      kept = NoteUnwritten(csv, error, text) || kept;
    }
  }
  return {map.Get(L"ID"), kept};
}

bool RecordStore::FileRecordA(std::string_view text) {
  RecordFieldsA fields = ExtractRecordFields(text);
  // The plain channel files no record without a MAC value: its recvfrom line keeps it.
  if (fields[kFieldMac].empty()) return false;
  // A value longer than the gateway's field is filed whole, never cut into something the
  // gateway did not send; the event log says so.
  for (FieldA field : kWrittenFieldsA) {
    if (!fields.too_long[field]) continue;
    WriteLogLineA(FormatTextA(
        kTooLongLineA, {FieldNameA(field), static_cast<int>(FieldCapacityA(field) - 1), text}));
  }
  // A control byte inside a value (a CR or LF above all) would break the record's line or
  // start a forged one: it is written as a blank.
  for (std::string& value : fields.values) {
    for (char& c : value) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
  }
  const std::string device = DeviceNameA(fields[kFieldMac]);
  const std::wstring device_wide = platform::AnsiToWide(device);
  const std::wstring tree = platform::AnsiToWide(settings_.ExeFolderA);
  const std::wstring rec = platform::JoinPath(tree, L"rec");
  const std::wstring device_folder = platform::JoinPath(rec, device_wide);

  const std::string end_time = EndTimeTextA(fields[kFieldTimeS], fields[kFieldDuration]);
  NoteSpecialNumberList(ClassifyCall(
      platform::AnsiToWide(fields[kFieldRoute]), platform::AnsiToWide(fields[kFieldType]),
      platform::AnsiToWide(fields[kFieldCpn]), platform::AnsiToWide(fields[kFieldCdpn]),
      settings_.AreaCode, SpecialNumberFile(), &call_type_a_));
  const std::string rid = PadRidA(fields[kFieldRid]);
  const std::string& word = CallTypeWordGbk(call_type_a_);
  const std::wstring stem = DayFileStemA(fields[kFieldTimeS]);
  // Each day file on its own: one that cannot be written leaves the others alone. The
  // record is kept when one file has it, or the event log has its text.
  bool kept = false;
  auto append = [&](const std::wstring& folder, const wchar_t* extension, Layout layout,
                    const std::string& line) {
    const std::wstring path = platform::JoinPath(folder, stem + extension);
    std::string error;
    if (AppendRecord(
            tree, path, [&] { return HeaderTextA(layout, device); }, line, &error)) {
      kept = true;
    } else if (NoteUnwrittenA(path, error, text)) {
      kept = true;
    }
  };
  const std::wstring new_folder = platform::JoinPath(device_folder, L"new");
  EnsureFolderBelow(tree, new_folder);
  append(new_folder, L".txt", Layout::kNewTxt, NewTxtLineA(fields, rid, word, end_time));
  append(new_folder, L".csv", Layout::kNewCsv, CsvLineA(fields, rid, word, end_time));
  const std::wstring old_folder = platform::JoinPath(device_folder, L"old");
  EnsureFolderBelow(tree, old_folder);
  append(old_folder, L".txt", Layout::kOldTxt, OldTxtLineA(fields, rid, word, end_time));
  return kept;
}

}  // namespace pelmora
