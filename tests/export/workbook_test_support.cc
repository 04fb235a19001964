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

}  // namespace pelmora::testing
