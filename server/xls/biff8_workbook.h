// A BIFF8 workbook stream held for editing: sheets can be added and text rows appended,
// while every record we do not change is written back byte for byte.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/xls/biff_records.h"
#include "server/xls/codec_errors.h"
#include "server/xls/shared_strings.h"

namespace pelmora::xls {

// The format's limits (MS-XLS): rows 0 to 65535, text up to 32767 characters per cell,
// sheet names of 1 to 31 characters.
constexpr uint32_t kMaxRows = 65536;
constexpr size_t kMaxCellText = 32767;
constexpr size_t kMaxSheetName = 31;

// Record data that new workbooks and sheets are made of.
std::string BofData(uint16_t type);
std::string Window2Data(bool first_sheet);
std::string DimensionsData(uint32_t first_row, uint32_t end_row, uint16_t first_column,
                           uint16_t end_column);
// The global records of a new workbook in front of its BOUNDSHEETs, as Biff8Workbook makes
// them (the cell XF kDefaultCellXf last), followed by one cell XF more for each built-in number
// format of `number_formats` (kDefaultCellXf + 1, + 2, ...).
constexpr uint16_t kDefaultCellXf = 15;  // the first XF after the 15 style XFs
void PutNewWorkbookGlobals(std::string* out, const std::vector<uint16_t>& number_formats);
// Sheet names are compared regardless of case; some characters are not allowed in them.
bool SameSheetName(std::u16string_view a, std::u16string_view b);
bool AllowedSheetName(std::u16string_view name);

struct LayoutNote;

struct TextCell {
  uint16_t column = 0;
  std::u16string text;
};

class Biff8Workbook {
 public:
  // A workbook with its global records and no sheet yet.
  Biff8Workbook();
  Biff8Workbook(Biff8Workbook&&) = default;
  Biff8Workbook& operator=(Biff8Workbook&&) = default;

  // Reads a Workbook stream. Fails with kNotBiff8 for older formats, kEncrypted for a
  // password-protected one, kNotUnderstood where records do not hold together.
  static CodecError Parse(std::string stream, Biff8Workbook* workbook);
  // The same for the `size` bytes at `begin` in `source` (a whole file, say), which the
  // workbook keeps instead of a copy of them.
  static CodecError Parse(std::string source, size_t begin, size_t size, Biff8Workbook* workbook);

  size_t sheet_count() const { return sheets_.size(); }
  const std::u16string& sheet_name(size_t sheet) const { return sheets_[sheet].name; }
  // The sheet of that name, compared as the format does: regardless of case.
  std::optional<size_t> FindSheet(std::u16string_view name) const;

  // Adds a worksheet, last, whose first row holds `columns`.
  CodecError AddSheet(std::u16string_view name, const std::vector<std::u16string>& columns);
  // The text of each column in the first row that has cells (empty for other cells).
  std::vector<std::u16string> ColumnNames(size_t sheet) const;
  // Appends one row of text cells below the last row that has cells.
  CodecError AppendRow(size_t sheet, const std::vector<TextCell>& cells);
  // Every row with text cells (text and shared-string cells only; others read as empty),
  // in the order of the records, each as texts by column.
  std::vector<std::vector<std::u16string>> TextRows(size_t sheet) const;

  // The whole stream: global records, then each sheet, BOUNDSHEET offsets set to match.
  // Behind the BOUNDSHEETs go the room for more and the layout note that let rows and
  // sheets be added in place later (appendable_workbook.h).
  std::string Serialize() const;
  // The same, appended to `*out`.
  void Serialize(std::string* out) const;

 private:
  // A sheet's substream, BOF to EOF, as read; rows added to it wait in `inserted` and
  // join it where the cell table ends when the stream is written, so that appending a row
  // to a big sheet does not copy the sheet.
  struct Sheet {
    std::u16string name;
    uint8_t type = 0;
    std::string_view read;
    std::string inserted;  // LABELSST records of added rows
    size_t insert_at = 0;  // offset in `read` that `inserted` goes in front of
    int64_t inserted_last_row = -1;
    size_t dimensions = 0;       // offset of the DIMENSIONS data in `read`; 0: none
    std::string new_dimensions;  // its first 12 bytes once rows were added
  };
  // Where a row goes: behind the last record of the cell table (or behind DIMENSIONS).
  struct RowPlace {
    size_t insert_at = 0;
    int64_t last_row = -1;
  };

  CodecError ReadGlobals(const std::vector<Record>& records);
  // The layout note for `stream` as written, whose last sheet starts at `sheet_begin`.
  LayoutNote LastSheetNote(std::string_view stream, size_t sheet_begin) const;
  CodecError ReadSheet(uint32_t offset, std::u16string name, uint8_t type);
  // Calls visit(record, depth) for each record of the sheet, added rows included.
  template <class Visit>
  void VisitSheet(const Sheet& sheet, Visit visit) const;
  std::string_view Keep(std::string bytes);
  RowPlace FindRowPlace(Sheet& sheet) const;
  // Texts of cells given as shared-string indexes or as inline records.
  std::vector<std::u16string> CellTexts(const std::vector<Record>& cells) const;
  void WriteSheet(const Sheet& sheet, std::string* out) const;

  // Records live in `source_` (what was read) or in `owned_` (what we made); both keep
  // their bytes in place while the workbook is moved.
  std::unique_ptr<std::string> source_;
  std::string_view stream_;  // the Workbook stream within `source_`
  std::deque<std::string> owned_;
  // Global records without the shared string table; BOUNDSHEETs among them in sheet order.
  std::vector<Record> globals_;
  size_t boundsheet_end_ = 0;  // where a new BOUNDSHEET goes
  size_t sst_at_ = 0;          // where the shared string table is written
  SharedStrings strings_;
  std::vector<Sheet> sheets_;
};

}  // namespace pelmora::xls
