// Adding rows and sheets to a workbook of ours in place, a few sectors at a time, so that a
// row costs the same in a workbook of 100 rows and in one of 60,000.
//
// The workbooks we write keep, right behind their BOUNDSHEET records, two records that
// readers skip as unknown (id kLayoutNoteId):
//   - room for more BOUNDSHEET records: zeros, shortened by each sheet added in place, so
//     that the global records before the sheets keep their length;
//   - the layout note (kLayoutNoteSize bytes of data): "PLWB", version 1, then the stream
//     bytes in use, the last sheet's BOF, the offset of its WINDOW2 record (where its next
//     row goes; 0: rows cannot be added in place), of its DIMENSIONS data, the number of
//     its next row, and the texts of its first row (the column names), each as a 16-bit
//     count and UTF-16LE.
// Rows go behind the last sheet's cells as LABEL records (the text inside the cell record,
// at most 255 characters), which leaves the shared string table, written before the sheets,
// as it is. So a row changes the last sheet's tail, its DIMENSIONS and the note; a sheet
// adds a BOUNDSHEET in the room and its records at the stream's end. Anything else (a row
// for an earlier sheet, longer text, a workbook without the note) takes the whole-workbook
// path, which writes the note afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/xls/biff8_workbook.h"
#include "server/xls/codec_errors.h"
#include "server/xls/compound_file_update.h"

namespace pelmora::xls {

constexpr uint16_t kLayoutNoteId = 0x0EFF;
constexpr size_t kLayoutNoteSize = 400;
// Room for BOUNDSHEET records: two sheets a day for a month, with names of 31 characters.
constexpr size_t kSheetRoomSize = 1536;
// The longest text a LABEL record holds.
constexpr size_t kMaxLabelText = 255;

struct LayoutNote {
  uint32_t used = 0;
  uint32_t sheet_bof = 0;
  uint32_t rows_at = 0;
  uint32_t dimensions_at = 0;
  uint32_t next_row = 0;
  std::vector<std::u16string> columns;
};

// The note's record data; `rows_at` is written as 0 when the columns do not fit.
std::string LayoutNoteData(const LayoutNote& note);
// Reads the note's data; false when it is none of ours.
bool ReadLayoutNote(std::string_view data, LayoutNote* note);
// The LABEL record of one cell.
void PutLabel(std::string* out, uint32_t row, const TextCell& cell);

class AppendableWorkbook {
 public:
  // Reads the global records of the stream in `container` up to the note. `*workbook`
  // stays empty (and no error comes back) when the stream has no note that matches it.
  static CodecError Load(CompoundFileUpdate& container,
                         std::unique_ptr<AppendableWorkbook>* workbook);

  std::optional<size_t> FindSheet(std::u16string_view name) const;
  bool IsLastSheet(size_t sheet) const { return sheet + 1 == sheet_names_.size(); }
  const std::vector<std::u16string>& LastSheetColumns() const { return note_.columns; }
  uint32_t LastSheetNextRow() const { return note_.next_row; }

  // Adds a sheet behind the others; false (nothing changed) when this cannot be done in
  // place: no room for its BOUNDSHEET, columns too long for a LABEL or for the note.
  bool AddSheet(std::u16string_view name, const std::vector<std::u16string>& columns);
  // Appends a row to the last sheet; false (nothing changed) when this cannot be done in
  // place: text too long for a LABEL, or the last sheet takes no rows in place. Fails with
  // kSheetFull after its 65,536th row.
  CodecError AppendRow(const std::vector<TextCell>& cells, bool* done);

  // Writes the changes into the container and commits it.
  CodecError Commit();

 private:
  explicit AppendableWorkbook(CompoundFileUpdate& container) : container_(container) {}

  CodecError pending_;  // the first failure of a write into the container
  CompoundFileUpdate& container_;
  std::vector<std::u16string> sheet_names_;  // in BOUNDSHEET order, which is stream order
  size_t room_at_ = 0;                       // offset of the room record's header
  size_t room_size_ = 0;                     // its data length
  size_t note_at_ = 0;                       // offset of the note's data
  LayoutNote note_;
  bool changed_ = false;
};

}  // namespace pelmora::xls
