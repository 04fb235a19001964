// Rows and sheets added in place, and the layout note that makes that possible.
#include "server/xls/appendable_workbook.h"

#include <algorithm>

#include "server/xls/byte_order.h"

namespace pelmora::xls {
namespace {

// Edits a workbook stream through the byte offsets in a small note, without reading its cells as a
// whole. Load accepts a stream only when the note, the sheet offsets and the records at those
// places agree, since the later steps write there without checking again. AddSheet and AppendRow
// write into the container at once but advance the note in memory only. Commit then stores the
// note and commits the container, so it has to follow the edits.
constexpr char kNoteMagic[] = "PLWB";
constexpr uint16_t kNoteVersion = 1;
// This comes to 28 bytes and leaves 372 of the note's 400 for column names, each 2 bytes plus 2
// per character: ten names of 15 characters take 320 and fit, twelve take 384 and do not.
constexpr size_t kNoteFixed = 4 + 2 + 2 + 5 * 4;
constexpr size_t kStreamGranule = 4096;  // the stream stays a multiple of it, as when written
// Global records read while looking for the note: more means it is not there.
constexpr size_t kMostGlobalRecords = 400;
// With the EOF behind it this is the 26-byte tail that AppendRow moves, which is why Load insists
// on a WINDOW2 of exactly this length.
constexpr size_t kWindow2Record = 4 + 18;
constexpr size_t kEofRecord = 4;

// Rounds up to whole granules, with one as the least: 0 gives 4096, 4096 stays, 4097 gives 8192.
size_t Granules(size_t bytes) {
  return std::max(kStreamGranule, (bytes + kStreamGranule - 1) / kStreamGranule * kStreamGranule);
}

}  // namespace

std::string LayoutNoteData(const LayoutNote& note) {
  std::string data(kNoteMagic, 4);
  Put16(&data, kNoteVersion);
  Put16(&data, static_cast<uint16_t>(note.columns.size()));
  for (uint32_t value :
       {note.used, note.sheet_bof, note.rows_at, note.dimensions_at, note.next_row})
    Put32(&data, value);
  for (const std::u16string& column : note.columns) {
    Put16(&data, static_cast<uint16_t>(column.size()));
    for (char16_t c : column) Put16(&data, c);
  }
  // Names that do not fit are dropped together, not cut. `used` and `sheet_bof` stay valid, so a
  // sheet can still be added behind this one.
  if (data.size() > kLayoutNoteSize) {
    data.resize(kNoteFixed);
    Set16(&data, 6, 0);
    Set32(&data, 16, 0);  // no rows in place: the names do not fit
  }
  // The fixed length lets Commit overwrite the note where it stands.
  data.resize(kLayoutNoteSize, '\0');
  return data;
}

bool ReadLayoutNote(std::string_view data, LayoutNote* note) {
  // A note still filled with zeros fails here at the magic.
  if (data.size() != kLayoutNoteSize || data.substr(0, 4) != std::string_view(kNoteMagic, 4) ||
      Get16(data, 4) != kNoteVersion) {
    return false;
  }
  const size_t count = Get16(data, 6);
  note->used = Get32(data, 8);
  note->sheet_bof = Get32(data, 12);
  note->rows_at = Get32(data, 16);
  note->dimensions_at = Get32(data, 20);
  note->next_row = Get32(data, 24);
  note->columns.clear();
  size_t at = kNoteFixed;
  for (size_t i = 0; i < count; ++i) {
    // Count and lengths come from the stream, so each is checked before its bytes are read. After
    // false, `note` may be partly filled and must not be used.
    if (at + 2 > data.size()) return false;
    const size_t length = Get16(data, at);
    at += 2;
    if (at + 2 * length > data.size()) return false;
    std::u16string& column = note->columns.emplace_back();
    for (size_t k = 0; k < length; ++k, at += 2) column.push_back(Get16(data, at));
  }
  return true;
}

// The row is cut to 16 bits and the text length is not checked here, so callers check both first.
void PutLabel(std::string* out, uint32_t row, const TextCell& cell) {
  std::string data;
  Put16(&data, static_cast<uint16_t>(row));
  Put16(&data, cell.column);
  Put16(&data, kDefaultCellXf);
  PutString(&data, cell.text, false);
  PutRecord(out, rec::kLabel, data);
}

// `loaded` is handed over only after the last check, so a caller gets no half-checked workbook. It
// keeps a reference to `container`, which must outlive it.
CodecError AppendableWorkbook::Load(CompoundFileUpdate& container,
                                    std::unique_ptr<AppendableWorkbook>* workbook) {
  workbook->reset();
  std::unique_ptr<AppendableWorkbook> loaded(new AppendableWorkbook(container));
  const size_t size = container.stream_size();
  std::vector<uint32_t> offsets;
  size_t at = 0;
  size_t last_boundsheet_end = 0;
  std::string header;
  std::string data;
  for (size_t n = 0; n < kMostGlobalRecords; ++n) {
    if (at + 4 > size) return {};
    if (CodecError error = container.Read(at, 4, &header); error.failed()) return error;
    const uint16_t id = Get16(header, 0);
    const size_t length = Get16(header, 2);
    // BOF must be the first record and no later one in this walk, and a record may not reach past
    // the stream.
    if (at + 4 + length > size || (n == 0) != (id == rec::kBof)) return {};
    // The note stands before these records, so meeting one means there is none; FILEPASS marks an
    // encrypted stream.
    if (id == rec::kEof || id == rec::kSst || id == rec::kFilePass) return {};
    if (id == rec::kBoundSheet || id == kLayoutNoteId) {
      if (CodecError error = container.Read(at + 4, length, &data); error.failed()) return error;
    }
    if (id == rec::kBoundSheet) {
      size_t name_at = 6;
      std::u16string name;
      // Byte 5 is the sheet type; only 0, a worksheet, is accepted.
      if (length < 8 || data[5] != 0 || !ReadString(data, &name_at, true, &name)) return {};
      offsets.push_back(Get32(data, 0));
      loaded->sheet_names_.push_back(std::move(name));
      last_boundsheet_end = at + 4 + length;
    } else if (id == kLayoutNoteId && loaded->room_at_ == 0) {
      // Room and note share one id: the first is the room, the second the note. The room must
      // touch the last BOUNDSHEET, because AddSheet writes the next one over its start.
      if (at != last_boundsheet_end || offsets.empty()) return {};
      loaded->room_at_ = at;
      loaded->room_size_ = length;
    } else if (id == kLayoutNoteId) {
      if (at != loaded->room_at_ + 4 + loaded->room_size_ ||
          !ReadLayoutNote(data, &loaded->note_)) {
        return {};
      }
      loaded->note_at_ = at + 4;
      break;
    }
    at += 4 + length;
  }
  // Offset 0 belongs to BOF, so 0 can stand for a note that was not found.
  if (loaded->note_at_ == 0) return {};
  // The note must describe this stream: its last sheet, and that sheet's tail.
  LayoutNote& note = loaded->note_;
  // Edits go to the end of the used bytes, so the last sheet by order must also lie furthest back.
  if (note.used > size || note.sheet_bof != offsets.back() ||
      *std::max_element(offsets.begin(), offsets.end()) != note.sheet_bof) {
    return {};
  }
  if (note.rows_at != 0) {
    std::string tail;
    std::string dimensions;
    // The tail must end exactly at `used`, otherwise moving it would overwrite other records.
    if (note.rows_at + kWindow2Record + kEofRecord != note.used || note.dimensions_at < 4 ||
        note.dimensions_at + 12 > note.rows_at) {
      return {};
    }
    if (CodecError error = container.Read(note.rows_at, kWindow2Record + kEofRecord, &tail);
        error.failed()) {
      return error;
    }
    if (CodecError error = container.Read(note.dimensions_at - 4, 4, &dimensions); error.failed()) {
      return error;
    }
    if (Get16(tail, 0) != rec::kWindow2 || Get16(tail, 2) != 18 ||
        Get16(tail, kWindow2Record) != rec::kEof || Get16(tail, kWindow2Record + 2) != 0 ||
        Get16(dimensions, 0) != rec::kDimensions || Get16(dimensions, 2) != 14) {
      return {};
    }
  }
  *workbook = std::move(loaded);
  return {};
}

std::optional<size_t> AppendableWorkbook::FindSheet(std::u16string_view name) const {
  for (size_t i = 0; i < sheet_names_.size(); ++i) {
    if (SameSheetName(sheet_names_[i], name)) return i;
  }
  return std::nullopt;
}

// Each refusal comes before the first write, so false leaves container and members as they were.
bool AppendableWorkbook::AddSheet(std::u16string_view name,
                                  const std::vector<std::u16string>& columns) {
  if (!AllowedSheetName(name) || FindSheet(name)) return false;
  LayoutNote note;
  note.columns = columns;
  for (const std::u16string& column : columns) {
    if (column.size() > kMaxLabelText) return false;
  }
  std::string boundsheet_data;
  Put32(&boundsheet_data, note_.used);
  Put16(&boundsheet_data, 0);  // visible worksheet
  PutString(&boundsheet_data, name, true);
  std::string boundsheet;
  PutRecord(&boundsheet, rec::kBoundSheet, boundsheet_data);
  // Compared with the data length alone, because the room's own 4-byte header has to remain.
  if (boundsheet.size() > room_size_) return false;

  // The sheet: BOF, DIMENSIONS, its first row, WINDOW2, EOF, at the end of what is used.
  note.used = note_.used;
  note.sheet_bof = note_.used;
  std::string sheet;
  PutRecord(&sheet, rec::kBof, BofData(kWorksheetType));
  note.dimensions_at = static_cast<uint32_t>(note.sheet_bof + sheet.size() + 4);
  PutRecord(&sheet, rec::kDimensions,
            DimensionsData(0, 1, 0, static_cast<uint16_t>(columns.size())));
  for (size_t i = 0; i < columns.size(); ++i) {
    PutLabel(&sheet, 0, {static_cast<uint16_t>(i), columns[i]});
  }
  note.rows_at = static_cast<uint32_t>(note.sheet_bof + sheet.size());
  PutRecord(&sheet, rec::kWindow2, Window2Data(false));
  PutRecord(&sheet, rec::kEof, {});
  note.used = static_cast<uint32_t>(note.sheet_bof + sheet.size());
  note.next_row = 1;
  // A trial run of the note: offset 16 holds `rows_at`, which comes out as 0 when the names are
  // too long.
  if (Get32(LayoutNoteData(note), 16) == 0) return false;  // the names do not fit the note

  // The BOUNDSHEET takes the room's first bytes; the room, shorter, follows it.
  std::string room;
  Put16(&room, kLayoutNoteId);
  // A BOUNDSHEET of 20 bytes shortens a room of 1536 to 1516. The sum stays the same, so the note
  // and the sheets keep their offsets.
  Put16(&room, static_cast<uint16_t>(room_size_ - boundsheet.size()));
  boundsheet += room;
  // Both writes run before the loop looks at them. The first failure waits in `pending_`: AddSheet
  // still returns true, and Commit reports it.
  for (CodecError error :
       {container_.Write(room_at_, boundsheet), container_.Write(note.sheet_bof, sheet)}) {
    if (error.failed() && !pending_.failed()) pending_ = error;
  }
  container_.Grow(Granules(note.used));
  // `boundsheet` ends with the room's new header by now, so that header is taken off again.
  room_at_ += boundsheet.size() - room.size();
  room_size_ -= boundsheet.size() - room.size();
  note_ = std::move(note);
  sheet_names_.emplace_back(name);
  changed_ = true;
  return true;
}

CodecError AppendableWorkbook::AppendRow(const std::vector<TextCell>& cells, bool* done) {
  *done = false;
  if (note_.rows_at == 0) return {};
  for (const TextCell& cell : cells) {
    if (cell.text.size() > kMaxLabelText) return {};
  }
  if (note_.next_row >= kMaxRows) return Fail(ErrorCode::kSheetFull);
  *done = true;
  // No cells count as done but use up no row number. `done` is also true when a read or write
  // below fails, so the error has to be looked at first.
  if (cells.empty()) return {};
  std::vector<TextCell> ordered = cells;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TextCell& a, const TextCell& b) { return a.column < b.column; });
  const uint32_t row = note_.next_row;
  std::string bytes;
  for (const TextCell& cell : ordered) PutLabel(&bytes, row, cell);
  const size_t added = bytes.size();
  std::string tail;
  std::string old;
  if (CodecError error = container_.Read(note_.rows_at, kWindow2Record + kEofRecord, &tail);
      error.failed()) {
    return error;
  }
  if (CodecError error = container_.Read(note_.dimensions_at, 12, &old); error.failed()) {
    return error;
  }
  // The new cells overwrite the old tail, and its copy follows them.
  bytes += tail;
  const bool empty = Get32(old, 4) == 0;
  const uint16_t first_column = ordered.front().column;
  const uint16_t end_column = static_cast<uint16_t>(ordered.back().column + 1);
  // End values are one past the last: rows 0 to 1 and columns 0 to 3, with a new row 1 reaching
  // column 3, become rows 0 to 2 and columns 0 to 4. An end row of 0 means no cells, so the old
  // bounds are ignored.
  std::string dimensions = DimensionsData(
      empty ? row : std::min(Get32(old, 0), row), std::max(empty ? 0 : Get32(old, 4), row + 1),
      empty ? first_column : std::min(Get16(old, 8), first_column),
      empty ? end_column : std::max(Get16(old, 10), end_column));
  dimensions.resize(12);
  if (CodecError error = container_.Write(note_.rows_at, bytes); error.failed()) return error;
  if (CodecError error = container_.Write(note_.dimensions_at, dimensions); error.failed()) {
    return error;
  }
  note_.rows_at += static_cast<uint32_t>(added);
  note_.used += static_cast<uint32_t>(added);
  note_.next_row = row + 1;
  container_.Grow(Granules(note_.used));
  changed_ = true;
  return {};
}

CodecError AppendableWorkbook::Commit() {
  if (pending_.failed()) return pending_;
  if (!changed_) return {};
  if (CodecError error = container_.Write(note_at_, LayoutNoteData(note_)); error.failed()) {
    return error;
  }
  if (CodecError error = container_.Commit(); error.failed()) return error;
  // Reached only after success: a failed commit leaves the flag set, and a further call writes the
  // note again.
  changed_ = false;
  return {};
}

}  // namespace pelmora::xls
