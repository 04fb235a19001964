// Editing a BIFF8 workbook: the records of a new workbook and sheet, adding a sheet,
// appending a row, and writing the stream out again.
#include "server/xls/biff8_workbook.h"

#include <algorithm>

#include "server/xls/appendable_workbook.h"
#include "server/xls/byte_order.h"

namespace pelmora::xls {
namespace {

// Keeps a workbook as a list of global records and, for each sheet, the bytes as read with the
// edits beside them: added cell records and a replaced DIMENSIONS. AddSheet and AppendRow only
// grow these pieces. Serialize joins them, fills in sheet offsets that are known only once the
// sheets are written, and leaves the layout note for later edits in place. The reading methods
// walk the same pieces in the same order, so they see added rows before the stream is written.
constexpr uint16_t kFirstSheetWindow = 0x06B6;  // grid, headers, zeros; selected and shown
constexpr uint16_t kOtherSheetWindow = 0x00B6;

}  // namespace

std::string BofData(uint16_t type) {
  std::string data;
  Put16(&data, kBiff8Version);
  Put16(&data, type);
  Put16(&data, 0x0DBB);  // build and year of the writing program, as Excel 97 writes them
  Put16(&data, 0x07CC);
  Put32(&data, 0);
  Put32(&data, 6);  // the earliest version that can read the file: BIFF8
  return data;
}

namespace {

std::string Font() {
  std::string data;
  Put16(&data, 200);     // 10 points
  Put16(&data, 0);       // no attributes
  Put16(&data, 0x7FFF);  // the window text colour
  Put16(&data, 400);     // normal weight
  Put16(&data, 0);       // no super- or subscript
  data.append(4, '\0');  // underline, family, character set, reserved
  PutString(&data, u"Arial", true);
  return data;
}

// The 15 style XFs every workbook starts with, then the one cell XF all our cells use.
std::string Xf(size_t index) {
  static constexpr uint8_t kStyle[20] = {0, 0, 0, 0, 0xF5, 0xFF, 0x20, 0, 0,    0xF4,
                                         0, 0, 0, 0, 0,    0,    0,    0, 0xC0, 0x20};
  std::string data(reinterpret_cast<const char*>(kStyle), sizeof kStyle);
  if (index == 0) data[9] = 0;
  if (index >= 1 && index <= 4) data[0] = index <= 2 ? 1 : 2;
  if (index == kDefaultCellXf) {
    Set16(&data, 4, 0x0001);  // locked, parent style 0
    data[9] = 0;
  }
  return data;
}

// Font index 4 does not exist in this format: five records give indexes 0-3 and 5.
constexpr int kFonts = 5;
// The length is given because the text holds zero bytes, at the first of which a plain C string
// would end.
constexpr std::string_view kNormalStyle("\x00\x80\x00\xFF", 4);

std::string Window1() {
  std::string data;
  for (uint16_t value : {0, 0, 0x4000, 0x2000, 0x0038, 0, 0, 1, 600}) Put16(&data, value);
  return data;
}

}  // namespace

// The data must stay 18 bytes long (2 + 8 * 2): LastSheetNote and AppendableWorkbook accept rows
// in place only before a WINDOW2 of that size.
std::string Window2Data(bool first_sheet) {
  std::string data;
  Put16(&data, first_sheet ? kFirstSheetWindow : kOtherSheetWindow);
  for (uint16_t value : {0, 0, 0x40, 0, 0, 0, 0, 0}) Put16(&data, value);
  return data;
}

// The end values are one past the last row and column, so an end row of 0 says that the sheet has
// no cells. The result is 14 bytes, the last two reserved; callers that replace an existing record
// cut it to 12.
std::string DimensionsData(uint32_t first_row, uint32_t end_row, uint16_t first_column,
                           uint16_t end_column) {
  std::string data;
  Put32(&data, first_row);
  Put32(&data, end_row);
  Put16(&data, first_column);
  Put16(&data, end_column);
  Put16(&data, 0);
  return data;
}

namespace {

// Only a to z are folded; letters outside ASCII must match exactly.
char16_t Folded(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

}  // namespace

bool SameSheetName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return Folded(x) == Folded(y); });
}

