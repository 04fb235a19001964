// Writing the report's files under names of their own, and renaming them once all are whole.
#include "server/billing/month_report_write.h"

#include <algorithm>

#include "platform/text.h"
#include "server/billing/month_report.h"
#include "server/core/utf8.h"
#include "server/xls/streamed_workbook.h"

namespace pelmora::billing {
namespace {

// What a file collects before it is written: a few writes per megabyte.
constexpr size_t kWriteChunk = 1 << 20;
// Added after the full final name, as in 2024-03.xls.new, so a half-written file does not stand
// under a report's name.
constexpr wchar_t kNewSuffix[] = L".new";
// Holds the cell records of the calls sheets until the workbook can be put together; it is not
// part of the report.
constexpr wchar_t kCellsSuffix[] = L".cells.tmp";
constexpr wchar_t kWorkbookSuffix[] = L".xls";
constexpr char kCrLf[] = "\r\n";

// Splits characters above U+FFFF into a surrogate pair: 0x1F600 becomes D83D DE00. `out` is
// cleared first, so one buffer can serve cell after cell.
void ToUtf16(std::wstring_view text, std::u16string* out) {
  out->clear();
  for (wchar_t c : text) {
    const uint32_t code = static_cast<uint32_t>(c);
    if (code > 0xFFFF && code <= 0x10FFFF) {
      out->push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
  }
}

void AppendUtf8Text(std::wstring_view text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = static_cast<uint32_t>(text[i]);
    // UTF-16 (Windows): a surrogate pair is one character.
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
      const uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // A surrogate still unpaired here has no UTF-8 form; U+FFFD takes its place so that the CSV
    // stays valid UTF-8.
    if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) code = 0xFFFD;
    AppendUtf8(out, code);
  }
}

// Numbers and amounts skip CsvField, so a negative one gets no apostrophe in front; text alone
// needs the marking and quoting.
std::string CsvValue(const ReportCell& cell) {
  switch (cell.kind) {
    case ReportCell::Kind::kNumber:
      return std::to_string(cell.value);
    case ReportCell::Kind::kYuan:
      return YuanText(cell.value);
    case ReportCell::Kind::kText:
      break;
  }
  return CsvField(cell.text);
}

void PutCsvRow(const ReportRow& row, std::string* out) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append(CsvValue(row[i]));
  }
  out->append(kCrLf);
}

// Captions become ordinary text cells, so they take the same path as the data into both the CSV
// files and the sheets.
ReportRow CaptionRow(const std::vector<std::wstring>& captions) {
  ReportRow row;
  for (const std::wstring& caption : captions) row.push_back({ReportCell::Kind::kText, caption, 0});
  return row;
}

// Appends the row's cell records to `out`; `text` is a scratch buffer passed in to reuse its
// storage. `at` is the row number, counted from 0, with the captions in row 0.
void PutCells(const ReportRow& row, uint32_t at, std::u16string* text, std::string* out) {
  for (size_t i = 0; i < row.size(); ++i) {
    const ReportCell& cell = row[i];
    const uint16_t column = static_cast<uint16_t>(i);
    switch (cell.kind) {
      case ReportCell::Kind::kText:
        if (cell.text.empty()) break;  // an empty cell is no cell
        ToUtf16(cell.text, text);
        xls::PutTextCell(out, at, column, *text);
        break;
      case ReportCell::Kind::kNumber:
        xls::PutNumberCell(out, at, column, static_cast<double>(cell.value));
        break;
      case ReportCell::Kind::kYuan:
        // Amounts are kept in whole fen and divided only here: 1234 becomes the number 12.34,
        // shown with two decimals.
        xls::PutNumberCell(out, at, column, static_cast<double>(cell.value) / 100.0,
                           xls::NumberStyle::kTwoDecimals);
        break;
    }
  }
}

