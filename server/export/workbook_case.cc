// Filing a MAC-less record into the monthly workbook; whatever keeps it out of the workbook
// leaves the record's text in the event log, so nothing accepted is lost.
#include "server/export/workbook_case.h"

#include <new>
#include <optional>

#include "platform/files.h"
#include "server/core/control_codes.h"
#include "server/core/folders.h"
#include "server/core/time_text.h"
#include "server/export/utf16_text.h"
#include "server/export/workbook_connection.h"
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

// The folder that takes the workbooks below rec.
std::wstring WorkbookFolder(RecordStore& store, const std::wstring* workbook_folder) {
  return platform::JoinPath(platform::JoinPath(store.exe_folder(), L"rec"),
                            workbook_folder != nullptr ? *workbook_folder : kDefaultWorkbookFolder);
}

// Where a record's row goes and what it holds.
struct WorkbookRow {
  std::wstring path;   // the month's workbook
  std::wstring sheet;  // the day's first sheet ("01")
  std::vector<std::wstring> values;
};

// The row of `map`; false for a record whose TIME cannot say where it goes.
bool RowOf(RecordStore& store, const FieldMap& map, const std::wstring* workbook_folder,
           WorkbookRow* row) {
  const std::wstring& time = map.Get(L"TIME");
  if (time.size() < kTimeLength) return false;
  const std::wstring_view time_view = time;
  row->sheet = DigitsOnly(FormatText(kSheetNameFormat, {time_view.substr(3)}));
  const std::wstring time_text =
      FormatText(kTimeTextFormat, {time_view.substr(6), time_view.substr(9), time_view.substr(12)});
  platform::CivilTime now;
  platform::ToLocalTime(store.clock().Now(), &now);
  const std::wstring month = DigitsOnly(FormatText(kSheetNameFormat, {time_view}));
  row->path = platform::JoinPath(WorkbookFolder(store, workbook_folder),
                                 FormatText(kWorkbookFileFormat, {now.year, month}));
  row->values = {map.Get(L"ACCOUNT"), map.Get(L"TYPE"), map.Get(L"CPN"),
                 map.Get(L"CDPN"),    time_text,        DurationText(map.Get(L"DURATION")),
                 map.Get(L"ROUTE")};
  // As in the day files, a control character from the network becomes a blank in its cell.
  for (std::wstring& value : row->values) BlankControlCodes(&value);
  return true;
}

// The day's sheets: "01", then "01 2" and so on once "01" was full.
std::wstring SheetNumber(const std::wstring& sheet, int number) {
  return number == 1 ? sheet : FormatText(kNextSheetFormat, {sheet, number});
}

// The number of the day's last sheet, among those that `has_sheet` finds.
template <class HasSheet>
int LastSheetNumber(const std::wstring& sheet, HasSheet has_sheet) {
  int number = 1;
  while (number < kMostSheetsADay && has_sheet(SheetNumber(sheet, number + 1))) ++number;
  return number;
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
  WorkbookRow row;
  if (!RowOf(store, map, workbook_folder, &row)) {
    return store.WriteLogLine(FormatText(kShortTimeLine, {text}));
  }
  const std::wstring& path = row.path;
  const std::wstring rec = platform::JoinPath(store.exe_folder(), L"rec");
  EnsureFolderBelow(store.files(), store.exe_folder(), rec);
  EnsureFolderBelow(store.files(), store.exe_folder(), WorkbookFolder(store, workbook_folder));

  WorkbookWriter writer(store.files(),
                        [&store](std::wstring_view caption, std::wstring_view warning) {
                          store.WriteLogLine(FormatText(kWarningLine, {caption, OneLine(warning)}));
                        });
  writer.KeepBelow(store.exe_folder());
  if (!writer.Open(path)) {
    store.StoreText(kOpenFailedLine, {writer.GetError()});
    return store.WriteLogLine(FormatText(kNotOpenedLine, {path, text}));
  }
  const int number = LastSheetNumber(
      row.sheet, [&writer](const std::wstring& name) { return writer.HasSheet(name); });
  auto sheet_number = [&row](int n) { return SheetNumber(row.sheet, n); };
  // A sheet that exists already is refused, and kept as it is.
  writer.CreateSheet(sheet_number(number), Columns());
  bool full = false;
  bool inserted = writer.InsertRow(sheet_number(number), Columns(), row.values, &full);
  bool continued = false;
  if (!inserted && full && number < kMostSheetsADay) {
    continued = writer.CreateSheet(sheet_number(number + 1), Columns());
    inserted = writer.InsertRow(sheet_number(number + 1), Columns(), row.values);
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

bool WorkbookCase::EndsWithRecord(RecordStore& store, const FieldMap& map,
                                  const std::wstring* workbook_folder) {
  WorkbookRow row;
  if (!RowOf(store, map, workbook_folder, &row)) return false;
  // Read whole: this is asked once per start, of the record received last.
  xls::Biff8Workbook workbook;
  std::u16string stream_name;
  try {
    if (xls::ReadWorkbookFile(store.files(), row.path, store.exe_folder(), &workbook, &stream_name)
            .failed()) {
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto find = [&workbook](const std::wstring& name) {
    return workbook.FindSheet(xls::ToUtf16(name));
  };
  const std::optional<size_t> sheet =
      find(SheetNumber(row.sheet, LastSheetNumber(row.sheet, [&find](const std::wstring& name) {
                         return find(name).has_value();
                       })));
  if (!sheet) return false;
  std::vector<std::u16string> columns, values;
  for (const std::wstring& column : Columns()) columns.push_back(xls::ToUtf16(column));
  for (const std::wstring& value : row.values) values.push_back(xls::ToUtf16(value));
  return xls::LastRowHolds(workbook, *sheet, columns, values);
}

}  // namespace pelmora
