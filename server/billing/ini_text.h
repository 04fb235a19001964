// The text of the billing files (tariff.ini, departments.ini): their encoding, their lines
// and the problems found in them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::billing {

// A line of a file that was left out, and why (line 0: the file as a whole).
struct LineProblem {
  size_t line = 0;     // from 1
  std::string reason;  // English, UTF-8 (a quoted value may be Chinese)
};

// The file's bytes as wide text: UTF-8 after a byte-order mark, else GBK.
std::wstring DecodeIniText(std::string_view bytes);

// One line without its comment (from ";" or "#") and without spaces at either end.
struct IniLine {
  size_t number = 0;  // from 1
  std::wstring text;
};
// The lines of `text` (LF or CR LF ends) that hold more than a comment.
std::vector<IniLine> MeaningfulLines(std::wstring_view text);

// "[name]" -> name (trimmed); false when the line is no section header.
bool SectionName(std::wstring_view line, std::wstring* name);
// "key = value" -> key (ASCII lower case) and value (trimmed); false without "=".
bool KeyValue(std::wstring_view line, std::wstring* key, std::wstring* value);

// The words of a value, split at spaces (and at commas: "," "，" "、" when `commas_separate`).
std::vector<std::wstring> Tokens(std::wstring_view text, bool commas_separate);

// Wide text as UTF-8 (for the texts of problems).
std::string ToUtf8(std::wstring_view text);
// The same between double quotes.
std::string Quoted(std::wstring_view text);

}  // namespace pelmora::billing
