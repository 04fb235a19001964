// The month's report files: the workbook (server/xls/streamed_workbook.h) and one CSV file
// per table, UTF-8 with a byte-order mark and CR LF, so that a spreadsheet shows the Chinese
// captions right. Every call goes to the files as it comes; the workbook is put together at
// the end around the calls' cell records, kept meanwhile in a temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace pelmora::billing {

struct ReportCell {
  enum class Kind { kText, kNumber, kYuan };
  Kind kind = Kind::kText;
  std::wstring text;  // kText
  int64_t value = 0;  // kNumber: the number; kYuan: fen, shown as yuan with two decimals
};
using ReportRow = std::vector<ReportCell>;

// A table of the report: its sheet, its CSV file and its rows below the captions.
struct ReportTable {
  std::wstring sheet;     // the sheet's name
  std::wstring csv_name;  // "departments": the file YYYY-MM-departments.csv
  std::vector<std::wstring> captions;
  std::vector<ReportRow> rows;
};

// The rows of calls a sheet holds below its captions' row.
inline constexpr uint32_t kCallsPerSheet = 65535;
// The calls' sheets: "通话 1", "通话 2", ...; their CSV file.
inline constexpr wchar_t kCallsSheetPrefix[] = L"通话 ";
inline constexpr wchar_t kCallsCsvName[] = L"calls";

// A value as a CSV field: quoted when it holds a comma, a quote or a line end; text that a
// spreadsheet would take for a formula (=, +, -, @ first) gets an apostrophe in front.
std::string CsvField(std::wstring_view text);

class ReportFiles {
 public:
  // Files named `stem` ("2024-05") and after it in `folder`, which lies below `root` (see
  // platform/files.h); the calls' sheets and file have the captions `call_captions`.
  ReportFiles(platform::FileSystem& files, std::wstring folder, std::wstring root,
              std::wstring stem, std::vector<std::wstring> call_captions);
  // Removes the temporary files that are left.
  ~ReportFiles();
  ReportFiles(const ReportFiles&) = delete;
  ReportFiles& operator=(const ReportFiles&) = delete;

  // Makes the folder and the temporary files. False with the reason in `*error`.
  bool Open(std::string* error);
  bool AddCall(const ReportRow& row, std::string* error);
  // Writes the workbook (the sheets of `tables`, then the calls' sheets) and the CSV files,
  // then gives each its name, replacing the files of an earlier report.
  bool Finish(const std::vector<ReportTable>& tables, std::string* error);

  std::wstring workbook_path() const;

 private:
  class Output;
  struct CallsSheet {
    uint32_t rows = 0;
    uint64_t begin = 0;  // of its cell records in the temporary file
    uint64_t bytes = 0;
  };

  std::wstring PathOf(std::wstring_view suffix) const;
  bool StartCallsSheet(std::string* error);
  bool WriteWorkbook(const std::vector<ReportTable>& tables, std::string* error);

  platform::FileSystem& files_;
  const std::wstring folder_, root_, stem_;
  const std::vector<std::wstring> call_captions_;
  std::unique_ptr<Output> cells_;      // the calls' cell records
  std::unique_ptr<Output> calls_csv_;  // the calls' CSV file
  std::vector<CallsSheet> sheets_;
  std::string record_;  // one row's records or CSV line, reused
  std::u16string text_;
  std::vector<std::wstring> temporary_;  // to remove when not renamed
};

}  // namespace pelmora::billing