std::string Reason(const std::wstring& path, const platform::FileResult& result) {
  return platform::WideToAnsi(path) + ": " + result.text;
}

}  // namespace

std::string CsvField(std::wstring_view text) {
  std::string utf8;
  // A spreadsheet would take text with one of these first characters for a formula, so "=1+2" is
  // written as "'=1+2". It applies as well to a number dialled with a leading plus.
  if (!text.empty() && std::wstring_view(L"=+-@").find(text.front()) != std::wstring_view::npos) {
    utf8.push_back('\'');
  }
  AppendUtf8Text(text, &utf8);
  // Text without a comma, quote or line end goes out bare; otherwise it is wrapped and its quotes
  // doubled, so a"b,c becomes "a""b,c". Searching bytes is enough, because UTF-8 uses no ASCII
  // byte inside a longer character.
  if (utf8.find_first_of(",\"\r\n") == std::string::npos) return utf8;
  std::string quoted = "\"";
  for (char c : utf8) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// A new file written in chunks.
class ReportFiles::Output {
 public:
  Output(platform::FileSystem& files, std::wstring path, std::wstring root)
      : files_(files), path_(std::move(path)), root_(std::move(root)) {}

  // Makes the file afresh (one that a run that stopped left there is removed first).
  bool Create(std::string* error) {
    // The result is ignored on purpose: usually there is nothing to remove, and if an old file
    // does remain, making the new one reports the failure.
    files_.Remove(path_, root_);
    const platform::FileResult made = files_.CreateNewFile(path_, {}, root_, &file_);
    if (!made.ok()) *error = Reason(path_, made);
    return made.ok();
  }

  bool Write(std::string_view bytes, std::string* error) {
    buffer_.append(bytes);
    // Counts bytes as they are taken in, not as they reach the disk, so `written()` is the
    // position in the finished file even while a part is still collected.
    written_ += bytes.size();
    // True may mean only that the bytes were collected; a disk error can then surface at a later
    // Write or at Close. Callers must check each result, and call Close, or the last part is not
    // written.
    return buffer_.size() < kWriteChunk || Drain(error);
  }

  // Writes what is collected, and returns once it is on the disk; the file is closed.
  bool Close(std::string* error) {
    if (!Drain(error)) return false;
    // The flush comes before the close, and both before any rename, so a report's name is not
    // given to data that is not yet on the disk.
    platform::FileResult result = file_->Flush();
    if (result.ok()) result = file_->Close();
    if (!result.ok()) *error = Reason(path_, result);
    return result.ok();
  }

  // Writes what is collected; the file stays open.
  bool Drain(std::string* error) {
    if (buffer_.empty()) return true;
    const platform::FileResult result = file_->Write(buffer_);
    // Cleared whether or not the write succeeded, so a failed chunk is not sent a second time.
    buffer_.clear();
    if (!result.ok()) *error = Reason(path_, result);
    return result.ok();
  }

  uint64_t written() const { return written_; }
  const std::wstring& path() const { return path_; }

 private:
  platform::FileSystem& files_;
  const std::wstring path_, root_;
  std::unique_ptr<platform::WritableFile> file_;
  std::string buffer_;
  uint64_t written_ = 0;
};

ReportFiles::ReportFiles(platform::FileSystem& files, std::wstring folder, std::wstring root,
                         std::wstring stem, std::vector<std::wstring> call_captions)
    : files_(files),
      folder_(std::move(folder)),
      root_(std::move(root)),
      stem_(std::move(stem)),
      call_captions_(std::move(call_captions)) {}

// The outputs are let go before their files are removed. After a complete Finish the cells file is
// the one name left in the list; after a failure, all files not yet renamed are.
ReportFiles::~ReportFiles() {
  cells_.reset();
  calls_csv_.reset();
  for (const std::wstring& path : temporary_) files_.Remove(path, root_);
}

std::wstring ReportFiles::PathOf(std::wstring_view suffix) const {
  return platform::JoinPath(folder_, stem_ + std::wstring(suffix));
}

std::wstring ReportFiles::workbook_path() const { return PathOf(kWorkbookSuffix); }

bool ReportFiles::Open(std::string* error) {
  const platform::FileResult made = platform::MakeFolderPath(files_, folder_, root_);
  if (!made.ok()) {
    *error = Reason(folder_, made);
    return false;
  }
  cells_ = std::make_unique<Output>(files_, PathOf(kCellsSuffix), root_);
  calls_csv_ = std::make_unique<Output>(
      files_, PathOf(std::wstring(L"-") + kCallsCsvName + L".csv" + kNewSuffix), root_);
  for (Output* output : {cells_.get(), calls_csv_.get()}) {
    // Noted before the file is made, so that the destructor also clears up after a Create that
    // failed midway.
    temporary_.push_back(output->path());
    if (!output->Create(error)) return false;
  }
  // The byte-order mark and the captions go out as one record, ahead of any call.
  record_ = platform::kUtf8ByteOrderMark;
  PutCsvRow(CaptionRow(call_captions_), &record_);
  return calls_csv_->Write(record_, error);
}

bool ReportFiles::StartCallsSheet(std::string* error) {
  CallsSheet& sheet = sheets_.emplace_back();
  // The place in the cells file where this sheet's records begin; WriteWorkbook reads them back
  // from here.
  sheet.begin = cells_->written();
  record_.clear();
  PutCells(CaptionRow(call_captions_), 0, &text_, &record_);
  // The captions count as a row, so `rows` is both the number of rows so far and the number of the
  // next free one.
  sheet.rows = 1;
  sheet.bytes = record_.size();
  return cells_->Write(record_, error);
}

bool ReportFiles::AddCall(const ReportRow& row, std::string* error) {
  // With 65,535 calls below its captions a sheet has 65,536 rows, the most the xls format allows;
  // call 65,536 therefore opens the second sheet. The first call of the month opens the first.
  if (sheets_.empty() || sheets_.back().rows == kCallsPerSheet + 1) {
    if (!StartCallsSheet(error)) return false;
  }
  CallsSheet& sheet = sheets_.back();
  record_.clear();
  PutCells(row, sheet.rows, &text_, &record_);
  ++sheet.rows;
  // This sum must match the bytes written to the cells file exactly: the workbook is planned from
  // it, and as many bytes are copied later.
  sheet.bytes += record_.size();
  if (!cells_->Write(record_, error)) return false;
  record_.clear();
  PutCsvRow(row, &record_);
  return calls_csv_->Write(record_, error);
}

// The plan needs the row count and byte length of every sheet before the first byte goes out. That
// is why the tables are built in memory first and the calls wait in a file of their own.
bool ReportFiles::WriteWorkbook(const std::vector<ReportTable>& tables, std::string* error) {
  std::vector<std::string> table_cells;
  std::vector<xls::StreamedSheet> planned;
  for (const ReportTable& table : tables) {
    std::string& cells = table_cells.emplace_back();
    PutCells(CaptionRow(table.captions), 0, &text_, &cells);
    // Row 0 holds the captions. After the loop `at` is the sheet's row count: three rows of data
    // leave it at 4.
    uint32_t at = 1;
    for (const ReportRow& row : table.rows) PutCells(row, at++, &text_, &cells);
    std::u16string name;
    ToUtf16(table.sheet, &name);
    planned.push_back({name, at, static_cast<uint16_t>(table.captions.size()), cells.size()});
  }
  for (size_t i = 0; i < sheets_.size(); ++i) {
    std::u16string name;
    ToUtf16(kCallsSheetPrefix + std::to_wstring(i + 1), &name);
    // Calls sheets come after all tables, an order the copying loop relies on when it takes `i -
    // tables.size()` as the index into `sheets_`.
    planned.push_back(
        {name, sheets_[i].rows, static_cast<uint16_t>(call_captions_.size()), sheets_[i].bytes});
  }
  xls::StreamedWorkbook workbook;
  if (const xls::CodecError planning = xls::StreamedWorkbook::Plan(planned, &workbook);
      planning.failed()) {
    *error = platform::WideToAnsi(xls::ErrorMessage(planning));
    return false;
  }
  std::unique_ptr<platform::UpdatableFile> cells;
  // Finish must have closed `cells_` by now; before that, its last records could still be in the
  // buffer and not in the file.
  const platform::FileResult opened = files_.OpenForUpdate(cells_->path(), root_, &cells);
  if (!opened.ok()) {
    *error = Reason(cells_->path(), opened);
    return false;
  }
  Output out(files_, PathOf(std::wstring(kWorkbookSuffix) + kNewSuffix), root_);
  temporary_.push_back(out.path());
  // The parts must follow the order of the plan: front, then head, cells and tail of each sheet,
  // then back.
  if (!out.Create(error) || !out.Write(workbook.Front(), error)) return false;
  for (size_t i = 0; i < planned.size(); ++i) {
    if (!out.Write(workbook.SheetHead(i), error)) return false;
    if (i < tables.size()) {
      if (!out.Write(table_cells[i], error)) return false;
    } else {
      const CallsSheet& sheet = sheets_[i - tables.size()];
      std::string chunk;
      // Copies at most one chunk at a time, so a sheet of 2.5 MiB takes three reads (1, 1 and 0.5
      // MiB) and memory does not grow with the month.
      for (uint64_t done = 0; done < sheet.bytes;) {
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(kWriteChunk, sheet.bytes - done));
        const platform::FileResult read =
            cells->ReadAt(static_cast<int64_t>(sheet.begin + done), length, &chunk);
        if (!read.ok()) {
          *error = Reason(cells_->path(), read);
          return false;
        }
        if (!out.Write(chunk, error)) return false;
        done += length;
      }
    }
    if (!out.Write(workbook.SheetTail(i), error)) return false;
  }
  return out.Write(workbook.Back(), error) && out.Close(error);
}

