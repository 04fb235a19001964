// The values of a day-file line read back, for the programs that read the day files rather
// than write them (the resend to the central store, the month's report). A fixed-column line
// is read with the columns of the variant that wrote it (the 8-bit path's or the wide path's)
// and taken only when writing its values back gives the very same line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/record_lines.h"

namespace pelmora {

// The values a fixed-column day-file line shows.
enum class DayFileValue : uint8_t {
  kRid,
  kAccount,
  kCpn,
  kCount,
  kCdpn,
  kCallType,  // the call-type word
  kType,
  kRoute,
  kTimeS,
  kTimeE,
  kDuration,
  kTrunk,
};
inline constexpr size_t kDayFileValueCount = 12;

// Whether `text`, line `index` (from 0) of a day file of `layout`, is part of the header the
// filer writes into a new file.
bool IsDayFileHeader(Layout layout, size_t index, std::string_view text);

// One line's values, wide. Kept by the reader from line to line: reading a line reuses the
// texts' storage, so that a line of ASCII text costs no allocation once the texts have grown.
class DayFileValues {
 public:
  // Reads `line` (GBK, without its CR LF) of a day file of `layout`, kNewTxt (one call) or
  // kOldTxt (one segment); the comma-separated layout is not read. False (the values then
  // undefined) for a line that no variant of the filer makes, a line without RID among them.
  bool Read(Layout layout, std::string_view line);

  const std::wstring& operator[](DayFileValue value) const {
    return values_[static_cast<size_t>(value)];
  }

 private:
  std::array<std::wstring, kDayFileValueCount> values_;
  std::wstring wide_line_;
};

}  // namespace pelmora
