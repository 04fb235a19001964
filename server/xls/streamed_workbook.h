// A workbook written front to back, for sheets too big to hold in memory (a month's calls):
// the caller makes each sheet's cell records first (into a file, say) and knows their length;
// the workbook is then written around them in one pass: the container's header, the global
// records, each sheet's head, its cells and its tail, the container's tail. Nothing of it
// needs changing afterwards, so the file can be written as a stream.
//
// Text goes into LABEL records (the text inside the cell, at most kMaxLabelText characters:
// longer text is cut), numbers into NUMBER records, so there is no shared string table to
// gather before the sheets. There is no DBCELL or INDEX: readers do without them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/xls/codec_errors.h"

namespace pelmora::xls {

struct StreamedSheet {
  std::u16string name;
  uint32_t rows = 0;        // the rows that have cells, from row 0
  uint16_t columns = 0;     // the columns that have cells, from column 0
  uint64_t cell_bytes = 0;  // the length of its cell records
};

// How a number cell shows: as it is, or with two decimals ("12.30").
enum class NumberStyle { kGeneral, kTwoDecimals };

// Cell records, for a sheet's cells.
void PutTextCell(std::string* out, uint32_t row, uint16_t column, std::u16string_view text);
void PutNumberCell(std::string* out, uint32_t row, uint16_t column, double value,
                   NumberStyle style = NumberStyle::kGeneral);

class StreamedWorkbook {
 public:
  // The workbook of `sheets`, in this order. Fails with kBadSheetName, kSheetExists,
  // kSheetFull (more than kMaxRows rows) or kTooLarge (more bytes than the container takes).
  static CodecError Plan(std::vector<StreamedSheet> sheets, StreamedWorkbook* workbook);

  // The file, in this order: Front(), then for each sheet SheetHead(i), its cell records and
  // SheetTail(i), then Back().
  std::string Front() const;
  std::string SheetHead(size_t sheet) const;
  std::string SheetTail(size_t sheet) const;
  std::string Back() const;
  // The length of the whole file.
  uint64_t file_size() const;
  size_t sheet_count() const { return sheets_.size(); }

 private:
  std::string Globals(const std::vector<uint64_t>& sheet_offsets) const;
  uint64_t SheetBytes(size_t sheet) const;

  std::vector<StreamedSheet> sheets_;
  uint64_t stream_bytes_ = 0;
  std::vector<uint64_t> sheet_offsets_;
};

}  // namespace pelmora::xls
