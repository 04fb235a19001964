#include "server/xls/biff8_workbook.h"

#include <gtest/gtest.h>

#include "server/xls/byte_order.h"

namespace pelmora::xls {
namespace {

using Rows = std::vector<std::vector<std::u16string>>;

const std::vector<std::u16string> kHeader = {u"帐号", u"类型"};

std::vector<TextCell> Row(std::u16string a, std::u16string b) {
  return {{0, std::move(a)}, {1, std::move(b)}};
}

Biff8Workbook Reparsed(const Biff8Workbook& workbook) {
  Biff8Workbook read;
  CodecError error = Biff8Workbook::Parse(workbook.Serialize(), &read);
  EXPECT_FALSE(error.failed()) << std::string(ErrorMessage(error).begin(),
                                              ErrorMessage(error).end());
  return read;
}

// Strings that cross the 8,224-byte record limit continue in CONTINUE records, one byte or
// two per character, and must come back whole, as must those behind them.
TEST(Biff8WorkbookTest, RowsComeBackThroughTheStream) {
  const std::u16string narrow(9000, u'7');
  const std::u16string wide(5000, u'话');
  const std::u16string pair = u"\xD83D\xDE00";  // one character outside the BMP
  Biff8Workbook workbook;
  ASSERT_FALSE(workbook.AddSheet(u"01", kHeader).failed());
  ASSERT_FALSE(workbook.AppendRow(0, Row(u"80'01", u"")).failed());
  ASSERT_FALSE(workbook.AppendRow(0, Row(narrow, wide)).failed());
  ASSERT_FALSE(workbook.AddSheet(u"02", kHeader).failed());
  ASSERT_FALSE(workbook.AppendRow(1, Row(pair, u"OU")).failed());
  ASSERT_FALSE(workbook.AppendRow(0, Row(u"OU", u"80'01")).failed());

  Biff8Workbook read = Reparsed(workbook);
  ASSERT_EQ(read.sheet_count(), 2u);
  EXPECT_EQ(read.TextRows(0), (Rows{kHeader, {u"80'01", u""}, {narrow, wide}, {u"OU", u"80'01"}}));
  EXPECT_EQ(read.TextRows(1), (Rows{kHeader, {pair, u"OU"}}));

  // Appending to what was read keeps every row, also behind the long strings.
  ASSERT_FALSE(read.AppendRow(1, Row(wide, narrow)).failed());
  Biff8Workbook again = Reparsed(read);
  EXPECT_EQ(again.TextRows(1), (Rows{kHeader, {pair, u"OU"}, {wide, narrow}}));
  EXPECT_EQ(again.TextRows(0).size(), 4u);
  EXPECT_EQ(again.ColumnNames(1), kHeader);
}

TEST(Biff8WorkbookTest, SheetNames) {
  Biff8Workbook workbook;
  EXPECT_FALSE(workbook.AddSheet(u"Ab", kHeader).failed());
  EXPECT_EQ(workbook.AddSheet(u"aB", kHeader).code, ErrorCode::kSheetExists);
  for (const std::u16string& bad :
       std::vector<std::u16string>{u"", u"a:b", u"a/b", u"a[1]", u"'x", std::u16string(32, u'x')}) {
    EXPECT_EQ(workbook.AddSheet(bad, kHeader).code, ErrorCode::kBadSheetName);
  }
  EXPECT_FALSE(workbook.AddSheet(std::u16string(31, u'x'), kHeader).failed());
  EXPECT_EQ(workbook.sheet_count(), 2u);
}

// A cell holds 32,767 characters; a longer value refuses the whole row, changing nothing.
TEST(Biff8WorkbookTest, LongestCellText) {
  Biff8Workbook workbook;
  ASSERT_FALSE(workbook.AddSheet(u"01", kHeader).failed());
  EXPECT_FALSE(workbook.AppendRow(0, Row(std::u16string(kMaxCellText, u'x'), u"a")).failed());
  EXPECT_EQ(workbook.AppendRow(0, Row(u"b", std::u16string(kMaxCellText + 1, u'x'))).code,
            ErrorCode::kTextTooLong);
  EXPECT_EQ(Reparsed(workbook).TextRows(0).size(), 2u);
}

// Rows 0 to 65535: moving the cells of row 1 to row 65534 leaves room for exactly one row.
TEST(Biff8WorkbookTest, SheetHoldsRowsUpTo65535) {
  Biff8Workbook workbook;
  ASSERT_FALSE(workbook.AddSheet(u"01", kHeader).failed());
  ASSERT_FALSE(workbook.AppendRow(0, Row(u"a", u"b")).failed());
  std::string stream = workbook.Serialize();
  const std::string row_one("\xFD\x00\x0A\x00\x01\x00", 6);  // LABELSST of row 1
  for (size_t at = stream.find(row_one); at != std::string::npos; at = stream.find(row_one, at)) {
    Set16(&stream, at + 4, 65534);
  }
  Biff8Workbook full;
  ASSERT_FALSE(Biff8Workbook::Parse(stream, &full).failed());
  EXPECT_FALSE(full.AppendRow(0, Row(u"last", u"row")).failed());
  EXPECT_EQ(full.AppendRow(0, Row(u"one", u"more")).code, ErrorCode::kSheetFull);
  EXPECT_EQ(Reparsed(full).TextRows(0).back(), (std::vector<std::u16string>{u"last", u"row"}));
}

std::string RecordBytes(uint16_t id, const std::string& data) {
  std::string bytes;
  PutRecord(&bytes, id, data);
  return bytes;
}

// A workbook from another program: records we do not know are kept byte for byte, the
// lookup records whose offsets go stale are dropped, and new cells go in the cell table.
TEST(Biff8WorkbookTest, OtherRecordsAreKeptAndStaleIndexesDropped) {
  Biff8Workbook workbook;
  ASSERT_FALSE(workbook.AddSheet(u"01", kHeader).failed());
  std::string stream = workbook.Serialize();
  const std::string colinfo = RecordBytes(0x007D, std::string("\x00\x00\x06\x00\x00\x10\x0F\x00"
                                                              "\x00\x00\x00\x00",
                                                              12));
  const std::string index = RecordBytes(rec::kIndex, std::string(16, '\0'));
  const std::string dbcell = RecordBytes(rec::kDbCell, std::string(6, '\0'));
  const size_t dimensions = stream.find(std::string("\x00\x02\x0E\x00", 4));
  const size_t window2 = stream.find(std::string("\x3E\x02\x12\x00", 4));
  ASSERT_NE(dimensions, std::string::npos);
  ASSERT_NE(window2, std::string::npos);
  stream.insert(window2, dbcell);
  stream.insert(dimensions, colinfo);
  stream.insert(dimensions, index);
  // The sheet moved: its BOUNDSHEET offset stays right since the insertions come after it.
  Biff8Workbook read;
  ASSERT_FALSE(Biff8Workbook::Parse(stream, &read).failed());
  ASSERT_FALSE(read.AppendRow(0, Row(u"x", u"y")).failed());
  const std::string written = read.Serialize();
  EXPECT_NE(written.find(colinfo), std::string::npos);
  EXPECT_EQ(written.find(index), std::string::npos);
  EXPECT_EQ(written.find(dbcell), std::string::npos);
  EXPECT_EQ(Reparsed(read).TextRows(0), (Rows{kHeader, {u"x", u"y"}}));
}

TEST(Biff8WorkbookTest, StreamsWeCannotKeepAreRefused) {
  Biff8Workbook workbook;
  ASSERT_FALSE(workbook.AddSheet(u"01", kHeader).failed());
  const std::string good = workbook.Serialize();
  std::string biff5 = good;
  Set16(&biff5, 4, 0x0500);
  std::string encrypted = good;
  encrypted.insert(20, RecordBytes(rec::kFilePass, std::string(54, '\0')));
  std::string strings_short = good;
  const size_t sst = good.find(std::string("\xFC\x00", 2));
  ASSERT_NE(sst, std::string::npos);
  Set32(&strings_short, sst + 8, 99);  // more strings than the table holds
  std::string sheet_outside = good;
  const size_t boundsheet = good.find(std::string("\x85\x00", 2));
  Set32(&sheet_outside, boundsheet + 4, 0x7FFFFFF0);
  struct Case {
    const char* what;
    std::string stream;
    ErrorCode code;
  };
  const Case cases[] = {
      {"BIFF5", biff5, ErrorCode::kNotBiff8},
      {"BIFF2", std::string("\x09\x00\x04\x00\x02\x00\x10\x00", 8), ErrorCode::kNotBiff8},
      {"password", encrypted, ErrorCode::kEncrypted},
      {"string count", strings_short, ErrorCode::kNotUnderstood},
      {"sheet outside", sheet_outside, ErrorCode::kNotUnderstood},
      {"cut short", good.substr(0, good.size() - 3), ErrorCode::kNotUnderstood},
      {"zeros", std::string(4096, '\0'), ErrorCode::kNotUnderstood},
  };
  for (const Case& c : cases) {
    Biff8Workbook read;
    EXPECT_EQ(Biff8Workbook::Parse(c.stream, &read).code, c.code) << c.what;
  }
}

}  // namespace
}  // namespace pelmora::xls
