// Record walking and string coding for BIFF8 streams.
#include "server/xls/biff_records.h"

#include "server/xls/byte_order.h"

namespace pelmora::xls {

// Splits BIFF8 bytes into records and strings, and writes both. Records that ReadSubstream
// collects are views into the stream it was given, which has to outlive them. PutString and
// ReadString use the same layout, but the reader also skips rich-text runs and phonetic data,
// which the writer does not produce.
bool IsCellRecord(uint16_t id) {
  switch (id) {
    case rec::kFormula:
    case rec::kMulRk:
    case rec::kMulBlank:
    case rec::kRString:
    case rec::kLabelSst:
    case rec::kBlank:
    case rec::kNumber:
    case rec::kLabel:
    case rec::kBoolErr:
    case rec::kRk:
      return true;
    default:
      return false;
  }
}

bool IsCellTableRecord(uint16_t id) {
  return IsCellRecord(id) || id == rec::kRow || id == rec::kDbCell || id == rec::kString ||
         id == rec::kArray || id == rec::kShrFmla;
}

CodecError ReadSubstream(std::string_view stream, size_t offset, std::vector<Record>* records,
                         uint16_t* version, uint16_t* type) {
  records->clear();
  size_t end = 0;
  CodecError error = WalkSubstream(
      stream, offset, [records](const Record& record, size_t, int) { records->push_back(record); },
      &end);
  // From here on front() exists and holds 4 bytes or more, since the walk fails on any other
  // start.
  if (error.failed()) return error;
  *version = Get16(records->front().data, 0);
  *type = Get16(records->front().data, 2);
  return {};
}

void PutRecord(std::string* out, uint16_t id, std::string_view data) {
  const size_t at = out->size();
  out->resize(at + 4);
  Set16(out, at, id);
  Set16(out, at + 2, static_cast<uint16_t>(data.size()));
  out->append(data);
}

bool FitsOneByte(std::u16string_view text) {
  for (char16_t c : text) {
    if (c > 0xFF) return false;
  }
  return true;
}

void PutString(std::string* out, std::u16string_view text, bool short_count) {
  if (short_count) {
    // The count is cut to 8 bits, so callers keep such text to 255 characters; 256 would be
    // written as 0.
    out->push_back(static_cast<char>(text.size()));
  } else {
    Put16(out, static_cast<uint16_t>(text.size()));
  }
  // One character above 0xFF makes the whole text two bytes per character; empty text counts as
  // narrow.
  const bool narrow = FitsOneByte(text);
  out->push_back(narrow ? 0 : 1);
  for (char16_t c : text) {
    if (narrow) {
      out->push_back(static_cast<char>(c));
    } else {
      Put16(out, c);
    }
  }
}

bool ReadString(std::string_view data, size_t* at, bool short_count, std::u16string* text) {
  size_t pos = *at;
  const size_t head = short_count ? 2 : 3;
  if (pos > data.size() || data.size() - pos < head) return false;
  const size_t count = short_count ? static_cast<uint8_t>(data[pos]) : Get16(data, pos);
  pos += head - 1;
  const uint8_t flags = static_cast<uint8_t>(data[pos++]);
  size_t runs = 0;
  size_t phonetic = 0;
  // Both optional sizes stand in front of the characters, the run count first, while the data they
  // measure comes behind them.
  if (flags & 0x08) {
    if (data.size() - pos < 2) return false;
    runs = Get16(data, pos);
    pos += 2;
  }
  if (flags & 0x04) {
    if (data.size() - pos < 4) return false;
    phonetic = Get32(data, pos);
    pos += 4;
  }
  const size_t unit = (flags & 0x01) ? 2 : 1;
  // Dividing the room left avoids a product: 5 bytes hold 2 wide characters, so a count of 3
  // fails.
  if ((data.size() - pos) / unit < count) return false;
  text->clear();
  for (size_t i = 0; i < count; ++i, pos += unit) {
    text->push_back(unit == 2 ? Get16(data, pos) : static_cast<uint8_t>(data[pos]));
  }
  // A run takes 4 bytes, so 2 runs and 10 phonetic bytes give 18. The caller's position moves only
  // if these fit too.
  const size_t tail = 4 * runs + phonetic;
  if (data.size() - pos < tail) return false;
  *at = pos + tail;
  return true;
}

}  // namespace pelmora::xls