bool AllowedSheetName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxSheetName) return false;
  if (name.front() == u'\'' || name.back() == u'\'') return false;
  return name.find_first_of(u":\\/?*[]") == std::u16string_view::npos;
}

// Records hold views, so `owned_` must keep its strings in place when it grows: a short string
// that moved would leave its view dangling.
std::string_view Biff8Workbook::Keep(std::string bytes) {
  return owned_.emplace_back(std::move(bytes));
}

Biff8Workbook::Biff8Workbook() {
  globals_.push_back({rec::kBof, Keep(BofData(kGlobalsType))});
  globals_.push_back({rec::kCodePage, Keep(std::string("\xB0\x04", 2))});  // 1200: UTF-16
  globals_.push_back({rec::kWindow1, Keep(Window1())});
  for (int i = 0; i < kFonts; ++i) globals_.push_back({rec::kFont, Keep(Font())});
  for (size_t i = 0; i <= kDefaultCellXf; ++i) globals_.push_back({rec::kXf, Keep(Xf(i))});
  globals_.push_back({rec::kStyle, Keep(std::string(kNormalStyle))});
  // Both positions start at the EOF record, index 25 after the 25 records above. Sheets are thus
  // inserted before EOF, and the string table is written between them and EOF.
  boundsheet_end_ = sst_at_ = globals_.size();
  globals_.push_back({rec::kEof, {}});
}

// Stops after STYLE: the caller still has to write the BOUNDSHEET records and EOF. The XFs for
// `number_formats` follow kDefaultCellXf in the order given, so the first gets index
// kDefaultCellXf + 1.
void PutNewWorkbookGlobals(std::string* out, const std::vector<uint16_t>& number_formats) {
  PutRecord(out, rec::kBof, BofData(kGlobalsType));
  PutRecord(out, rec::kCodePage, std::string("\xB0\x04", 2));
  PutRecord(out, rec::kWindow1, Window1());
  for (int i = 0; i < kFonts; ++i) PutRecord(out, rec::kFont, Font());
  for (size_t i = 0; i <= kDefaultCellXf; ++i) PutRecord(out, rec::kXf, Xf(i));
  for (uint16_t format : number_formats) {
    std::string xf = Xf(kDefaultCellXf);
    Set16(&xf, 2, format);
    xf[9] = 0x04;  // the cell's own number format, not its style's
    PutRecord(out, rec::kXf, xf);
  }
  PutRecord(out, rec::kStyle, kNormalStyle);
}

std::optional<size_t> Biff8Workbook::FindSheet(std::u16string_view name) const {
  for (size_t i = 0; i < sheets_.size(); ++i) {
    if (SameSheetName(sheets_[i].name, name)) return i;
  }
  return std::nullopt;
}

// Names and texts are checked before anything is inserted, so these refusals leave the workbook as
// it was. The column names go in through AppendRow as an ordinary row; without columns the sheet
// stays empty and its first row comes later.
CodecError Biff8Workbook::AddSheet(std::u16string_view name,
                                   const std::vector<std::u16string>& columns) {
  if (!AllowedSheetName(name)) return Fail(ErrorCode::kBadSheetName);
  if (FindSheet(name)) return Fail(ErrorCode::kSheetExists);
  std::vector<TextCell> header;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].size() > kMaxCellText) return Fail(ErrorCode::kTextTooLong);
    header.push_back({static_cast<uint16_t>(i), columns[i]});
  }
  std::string entry(6, '\0');  // the offset is set when the stream is written
  PutString(&entry, name, true);
  globals_.insert(globals_.begin() + static_cast<std::ptrdiff_t>(boundsheet_end_),
                  {rec::kBoundSheet, Keep(std::move(entry))});
  // The string table's place is an index into `globals_`, so it moves along with the insertion. In
  // a new workbook both go from 25 to 26 with the first sheet.
  if (sst_at_ >= boundsheet_end_) ++sst_at_;
  ++boundsheet_end_;

  Sheet sheet;
  sheet.name = name;
  std::string bytes;
  PutRecord(&bytes, rec::kBof, BofData(kWorksheetType));
  // All zeros mark the sheet as empty, so that AppendRow takes the bounds from the first row
  // alone.
  PutRecord(&bytes, rec::kDimensions, DimensionsData(0, 0, 0, 0));
  PutRecord(&bytes, rec::kWindow2, Window2Data(sheets_.empty()));
  PutRecord(&bytes, rec::kEof, {});
  sheet.read = Keep(std::move(bytes));
  sheets_.push_back(std::move(sheet));
  return AppendRow(sheets_.size() - 1, header);
}

