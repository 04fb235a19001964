// Filing a MAC-less record into the monthly workbook; whatever keeps it out of the workbook
// leaves the record's text in the event log, so nothing accepted is lost.
#include "server/export/workbook_case.h"

#include "platform/files.h"
#include "server/core/control_codes.h"
#include "server/core/folders.h"
#include "server/core/time_text.h"
#include "server/export/workbook_writer.h"

namespace pelmora {
namespace {

constexpr wchar_t kSheetNameFormat[] = L"%.2s";
constexpr wchar_t kTimeTextFormat[] = L"%.2s:%.2s:%.2s";
constexpr wchar_t kDurationFormat[] = L"%02d:%02d:%02d";
constexpr wchar_t kWorkbookFileFormat[] = L"%04d%.2s.xls";
constexpr wchar_t kOpenFailedLine[] = L"ERROR   %s\r\n";
constexpr wchar_t kNotOpenedLine[] = L"record not written to %s [%s]\r\n";
constexpr wchar_t kNotWrittenLine[] = L"record not written to %s: %s [%s]\r\n";
constexpr wchar_t kShortTimeLine[] =
    L"record without MAC not filed: TIME shorter than 14 characters [%s]\r\n";
constexpr wchar_t kWarningLine[] = L"%s: %s\r\n";
// A day's sheet holds 65,536 rows (its first one the column names); the day's later records
// go to the sheet of the same name followed by a blank and 2, then 3, and so on.
constexpr wchar_t kNextSheetFormat[] = L"%s %d";
constexpr wchar_t kSheetContinuedLine[] =
    L"sheet %s of %s is full (65536 rows): the day's records continue in sheet %s\r\n";
// More sheets of one day than the network can fill in a day at any speed.
constexpr int kMostSheetsADay = 99;

// TIME is "mm-dd hh:mm:ss": month, day, hour, minute and second, one separator between.
// A shorter value cannot say where its row goes, so its record stays in the event log.
constexpr size_t kTimeLength = 14;

const std::vector<std::wstring>& Columns() {
  static const std::vector<std::wstring> columns = {L"帐号", L"类型", L"主叫", L"被叫",
                                                    L"时间", L"时长", L"线路"};
  return columns;
}

// The sheet name and the month part of the file name take digits only: anything from the
// network there would otherwise become part of a file or sheet name.
std::wstring DigitsOnly(std::wstring text) {
  for (wchar_t& c : text) {
    if (c < L'0' || c > L'9') c = L'0';
  }
  return text;
}

// One log line: the box's line ends become blanks.
std::wstring OneLine(std::wstring_view text) {
  std::wstring line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    line.push_back(text[i] == L'\n' || text[i] == L'\r' ? L' ' : text[i]);
  }
  return line;
}

std::wstring WorkbookPath(RecordStore& store, const std::wstring* workbook_folder,
                          std::wstring_view time) {
  const std::wstring rec = platform::JoinPath(store.exe_folder(), L"rec");
  const std::wstring folder = platform::JoinPath(
      rec, workbook_folder != nullptr ? *workbook_folder : kDefaultWorkbookFolder);
  EnsureFolderBelow(store.files(), store.exe_folder(), rec);
  EnsureFolderBelow(store.files(), store.exe_folder(), folder);
  platform::CivilTime now;
  platform::ToLocalTime(store.clock().Now(), &now);
  const std::wstring month = DigitsOnly(FormatText(kSheetNameFormat, {time}));
  return platform::JoinPath(folder, FormatText(kWorkbookFileFormat, {now.year, month}));
}

}  // namespace

std::wstring DurationText(std::wstring_view duration) {
  const int64_t seconds = ReadLeadingInteger(duration);
  return FormatText(kDurationFormat, {static_cast<long long>(seconds / 3600),
                                      static_cast<long long>(seconds % 3600 / 60),
                                      static_cast<long long>(seconds % 60)});
}

bool WorkbookCase::FileRecord(RecordStore& store, const FieldMap& map, std::wstring_view text,
                              const std::wstring* workbook_folder) {
  const std::wstring& time = map.Get(L"TIME");
  if (time.size() < kTimeLength) return store.WriteLogLine(FormatText(kShortTimeLine, {text}));
  const std::wstring_view time_view = time;
  const std::wstring sheet = DigitsOnly(FormatText(kSheetNameFormat, {time_view.substr(3)}));
  const std::wstring time_text =
      FormatText(kTimeTextFormat, {time_view.substr(6), time_view.substr(9), time_view.substr(12)});
  const std::wstring path = WorkbookPath(store, workbook_folder, time);

  WorkbookWriter writer(store.files(),
                        [&store](std::wstring_view caption, std::wstring_view warning) {
                          store.WriteLogLine(FormatText(kWarningLine, {caption, OneLine(warning)}));
                        });
  writer.KeepBelow(store.exe_folder());
  if (!writer.Open(path)) {
    store.StoreText(kOpenFailedLine, {writer.GetError()});
    return store.WriteLogLine(FormatText(kNotOpenedLine, {path, text}));
  }
  // The day's last sheet: "01", or "01 2" and so on once "01" was full.
  int number = 1;
  auto sheet_number = [&sheet](int n) {
    return n == 1 ? sheet : FormatText(kNextSheetFormat, {sheet, n});
  };
  while (number < kMostSheetsADay && writer.HasSheet(sheet_number(number + 1))) ++number;
  // A sheet that exists already is refused, and kept as it is.
  writer.CreateSheet(sheet_number(number), Columns());
  std::vector<std::wstring> values = {map.Get(L"ACCOUNT"), map.Get(L"TYPE"),
                                      map.Get(L"CPN"),     map.Get(L"CDPN"),
                                      time_text,           DurationText(map.Get(L"DURATION")),
                                      map.Get(L"ROUTE")};
  // As in the day files, a control character from the network becomes a blank in its cell.
  for (std::wstring& value : values) BlankControlCodes(&value);
  bool full = false;
  bool inserted = writer.InsertRow(sheet_number(number), Columns(), values, &full);
  bool continued = false;
  if (!inserted && full && number < kMostSheetsADay) {
    continued = writer.CreateSheet(sheet_number(number + 1), Columns());
    inserted = writer.InsertRow(sheet_number(number + 1), Columns(), values);
  }
  bool kept = true;
  if (!inserted || !writer.Commit()) {
    kept =
        store.WriteLogLine(FormatText(kNotWrittenLine, {path, OneLine(writer.GetError()), text}));
  } else if (continued) {
    store.WriteLogLine(
        FormatText(kSheetContinuedLine, {sheet_number(number), path, sheet_number(number + 1)}));
  }
  writer.Close();
  return kept;
}

}  // namespace pelmora
