// The workbook's shared string table (SST and its CONTINUE records): the texts that text
// cells refer to by index. Existing strings keep their bytes and indexes; new ones are
// appended behind them, so that cells in sheets we never touch stay right. The table is
// walked string by string when needed rather than held as texts: one walk costs less than
// holding tens of thousands of strings for a single added row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/xls/biff_records.h"
#include "server/xls/codec_errors.h"

namespace pelmora::xls {

class SharedStrings {
 public:
  // Takes the SST record and the CONTINUE records after it, whose bytes must outlive this
  // object, and checks that every string in it can be read.
  CodecError Parse(const std::vector<Record>& group);

  uint32_t size() const { return unique_; }
  // The texts of the strings at `indexes` (empty for an index past the end).
  std::vector<std::u16string> Texts(const std::vector<uint32_t>& indexes) const;

  // The index of each of `texts`, appended when not there yet; each counts as one more use.
  std::vector<uint32_t> Use(const std::vector<std::u16string>& texts);

  // Writes the SST record and its CONTINUE records (nothing when there never was a table).
  void Write(std::string* out) const;

 private:
  // Calls want(index, character count) for each string, and text(index, text) for those
  // that `want` asked for. Stops early when want returns -1. False when a string runs
  // past the table.
  template <class Want, class Text>
  bool Walk(Want want, Text text) const;
  std::string& Room(size_t bytes);
  void Append(std::u16string_view text);

  uint32_t total_ = 0;
  uint32_t unique_ = 0;
  // Record payloads as read (the SST's first, with its two counts in front), then those
  // this object made or had to change: the last one read, once strings are appended to it.
  std::vector<std::string_view> read_;
  std::vector<std::string> made_;
};

}  // namespace pelmora::xls