// Returns one text per cell, in the order of `cells`. The shared strings are fetched in one call
// for all cells; a cell that is neither a shared string nor an inline text gets an empty text, so
// the positions still match.
std::vector<std::u16string> Biff8Workbook::CellTexts(const std::vector<Record>& cells) const {
  std::vector<uint32_t> indexes;
  for (const Record& cell : cells) {
    if (cell.id == rec::kLabelSst && cell.data.size() >= 10) indexes.push_back(Get32(cell.data, 6));
  }
  const std::vector<std::u16string> shared = strings_.Texts(indexes);
  std::vector<std::u16string> texts;
  size_t next_shared = 0;
  for (const Record& cell : cells) {
    std::u16string& text = texts.emplace_back();
    // This condition must stay the same as in the first loop, or `next_shared` would pair texts
    // with the wrong cells.
    if (cell.id == rec::kLabelSst && cell.data.size() >= 10) {
      text = shared[next_shared++];
    } else if (cell.id == rec::kLabel || cell.id == rec::kRString) {
      // The text follows row, column and XF, 2 bytes each.
      size_t at = 6;
      if (!ReadString(cell.data, &at, false, &text)) text.clear();
    }
  }
  return texts;
}

template <class Visit>
void Biff8Workbook::VisitSheet(const Sheet& sheet, Visit visit) const {
  auto visit_inserted = [&sheet, &visit] {
    std::string_view bytes = sheet.inserted;
    for (size_t at = 0; at + 4 <= bytes.size();) {
      const size_t length = Get16(bytes, at + 2);
      // Added records are reported at depth 1, like the sheet's own cells.
      visit(Record{Get16(bytes, at), bytes.substr(at + 4, length)}, 1);
      at += 4 + length;
    }
  };
  size_t end = 0;
  WalkSubstream(
      sheet.read, 0,
      [&](const Record& record, size_t at, int depth) {
        // The added rows come just before the record at `insert_at`, which is where WriteSheet
        // puts them.
        if (at == sheet.insert_at && !sheet.inserted.empty()) visit_inserted();
        visit(record, depth);
      },
      &end);
}

// The header is the row with the lowest number, wherever its cells stand in the stream. Names are
// placed by column number: cells in columns 0 and 2 give three names, the middle one empty.
std::vector<std::u16string> Biff8Workbook::ColumnNames(size_t sheet) const {
  uint32_t first_row = kMaxRows;
  std::vector<Record> header;
  VisitSheet(sheets_[sheet], [&](const Record& record, int depth) {
    if (depth != 1 || !IsCellRecord(record.id) || record.data.size() < 4) return;
    const uint16_t row = Get16(record.data, 0);
    // A lower row discards what was collected: with cells in rows 5, 5 and 2, only the one in row
    // 2 remains.
    if (row < first_row) header.clear();
    if (row <= first_row) header.push_back(record);
    first_row = std::min<uint32_t>(first_row, row);
  });
  const std::vector<std::u16string> texts = CellTexts(header);
  std::vector<std::u16string> names;
  for (size_t i = 0; i < header.size(); ++i) {
    const uint16_t column = Get16(header[i].data, 2);
    if (names.size() <= column) names.resize(column + 1u);
    names[column] = texts[i];
  }
  return names;
}

