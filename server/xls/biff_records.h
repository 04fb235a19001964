// BIFF8 records: their ids, walking a stream record by record, writing one, and the
// Unicode strings that records carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/xls/codec_errors.h"

namespace pelmora::xls {

namespace rec {
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kFont = 0x0031;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kWindow1 = 0x003D;
constexpr uint16_t kCodePage = 0x0042;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kMulBlank = 0x00BE;
constexpr uint16_t kRString = 0x00D6;
constexpr uint16_t kDbCell = 0x00D7;
constexpr uint16_t kXf = 0x00E0;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kLabelSst = 0x00FD;
constexpr uint16_t kExtSst = 0x00FF;
constexpr uint16_t kDimensions = 0x0200;
constexpr uint16_t kBlank = 0x0201;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kString = 0x0207;
constexpr uint16_t kRow = 0x0208;
constexpr uint16_t kIndex = 0x020B;
constexpr uint16_t kArray = 0x0221;
constexpr uint16_t kWindow2 = 0x023E;
constexpr uint16_t kRk = 0x027E;
constexpr uint16_t kStyle = 0x0293;
constexpr uint16_t kShrFmla = 0x04BC;
constexpr uint16_t kBof = 0x0809;
}  // namespace rec

constexpr size_t kMaxRecordData = 8224;
constexpr uint16_t kBiff8Version = 0x0600;
constexpr uint16_t kGlobalsType = 0x0005;
constexpr uint16_t kWorksheetType = 0x0010;

struct Record {
  uint16_t id = 0;
  std::string_view data;
};

// A value that sits in one cell of a sheet: all the cell records start with row, column.
bool IsCellRecord(uint16_t id);
// Records of the cell table: cells, ROW, DBCELL and the records that belong to formulas.
bool IsCellTableRecord(uint16_t id);

// Walks the substream that starts at `offset`: its BOF, every record up to the EOF that
// closes it (nested substreams, such as charts inside a sheet, included) and that EOF,
// calling visit(record, offset of its header, depth), depth 1 being the substream's own
// records. `*end` gets the offset behind the closing EOF. Fails when the records run past
// the stream or the first one is no BOF.
template <class Visit>
CodecError WalkSubstream(std::string_view stream, size_t offset, Visit visit, size_t* end);

// The same, keeping the records; `*version` and `*type` get the BOF's fields.
CodecError ReadSubstream(std::string_view stream, size_t offset, std::vector<Record>* records,
                         uint16_t* version, uint16_t* type);

void PutRecord(std::string* out, uint16_t id, std::string_view data);

// A string as BIFF8 keeps it: a 16-bit (or, for short strings, 8-bit) character count, a
// flags byte, then one byte per character when every character fits, else UTF-16LE.
void PutString(std::string* out, std::u16string_view text, bool short_count);
bool FitsOneByte(std::u16string_view text);
// Reads such a string at `*at` (moved past it, rich-text runs and phonetic data skipped).
// False when it runs past the end of `data`.
bool ReadString(std::string_view data, size_t* at, bool short_count, std::u16string* text);

template <class Visit>
CodecError WalkSubstream(std::string_view stream, size_t offset, Visit visit, size_t* end) {
  auto broken = [offset](const wchar_t* what) {
    return Fail(ErrorCode::kNotUnderstood, {},
                std::wstring(what) + L" in the substream at byte " + std::to_wstring(offset));
  };
  int depth = 0;
  size_t at = offset;
  do {
    if (at > stream.size() || stream.size() - at < 4) return broken(L"no EOF");
    const uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>(stream[at]) |
                                              static_cast<uint8_t>(stream[at + 1]) << 8);
    const size_t length = static_cast<uint8_t>(stream[at + 2]) |
                          static_cast<size_t>(static_cast<uint8_t>(stream[at + 3])) << 8;
    if (length > kMaxRecordData || stream.size() - at - 4 < length) {
      return broken(L"a record runs past the stream");
    }
    if (at == offset && (id != rec::kBof || length < 4)) return broken(L"no BOF");
    if (id == rec::kBof) ++depth;
    visit(Record{id, stream.substr(at + 4, length)}, at, depth);
    if (id == rec::kEof) --depth;
    at += 4 + length;
  } while (depth > 0);
  *end = at;
  return {};
}

}  // namespace pelmora::xls
