/*
 * Checks that a workbook planned from sheet sizes alone and written in pieces around ready-made
 * cell records is a file the project's own readers accept. The cells come first, since the plan
 * needs their byte lengths; the front, each sheet's head, cells and tail, and the back are then
 * joined in order and read back through the compound file and the BIFF8 parser. A second test
 * feeds in plans that must be refused.
 */
#include "server/xls/streamed_workbook.h"

#include <gtest/gtest.h>

#include "server/xls/biff8_workbook.h"
#include "server/xls/compound_file.h"

namespace pelmora::xls {
namespace {

// The file written piece by piece, as the report does.
std::string Assemble(const StreamedWorkbook& workbook, const std::vector<std::string>& cells) {
  // The order is fixed by the layout, and `cells` needs one entry per planned sheet, an empty
  // string for a sheet without cells.
  std::string file = workbook.Front();
  for (size_t i = 0; i < workbook.sheet_count(); ++i) {
    file += workbook.SheetHead(i) + cells[i] + workbook.SheetTail(i);
  }
  return file + workbook.Back();
}

// Sheets written around cell records made apart read back with our own reader: names,
// offsets and texts hold, and the file is as long as it says.
TEST(StreamedWorkbookTest, SheetsWrittenAroundTheirCellsReadBack) {
  std::vector<std::string> cells(3);
  PutTextCell(&cells[0], 0, 0, u"部门");
  PutTextCell(&cells[0], 0, 1, u"费用");
  PutTextCell(&cells[0], 1, 0, u"财务部");
  PutNumberCell(&cells[0], 1, 1, 12.3, NumberStyle::kTwoDecimals);
  // The last character is the row number modulo 10, so row 2999 must read back as "call 9".
  for (uint32_t row = 0; row < 3000; ++row) {
    PutTextCell(&cells[2], row, 0, u"call " + std::u16string(1, u'0' + row % 10));
  }
  // Row index 3000 makes 3001 rows, and its cell in column 1 makes two columns; the plan below
  // declares both.
  PutTextCell(&cells[2], 3000, 1, std::u16string(300, u'x'));  // cut to a LABEL's 255
  StreamedWorkbook workbook;
  ASSERT_FALSE(StreamedWorkbook::Plan({{u"部门", 2, 2, cells[0].size()},
                                       {u"空", 0, 0, 0},
                                       {u"通话 1", 3001, 2, cells[2].size()}},
                                      &workbook)
                   .failed());
  const std::string file = Assemble(workbook, cells);
  EXPECT_EQ(file.size(), workbook.file_size());
  EXPECT_EQ(file.size() % 512, 0u);

  std::string copy;
  std::string_view stream;
  std::u16string name;
  ASSERT_FALSE(ReadCompoundStream(file, u"Workbook", u"Book", &copy, &stream, &name).failed());
  Biff8Workbook read;
  ASSERT_FALSE(Biff8Workbook::Parse(std::string(stream), &read).failed());
  ASSERT_EQ(read.sheet_count(), 3u);
  EXPECT_EQ(read.sheet_name(2), u"通话 1");
  const auto first = read.TextRows(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1][0], u"财务部");
  // A sheet planned with no rows and no bytes still counts as a sheet, but gives no rows back.
  EXPECT_TRUE(read.TextRows(1).empty());
  const auto calls = read.TextRows(2);
  ASSERT_EQ(calls.size(), 3001u);
  EXPECT_EQ(calls[2999][0], u"call 9");
  EXPECT_EQ(calls[3000][1].size(), 255u);
}

TEST(StreamedWorkbookTest, SheetsTheFormatCannotHoldAreRefused) {
  StreamedWorkbook workbook;
  // Names differing only in case count as the same sheet.
  EXPECT_EQ(StreamedWorkbook::Plan({{u"a", 0, 0, 0}, {u"A", 0, 0, 0}}, &workbook).code,
            ErrorCode::kSheetExists);
  EXPECT_EQ(StreamedWorkbook::Plan({{u"a:b", 0, 0, 0}}, &workbook).code, ErrorCode::kBadSheetName);
  EXPECT_EQ(StreamedWorkbook::Plan({{u"a", kMaxRows + 1, 1, 0}}, &workbook).code,
            ErrorCode::kSheetFull);
  // The row count is exactly at its limit here, so the refusal comes from the byte size.
  EXPECT_EQ(StreamedWorkbook::Plan({{u"a", kMaxRows, 1, kMaxStreamBytes}}, &workbook).code,
            ErrorCode::kTooLarge);
}

}  // namespace
}  // namespace pelmora::xls