// Finds where the next row goes and the last row number in use, and caches both in `sheet`. BOF
// stands at offset 0, so a `dimensions` of 0 can mean that none was found yet.
Biff8Workbook::RowPlace Biff8Workbook::FindRowPlace(Sheet& sheet) const {
  RowPlace place;
  const bool walked = sheet.dimensions != 0;
  size_t end = 0;
  // The sheet as read is walked once: its place and DIMENSIONS do not move after that.
  if (!walked) {
    WalkSubstream(
        sheet.read, 0,
        [&](const Record& record, size_t at, int depth) {
          if (depth != 1) return;  // records of an embedded chart
          const size_t behind = at + 4 + record.data.size();
          if (record.id == rec::kDimensions && sheet.dimensions == 0 && record.data.size() >= 12) {
            sheet.dimensions = at + 4;
            // Without any cells the rows go right behind DIMENSIONS; with cells, behind the last
            // record of the cell table.
            place.insert_at = std::max(place.insert_at, behind);
          }
          if (IsCellTableRecord(record.id)) place.insert_at = behind;
          if (IsCellRecord(record.id) && record.data.size() >= 2) {
            place.last_row = std::max<int64_t>(place.last_row, Get16(record.data, 0));
          }
        },
        &end);
    sheet.insert_at = place.insert_at;
    sheet.inserted_last_row = place.last_row;
  }
  place.insert_at = sheet.insert_at;
  place.last_row = sheet.inserted_last_row;
  return place;
}

// The checks come before the first change to texts or rows, so a refused row leaves nothing in the
// string table. The cells go to `inserted`, and the bytes as read stay untouched.
CodecError Biff8Workbook::AppendRow(size_t sheet, const std::vector<TextCell>& cells) {
  Sheet& target = sheets_[sheet];
  if (target.type != 0) return Fail(ErrorCode::kNotUnderstood, L"not a worksheet");
  for (const TextCell& cell : cells) {
    if (cell.text.size() > kMaxCellText) return Fail(ErrorCode::kTextTooLong);
  }
  const RowPlace place = FindRowPlace(target);
  if (target.dimensions == 0) {
    return Fail(ErrorCode::kNotUnderstood, {}, L"sheet without DIMENSIONS");
  }
  const uint32_t row = static_cast<uint32_t>(place.last_row + 1);
  // Row numbers are stored in 16 bits, so a row past the limit would wrap round to the top of the
  // sheet.
  if (row >= kMaxRows) return Fail(ErrorCode::kSheetFull);
  if (cells.empty()) return {};

  std::vector<TextCell> ordered = cells;
  // Cells are stored by ascending column. Cells of one column keep the caller's order, and the
  // first and last then give the column range for DIMENSIONS.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TextCell& a, const TextCell& b) { return a.column < b.column; });
  std::vector<std::u16string> texts;
  for (const TextCell& cell : ordered) texts.push_back(cell.text);
  const std::vector<uint32_t> indexes = strings_.Use(texts);
  for (size_t i = 0; i < ordered.size(); ++i) {
    std::string data;
    Put16(&data, static_cast<uint16_t>(row));
    Put16(&data, ordered[i].column);
    Put16(&data, kDefaultCellXf);
    Put32(&data, indexes[i]);
    PutRecord(&target.inserted, rec::kLabelSst, data);
  }
  // The next call takes its row number from here and does not walk the sheet again.
  target.inserted_last_row = row;

  // A second added row must widen the bounds that the first one set, not those read from the file.
  const std::string_view old = target.new_dimensions.empty()
                                   ? target.read.substr(target.dimensions, 12)
                                   : std::string_view(target.new_dimensions);
  const bool empty = Get32(old, 4) == 0;
  const uint16_t first_column = ordered.front().column;
  const uint16_t end_column = static_cast<uint16_t>(ordered.back().column + 1);
  // With old bounds of rows 0 to 4 and columns 0 to 2, a cell in row 4, column 5 gives rows 0 to 5
  // and columns 0 to 6.
  target.new_dimensions = DimensionsData(
      empty ? row : std::min(Get32(old, 0), row), std::max(empty ? 0 : Get32(old, 4), row + 1),
      empty ? first_column : std::min(Get16(old, 8), first_column),
      empty ? end_column : std::max(Get16(old, 10), end_column));
  // Twelve bytes replace twelve, so the record's length field stays right and its last two bytes
  // are copied from the sheet as read.
  target.new_dimensions.resize(12);
  return {};
}

