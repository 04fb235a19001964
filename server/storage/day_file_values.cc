// Day-file lines read back column by column, in the variant that wrote them.
#include "server/storage/day_file_values.h"

#include <span>

#include "platform/text.h"
#include "server/storage/call_type.h"

namespace pelmora {
namespace {

using V = DayFileValue;

// A column of a fixed-column layout: its width (characters of the wide text or bytes of
// the GBK text, as the variant counts) and the text that follows it ("" for the last).
struct Column {
  V value;
  size_t width;
  std::string_view after;
};

// Which call-type words a variant writes with its widths: the wide new layout narrows the
// column for four-character words, to keep the byte columns.
enum class WordWidth { kAny, kShort, kLong };

struct Variant {
  bool wide;  // widths count characters of the wide text; else bytes
  WordWidth words;
  bool count_is_one;  // the 8-bit path writes COUNT as "1"
  std::span<const Column> columns;
};

// record_lines.cc's formats, column by column.
constexpr Column kNewTxtA[] = {
    {V::kRid, 17, " "},   {V::kAccount, 15, " "},    {V::kCpn, 24, " "},     {V::kCount, 2, " "},
    {V::kCdpn, 24, " "},  {V::kCallType, 16, "   "}, {V::kType, 4, " "},     {V::kRoute, 4, " "},
    {V::kTimeS, 12, " "}, {V::kTimeE, 12, " "},      {V::kDuration, 5, " "}, {V::kTrunk, 32, " "}};
constexpr Column kNewTxtShortWord[] = {
    {V::kRid, 19, " "},   {V::kAccount, 15, " "},  {V::kCpn, 24, " "},     {V::kCount, 2, " "},
    {V::kCdpn, 24, " "},  {V::kCallType, 16, " "}, {V::kType, 4, " "},     {V::kRoute, 4, " "},
    {V::kTimeS, 12, " "}, {V::kTimeE, 12, " "},    {V::kDuration, 5, " "}, {V::kTrunk, 32, " "}};
constexpr Column kNewTxtLongWord[] = {
    {V::kRid, 19, " "},   {V::kAccount, 15, " "},  {V::kCpn, 24, " "},     {V::kCount, 2, " "},
    {V::kCdpn, 24, " "},  {V::kCallType, 14, " "}, {V::kType, 4, " "},     {V::kRoute, 4, " "},
    {V::kTimeS, 12, " "}, {V::kTimeE, 12, " "},    {V::kDuration, 5, " "}, {V::kTrunk, 32, " "}};
constexpr Column kOldTxtA[] = {
    {V::kRid, 19, " "},  {V::kCpn, 24, " "},   {V::kCdpn, 24, " "},  {V::kCallType, 16, "   "},
    {V::kType, 2, " "},  {V::kTimeS, 12, " "}, {V::kTimeE, 12, " "}, {V::kDuration, 5, " "},
    {V::kRoute, 2, " "}, {V::kTrunk, 32, " "}, {V::kAccount, 15, ""}};
constexpr Column kOldTxt[] = {{V::kRid, 19, " "},      {V::kCpn, 24, " "},     {V::kCdpn, 24, " "},
                              {V::kCallType, 12, " "}, {V::kType, 2, " "},     {V::kTimeS, 16, " "},
                              {V::kTimeE, 12, " "},    {V::kDuration, 5, " "}, {V::kRoute, 2, " "},
                              {V::kTrunk, 32, " "},    {V::kAccount, 15, ""}};

// The 8-bit variant first: where both could have written a line, they agree on its values.
constexpr Variant kNewTxtVariants[] = {{false, WordWidth::kAny, true, kNewTxtA},
                                       {true, WordWidth::kShort, false, kNewTxtShortWord},
                                       {true, WordWidth::kLong, false, kNewTxtLongWord}};
constexpr Variant kOldTxtVariants[] = {{false, WordWidth::kAny, false, kOldTxtA},
                                       {true, WordWidth::kAny, false, kOldTxt}};

template <class Char>
using Views = std::array<std::basic_string_view<Char>, kDayFileValueCount>;

// Reads the columns of `text`: a column ends at the first blank at or after its width (a
// longer value pushes the rest on, as the formats do), without the blanks that pad it. A
// value never begins with a blank: that is how a line of another variant is told apart,
// whose blanks fall elsewhere. True when writing the values back gives `text` again: each
// column padded to exactly its width (or not at all when longer) and followed by its text.
template <class Char>
bool ReadColumns(std::basic_string_view<Char> text, std::span<const Column> columns,
                 Views<Char>* values) {
  constexpr Char kBlank = static_cast<Char>(' ');
  size_t at = 0;
  for (const Column& column : columns) {
    size_t end = text.size();
    if (!column.after.empty()) {
      if (at + column.width > text.size()) return false;
      end = text.find(kBlank, at + column.width);
      if (end == std::basic_string_view<Char>::npos) return false;
    }
    std::basic_string_view<Char> value = text.substr(at, end - at);
    while (!value.empty() && value.back() == kBlank) value.remove_suffix(1);
    if (!value.empty() && value.front() == kBlank) return false;
    const size_t padding = value.size() < column.width ? column.width - value.size() : 0;
    if (end - at - value.size() != padding) return false;
    if (text.size() - end < column.after.size()) return false;
    for (size_t i = 0; i < column.after.size(); ++i) {
      if (text[end + i] != static_cast<Char>(column.after[i])) return false;
    }
    (*values)[static_cast<size_t>(column.value)] = value;
    at = end + column.after.size();
  }
  return at == text.size();
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

constexpr CallType kWordTypes[] = {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                                   CallType::kInternational, CallType::kSpecial};

// Whether `word` is a call-type word the filer writes (or none), in the variant's widths.
bool KnownWord(std::wstring_view word, WordWidth width) {
  if (width == WordWidth::kShort && word.size() > 2) return false;
  if (width == WordWidth::kLong && word.size() <= 2) return false;
  if (word.empty()) return true;
  for (CallType type : kWordTypes) {
    if (CallTypeWord(type) == word) return true;
  }
  return false;
}

// The word of the GBK bytes `word`, when it is one the filer writes (or none).
bool KnownWordGbk(std::string_view word, std::wstring_view* wide) {
  if (word.empty()) {
    *wide = {};
    return true;
  }
  for (CallType type : kWordTypes) {
    if (CallTypeWordGbk(type) == word) {
      *wide = CallTypeWord(type);
      return true;
    }
  }
  return false;
}

// GBK bytes as wide text; ASCII without a conversion (nor an allocation once `*out` is long
// enough).
void AssignGbk(std::string_view bytes, std::wstring* out) {
  if (!IsAscii(bytes)) {
    *out = platform::GbkToWide(bytes);
    return;
  }
  out->resize(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) (*out)[i] = static_cast<wchar_t>(bytes[i]);
}

}  // namespace

bool IsDayFileHeader(Layout layout, size_t index, std::string_view text) {
  // "#VERSION&DEVICE", and in the new fixed-column file the captions' line after it.
  if (index == 0) return text.starts_with('#');
  return index == 1 && layout == Layout::kNewTxt && text.starts_with(' ');
}

bool DayFileValues::Read(Layout layout, std::string_view line) {
  std::span<const Variant> variants;
  if (layout == Layout::kNewTxt) {
    variants = kNewTxtVariants;
  } else if (layout == Layout::kOldTxt) {
    variants = kOldTxtVariants;
  } else {
    return false;
  }
  bool have_wide_line = false;
  for (const Variant& variant : variants) {
    if (variant.wide) {
      if (!have_wide_line) {
        AssignGbk(line, &wide_line_);
        have_wide_line = true;
      }
      Views<wchar_t> views;
      if (!ReadColumns<wchar_t>(wide_line_, variant.columns, &views)) continue;
      if (!KnownWord(views[static_cast<size_t>(V::kCallType)], variant.words)) continue;
      if (views[static_cast<size_t>(V::kRid)].empty()) continue;
      for (size_t i = 0; i < kDayFileValueCount; ++i) values_[i].assign(views[i]);
    } else {
      Views<char> views;
      if (!ReadColumns<char>(line, variant.columns, &views)) continue;
      std::wstring_view word;
      if (!KnownWordGbk(views[static_cast<size_t>(V::kCallType)], &word)) continue;
      if (variant.count_is_one && views[static_cast<size_t>(V::kCount)] != "1") continue;
      if (views[static_cast<size_t>(V::kRid)].empty()) continue;
      for (size_t i = 0; i < kDayFileValueCount; ++i) {
        if (i == static_cast<size_t>(V::kCallType)) {
          values_[i].assign(word);
        } else {
          AssignGbk(views[i], &values_[i]);
        }
      }
    }
    return true;
  }
  return false;
}

}  // namespace pelmora