bool ReportFiles::Finish(const std::vector<ReportTable>& tables, std::string* error) {
  // A month without calls still gets one calls sheet, holding just the captions.
  if (sheets_.empty() && !StartCallsSheet(error)) return false;
  if (!cells_->Close(error) || !calls_csv_->Close(error)) return false;
  if (!WriteWorkbook(tables, error)) return false;
  // The renames are only listed here, and carried out after every table's CSV is closed as well; a
  // write that fails before then leaves the earlier report in place.
  std::vector<std::pair<std::wstring, std::wstring>> renames = {
      {PathOf(std::wstring(kWorkbookSuffix) + kNewSuffix), PathOf(kWorkbookSuffix)},
      {calls_csv_->path(), PathOf(std::wstring(L"-") + kCallsCsvName + L".csv")}};
  for (const ReportTable& table : tables) {
    const std::wstring path = PathOf(L"-" + table.csv_name + L".csv");
    Output csv(files_, path + kNewSuffix, root_);
    temporary_.push_back(csv.path());
    record_ = platform::kUtf8ByteOrderMark;
    PutCsvRow(CaptionRow(table.captions), &record_);
    for (const ReportRow& row : table.rows) PutCsvRow(row, &record_);
    if (!csv.Create(error) || !csv.Write(record_, error) || !csv.Close(error)) return false;
    renames.emplace_back(csv.path(), path);
  }
  for (const auto& [from, to] : renames) {
    const platform::FileResult renamed = files_.Rename(from, to, root_);
    if (!renamed.ok()) {
      *error = Reason(to, renamed);
      return false;
    }
    // A renamed file belongs to the report now, so its temporary name leaves the list that the
    // destructor removes.
    std::erase(temporary_, from);
  }
  return true;
}

}  // namespace pelmora::billing