std::vector<std::vector<std::u16string>> Biff8Workbook::TextRows(size_t sheet) const {
  std::vector<Record> cells;
  VisitSheet(sheets_[sheet], [&](const Record& record, int depth) {
    if (depth == 1 && IsCellRecord(record.id) && record.data.size() >= 4) cells.push_back(record);
  });
  const std::vector<std::u16string> texts = CellTexts(cells);
  std::vector<std::vector<std::u16string>> rows;
  int64_t current = -1;
  for (size_t i = 0; i < cells.size(); ++i) {
    const uint16_t row = Get16(cells[i].data, 0);
    const uint16_t column = Get16(cells[i].data, 2);
    // A new entry begins when the row number changes. Rows without cells leave no entry, so cells
    // in rows 0, 0 and 3 give two entries, and an entry's index is not its row number. Cells of
    // one row must stand together, or the row appears twice.
    if (row != current) rows.emplace_back();
    current = row;
    if (rows.back().size() <= column) rows.back().resize(column + 1u);
    rows.back()[column] = texts[i];
  }
  return rows;
}

void Biff8Workbook::WriteSheet(const Sheet& sheet, std::string* out) const {
  // INDEX and DBCELL are lookup aids holding stream offsets that any change before them
  // makes wrong; the format's readers do without them. Everything else is copied in runs,
  // with the added rows and the new DIMENSIONS in their places.
  std::string_view bytes = sheet.read;
  // `run` is the first byte not yet copied. Each special place copies up to itself and then sets
  // `run` behind what it replaced or left out.
  size_t run = 0;
  size_t end = 0;
  WalkSubstream(
      bytes, 0,
      [&](const Record& record, size_t at, int depth) {
        // Tested before the depth, because the record at this place may open an embedded chart.
        if (at == sheet.insert_at && !sheet.inserted.empty()) {
          out->append(bytes.substr(run, at - run));
          out->append(sheet.inserted);
          run = at;
        }
        if (depth != 1) return;
        if (record.id == rec::kIndex || record.id == rec::kDbCell) {
          out->append(bytes.substr(run, at - run));
          run = at + 4 + record.data.size();
        } else if (at + 4 == sheet.dimensions && !sheet.new_dimensions.empty()) {
          out->append(bytes.substr(run, sheet.dimensions - run));
          out->append(sheet.new_dimensions);
          run = sheet.dimensions + sheet.new_dimensions.size();
        }
      },
      &end);
  out->append(bytes.substr(run, end - run));
}

std::string Biff8Workbook::Serialize() const {
  std::string out;
  Serialize(&out);
  return out;
}

