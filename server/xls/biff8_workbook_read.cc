// Reading a BIFF8 workbook stream: the global records, the shared strings and each sheet's
// substream, refusing what cannot be written back unchanged.
#include "server/xls/appendable_workbook.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/byte_order.h"

namespace pelmora::xls {
namespace {

// Both Parse overloads fill a separate workbook and move it into the caller's object once
// everything has been read, so a failed parse leaves that object as it was. ReadSubstream splits
// the global records, ReadGlobals sorts them into kept records and shared strings, and each
// BOUNDSHEET sends ReadSheet to the offset it names. Records and sheets are views into source_,
// which therefore has to be in place before the first walk.
constexpr uint16_t kOlderBofIds[] = {0x0009, 0x0209, 0x0409};

bool IsOlderFormat(std::string_view stream) {
  if (stream.size() < 6) return false;
  const uint16_t id = Get16(stream, 0);
  for (uint16_t older : kOlderBofIds) {
    if (id == older) return true;
  }
  // BIFF5 and BIFF8 share this BOF id, so the version field decides; it opens the data, at offset
  // 4 behind the header.
  return id == rec::kBof && Get16(stream, 4) != kBiff8Version;
}

}  // namespace

CodecError Biff8Workbook::Parse(std::string stream, Biff8Workbook* workbook) {
  // Taken before the move, because the argument may already be emptied when a size() call beside
  // it runs.
  const size_t size = stream.size();
  return Parse(std::move(stream), 0, size, workbook);
}

CodecError Biff8Workbook::Parse(std::string source, size_t begin, size_t size,
                                Biff8Workbook* workbook) {
  Biff8Workbook parsed;
  // The constructor has put in the records of a new workbook; left there, they would stand in
  // front of those read.
  parsed.globals_.clear();
  parsed.owned_.clear();
  parsed.source_ = std::make_unique<std::string>(std::move(source));
  const std::string_view stream = std::string_view(*parsed.source_).substr(begin, size);
  if (IsOlderFormat(stream)) return Fail(ErrorCode::kNotBiff8);
  parsed.stream_ = stream;
  std::vector<Record> records;
  uint16_t version = 0;
  uint16_t type = 0;
  if (CodecError error = ReadSubstream(stream, 0, &records, &version, &type); error.failed()) {
    return error;
  }
  if (type != kGlobalsType) return Fail(ErrorCode::kNotUnderstood, {}, L"no workbook globals");
  if (CodecError error = parsed.ReadGlobals(records); error.failed()) return error;
  *workbook = std::move(parsed);
  return {};
}

CodecError Biff8Workbook::ReadGlobals(const std::vector<Record>& records) {
  bool has_strings = false;
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    if (record.id == rec::kFilePass) return Fail(ErrorCode::kEncrypted);
    if (record.id == rec::kExtSst) continue;   // an index of SST offsets, stale once we append
    if (record.id == kLayoutNoteId) continue;  // written afresh with the stream
    if (record.id == rec::kSst && !has_strings) {
      std::vector<Record> group = {record};
      // A big table goes on in CONTINUE records. Taking them here hands the table over whole and
      // keeps them out of globals_.
      while (i + 1 < records.size() && records[i + 1].id == rec::kContinue) {
        group.push_back(records[++i]);
      }
      if (CodecError error = strings_.Parse(group); error.failed()) return error;
      has_strings = true;
      // The table is not kept in globals_, so its place is an index: 40 if 40 records were kept
      // before it.
      sst_at_ = globals_.size();
      continue;
    }
    if (record.id == rec::kBoundSheet) {
      // The name follows the 4-byte sheet offset, a state byte and the type byte at 5.
      size_t at = 6;
      std::u16string name;
      if (record.data.size() < 8 || !ReadString(record.data, &at, true, &name)) {
        return Fail(ErrorCode::kNotUnderstood, {}, L"BOUNDSHEET cannot be read");
      }
      if (CodecError error = ReadSheet(Get32(record.data, 0), std::move(name),
                                       static_cast<uint8_t>(record.data[5]));
          error.failed()) {
        return error;
      }
      globals_.push_back(record);
      boundsheet_end_ = globals_.size();
      continue;
    }
    globals_.push_back(record);
  }
  // The EOF closes the globals: a new table goes in front of it, and so do new sheets when
  // there were none.
  if (!has_strings) sst_at_ = globals_.size() - 1;
  if (sheets_.empty()) boundsheet_end_ = sst_at_;
  return {};
}

CodecError Biff8Workbook::ReadSheet(uint32_t offset, std::u16string name, uint8_t type) {
  Sheet sheet;
  sheet.name = std::move(name);
  sheet.type = type;
  const std::string_view stream = stream_;
  uint16_t version = 0;
  size_t end = 0;
  CodecError error = WalkSubstream(
      stream, offset,
      [&](const Record& record, size_t at, int) {
        // Charts inside a sheet bring BOFs of their own; only the first one gives the sheet's
        // version.
        if (at == offset) version = Get16(record.data, 0);
      },
      &end);
  if (error.failed()) return error;
  if (version != kBiff8Version) return Fail(ErrorCode::kNotBiff8);
  sheet.read = stream.substr(offset, end - offset);
  sheets_.push_back(std::move(sheet));
  return {};
}

}  // namespace pelmora::xls
