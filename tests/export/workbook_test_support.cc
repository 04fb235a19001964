// Workbook test helpers.
#include "tests/export/workbook_test_support.h"

#include <cstdint>

#include "platform/files.h"
#include "server/export/utf16_text.h"
#include "server/xls/biff8_workbook.h"
#include "server/xls/compound_file.h"

namespace pelmora::testing {

std::string Utf8(const std::wstring& text) {
  std::string utf8;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    // A UTF-16 pair (Windows' wide text) is one character.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return utf8;
}

std::string WorkbookText(const std::filesystem::path& path) {
  std::string file;
  if (platform::FileResult read =
          platform::DefaultFileSystem().ReadWholeFile(path.wstring(), {}, &file);
      !read.ok()) {
    return "<error> " + read.text;
  }
  std::string copy;
  std::string_view stream;
  std::u16string name;
  xls::CodecError error =
      xls::ReadCompoundStream(file, u"Workbook", u"Book", &copy, &stream, &name);
  xls::Biff8Workbook workbook;
  if (!error.failed()) error = xls::Biff8Workbook::Parse(std::string(stream), &workbook);
  if (error.failed()) return "<error> " + Utf8(xls::ErrorMessage(error));
  std::string text;
  for (size_t sheet = 0; sheet < workbook.sheet_count(); ++sheet) {
    text += "== " + Utf8(xls::FromUtf16(workbook.sheet_name(sheet))) + "\n";
    for (std::vector<std::u16string> row : workbook.TextRows(sheet)) {
      while (!row.empty() && row.back().empty()) row.pop_back();  // as xlrd's rows are cut
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) text += '|';
        text += Utf8(xls::FromUtf16(row[i]));
      }
      text += "\n";
    }
  }
  return text;
}

std::string WorkbookWithRows(const std::vector<std::u16string>& columns, int rows) {
  xls::Biff8Workbook workbook;
  workbook.AddSheet(u"01", columns);
  std::string stream = workbook.Serialize();
  // The sheet is the stream's last substream, ending in WINDOW2 (22 bytes) and EOF (4): the
  // rows go in front of them as cells that hold their text (LABEL, one byte a character).
  std::string cells;
  auto put16 = [&cells](uint32_t value) {
    cells.push_back(static_cast<char>(value & 0xFF));
    cells.push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  for (int n = 1; n <= rows; ++n) {
    const std::string values[] = {std::to_string(8000 + n % 50),
                                  "OU",
                                  std::to_string(8000 + n % 50),
                                  "0755" + std::to_string(10000000 + n * 7919 % 9000000),
                                  "08:00:00",
                                  "00:01:00",
                                  "IP"};
    for (uint32_t column = 0; column < 7; ++column) {
      const std::string& text = values[column];
      put16(0x0204);
      put16(static_cast<uint32_t>(6 + 3 + text.size()));
      put16(static_cast<uint32_t>(n));
      put16(column);
      put16(15);
      put16(static_cast<uint32_t>(text.size()));
      cells.push_back('\0');
      cells += text;
    }
  }
  // DIMENSIONS (id 0x0200) of that sheet, the last one of the stream: rows up to `rows` + 1.
  // Found by walking the records, since its bytes may stand inside a cell record as well.
  size_t dimensions = std::string::npos;
  for (size_t at = 0; at + 4 <= stream.size();) {
    const auto byte = [&stream](size_t i) { return static_cast<uint8_t>(stream[i]); };
    if (byte(at) == 0x00 && byte(at + 1) == 0x02) dimensions = at;
    at += 4 + (byte(at + 2) | byte(at + 3) << 8);
  }
  const uint32_t end_row = static_cast<uint32_t>(rows + 1);
  for (int i = 0; i < 4; ++i) stream[dimensions + 8 + i] = static_cast<char>(end_row >> (8 * i));
  stream.insert(stream.size() - 26, cells);
  // Read and written once more by the codec, as a workbook it had written itself.
  xls::Biff8Workbook whole;
  xls::Biff8Workbook::Parse(stream, &whole);
  return xls::WriteCompoundFile(u"Workbook", whole.Serialize());
}

}  // namespace pelmora::testing