// Appends to `out`, which may already hold bytes. Positions used for patching count from the start
// of `out`, while offsets stored in the stream count from `begin`.
void Biff8Workbook::Serialize(std::string* out) const {
  const size_t begin = out->size();
  out->reserve(begin + (source_ ? source_->size() : 0) + 4096);
  std::vector<size_t> offsets;
  size_t note_at = 0;
  // Runs one step past the last record, so that a table or note placed at the very end is still
  // written.
  for (size_t i = 0; i <= globals_.size(); ++i) {
    if (i == boundsheet_end_ && !sheets_.empty()) {
      // Room and note must follow the last BOUNDSHEET directly, as AppendableWorkbook::Load
      // demands. The note is zeros for now, because its offsets exist only after the sheets are
      // written.
      PutRecord(out, kLayoutNoteId, std::string(kSheetRoomSize, '\0'));
      note_at = out->size() + 4;
      PutRecord(out, kLayoutNoteId, std::string(kLayoutNoteSize, '\0'));
    }
    if (i == sst_at_) strings_.Write(out);
    if (i == globals_.size()) break;
    // The sheet's offset is the first field of the BOUNDSHEET data, behind the 4-byte record
    // header.
    if (globals_[i].id == rec::kBoundSheet) offsets.push_back(out->size() + 4);
    PutRecord(out, globals_[i].id, globals_[i].data);
  }
  size_t last_begin = 0;
  for (size_t k = 0; k < sheets_.size() && k < offsets.size(); ++k) {
    last_begin = out->size() - begin;
    Set32(out, offsets[k], static_cast<uint32_t>(last_begin));
    WriteSheet(sheets_[k], out);
  }
  // When the counts differ the note stays zeros. ReadLayoutNote refuses that, so the workbook is
  // not edited in place.
  if (note_at != 0 && offsets.size() == sheets_.size()) {
    const LayoutNote note = LastSheetNote(std::string_view(*out).substr(begin), last_begin);
    out->replace(note_at, kLayoutNoteSize, LayoutNoteData(note));
  }
}

// Walks the last sheet as written and moves through the states in order. Only a walk that ends in
// kDone sets `rows_at`; otherwise it stays 0, which rules out rows in place but still lets a sheet
// be added behind.
LayoutNote Biff8Workbook::LastSheetNote(std::string_view stream, size_t sheet_begin) const {
  LayoutNote note;
  note.used = static_cast<uint32_t>(stream.size());
  note.sheet_bof = static_cast<uint32_t>(sheet_begin);
  // Rows go in place only behind a plain cell table: DIMENSIONS, cells, WINDOW2, EOF.
  enum { kBeforeDimensions, kCells, kWindow, kDone, kOther } state = kBeforeDimensions;
  size_t window_at = 0;
  int64_t last_row = -1;
  size_t end = 0;
  WalkSubstream(
      stream, sheet_begin,
      [&](const Record& record, size_t at, int depth) {
        if (at == sheet_begin) return;
        // An embedded substream, such as a chart, rules out rows in place.
        if (depth != 1) {
          state = kOther;
          return;
        }
        if (IsCellRecord(record.id) && record.data.size() >= 2) {
          last_row = std::max<int64_t>(last_row, Get16(record.data, 0));
        }
        if (state == kBeforeDimensions && record.id == rec::kDimensions &&
            record.data.size() >= 12) {
          note.dimensions_at = static_cast<uint32_t>(at + 4);
          state = kCells;
        } else if (state == kCells && record.id == rec::kWindow2 && record.data.size() == 18) {
          window_at = at;
          state = kWindow;
        } else if (state == kWindow && record.id == rec::kEof) {
          state = kDone;
        } else if (state != kCells || !IsCellTableRecord(record.id)) {
          // Other records before DIMENSIONS do no harm; after it, anything but cell table records,
          // one WINDOW2 and EOF does, because the moved tail would not cover it.
          if (state != kBeforeDimensions) state = kOther;
        }
      },
      &end);
  const Sheet& last = sheets_.back();
  // The sheet must also end the stream and be a worksheet, since rows added in place grow over the
  // bytes behind it.
  if (state == kDone && end == stream.size() && last.type == 0) {
    note.rows_at = static_cast<uint32_t>(window_at);
    // A sheet whose last row is 41 gets 42; one without cells gets 0.
    note.next_row = static_cast<uint32_t>(last_row + 1);
    note.columns = ColumnNames(sheets_.size() - 1);
  }
  return note;
}

}  // namespace pelmora::xls
