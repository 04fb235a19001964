// Writing a workbook front to back: the global records are made once the sheets' lengths are
// known, so that each BOUNDSHEET holds its sheet's offset from the start.
#include "server/xls/streamed_workbook.h"

#include <cstring>

#include "server/xls/appendable_workbook.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/biff_records.h"
#include "server/xls/byte_order.h"
#include "server/xls/compound_file.h"

namespace pelmora::xls {
namespace {

// The cell XFs after kDefaultCellXf: their built-in number formats.
constexpr uint16_t kTwoDecimalsFormat = 2;  // "0.00"
constexpr uint16_t kTwoDecimalsXf = kDefaultCellXf + 1;
constexpr size_t kRecordHead = 4;
// These lengths must match what SheetHead and SheetTail write. SheetBytes adds them up before any
// sheet is written, so a difference would put the later sheets' offsets wrong.
constexpr size_t kBofRecord = kRecordHead + 16;
constexpr size_t kDimensionsRecord = kRecordHead + 14;
constexpr size_t kWindow2Record = kRecordHead + 18;
constexpr size_t kEofRecord = kRecordHead;

}  // namespace

void PutTextCell(std::string* out, uint32_t row, uint16_t column, std::u16string_view text) {
  PutLabel(out, row, {column, std::u16string(text.substr(0, kMaxLabelText))});
}

// The row is stored in 16 bits, so it must be below 65536. The value goes out as its raw bits, low
// half first: 1.0 is written as 0, then 0x3FF00000.
void PutNumberCell(std::string* out, uint32_t row, uint16_t column, double value,
                   NumberStyle style) {
  std::string data;
  Put16(&data, static_cast<uint16_t>(row));
  Put16(&data, column);
  Put16(&data, style == NumberStyle::kTwoDecimals ? kTwoDecimalsXf : kDefaultCellXf);
  uint64_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  Put32(&data, static_cast<uint32_t>(bits));
  Put32(&data, static_cast<uint32_t>(bits >> 32));
  PutRecord(out, rec::kNumber, data);
}

// Checks the sheets, then works out where each one starts. `*workbook` is assigned only at the
// end, so a failure leaves it as it was.
CodecError StreamedWorkbook::Plan(std::vector<StreamedSheet> sheets, StreamedWorkbook* workbook) {
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (!AllowedSheetName(sheets[i].name)) return Fail(ErrorCode::kBadSheetName);
    for (size_t j = 0; j < i; ++j) {
      if (SameSheetName(sheets[i].name, sheets[j].name)) return Fail(ErrorCode::kSheetExists);
    }
    if (sheets[i].rows > kMaxRows) return Fail(ErrorCode::kSheetFull);
  }
  StreamedWorkbook planned;
  planned.sheets_ = std::move(sheets);
  // The globals' length does not depend on the offsets they hold.
  uint64_t at = planned.Globals(std::vector<uint64_t>(planned.sheets_.size())).size();
  for (size_t i = 0; i < planned.sheets_.size(); ++i) {
    // The offset is taken before the sheet's own length is added, and counts from the start of the
    // stream, not of the file. If the globals took 1000 bytes and the first sheet had 500 bytes of
    // cells, the offsets would be 1000 and 1564.
    planned.sheet_offsets_.push_back(at);
    at += planned.SheetBytes(i);
    if (at > kMaxStreamBytes) return Fail(ErrorCode::kTooLarge);
  }
  planned.stream_bytes_ = at;
  *workbook = std::move(planned);
  return {};
}

std::string StreamedWorkbook::Globals(const std::vector<uint64_t>& sheet_offsets) const {
  std::string out;
  // The format's place in this list goes with kTwoDecimalsXf, so the two must change together.
  PutNewWorkbookGlobals(&out, {kTwoDecimalsFormat});
  for (size_t i = 0; i < sheets_.size(); ++i) {
    std::string entry;
    // An offset takes four bytes whatever its value, which lets Plan measure the globals with
    // zeros in place of the offsets.
    Put32(&entry, static_cast<uint32_t>(sheet_offsets[i]));
    Put16(&entry, 0);  // visible worksheet
    PutString(&entry, sheets_[i].name, true);
    PutRecord(&out, rec::kBoundSheet, entry);
  }
  PutRecord(&out, rec::kEof, {});
  return out;
}

uint64_t StreamedWorkbook::SheetBytes(size_t sheet) const {
  return kBofRecord + kDimensionsRecord + sheets_[sheet].cell_bytes + kWindow2Record + kEofRecord;
}

// The header depends on the stream's length alone, so it can go out before any cell. The caller
// must then write exactly the `cell_bytes` planned for each sheet.
std::string StreamedWorkbook::Front() const {
  std::string header, tail;
  CompoundFileFrame(u"Workbook", stream_bytes_, &header, &tail);
  return header + Globals(sheet_offsets_);
}

std::string StreamedWorkbook::SheetHead(size_t sheet) const {
  std::string out;
  PutRecord(&out, rec::kBof, BofData(kWorksheetType));
  PutRecord(&out, rec::kDimensions,
            DimensionsData(0, sheets_[sheet].rows, 0, sheets_[sheet].columns));
  return out;
}

std::string StreamedWorkbook::SheetTail(size_t sheet) const {
  std::string out;
  PutRecord(&out, rec::kWindow2, Window2Data(sheet == 0));
  PutRecord(&out, rec::kEof, {});
  return out;
}

// Starts with the stream's padding, so it must directly follow the last sheet's tail.
std::string StreamedWorkbook::Back() const {
  std::string header, tail;
  CompoundFileFrame(u"Workbook", stream_bytes_, &header, &tail);
  return tail;
}

// Builds the container's tail anew on each call just to measure it.
uint64_t StreamedWorkbook::file_size() const {
  return kCompoundHeaderSize + stream_bytes_ + Back().size();
}

}  // namespace pelmora::xls
