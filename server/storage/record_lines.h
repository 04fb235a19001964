// The lines of the day files: headers, the new fixed-column, comma-separated and old
// fixed-column layouts in the wide and the 8-bit variant, and the values worked out for
// them (padded RID, end time, direction and route words, device names).
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "server/core/message.h"

namespace pelmora {

enum class Layout { kNewTxt, kNewCsv, kOldTxt };

// RID padded with "0" on the left to 19 characters; longer values stay as they are.
std::wstring PadRid(std::wstring_view rid);
std::string PadRidA(std::string_view rid);

// The name of a device's folder: at most 17 characters, every character other than an
// ASCII letter, digit or "-" written as "-" (":" of a MAC address included), so that no
// value from the network can reach outside its folder.
std::wstring DeviceName(std::wstring_view mac);
std::string DeviceNameA(std::string_view mac);

std::wstring_view DirectionText(std::wstring_view type);
std::wstring_view RouteText(std::wstring_view route);
const std::string& DirectionTextA(std::string_view type);
const std::string& RouteTextA(std::string_view route);

// End time yymmddhhmmss of a call, wide path: `date_source` is TIME-S (or twelve zeros).
// A date outside 2000-2038, month 1-12, day 1-31 (or a pair that is not two digits) is
// replaced by today's date, taken from `clock`; a time pair that is not two digits counts
// as 0.
std::wstring EndTimeText(std::wstring_view date_source, std::wstring_view duration,
                         const platform::Clock& clock);
// End time, 8-bit path: the numbers are taken as they stand and roll over as the calendar
// does.
std::string EndTimeTextA(std::string_view time_s, std::string_view duration);

// The day file's name without extension, "CDR_20yy_mm_dd", from a record's start time.
// Wide path: the first six characters, each one that is not a digit (or is missing)
// written as "0". 8-bit path: each pair read by its leading digits.
std::wstring DayFileStem(std::wstring_view time_s);
std::wstring DayFileStemA(std::string_view time_s);

// Headers: written into a day file that is still empty.
std::wstring HeaderText(Layout layout, std::wstring_view device_name);
std::string HeaderTextA(Layout layout, std::string_view device_name);

// Record lines without their CR LF; `map` holds the record with RID already padded. A
// control character of a value (IsControlCode) is written as a blank.
std::wstring NewTxtLine(const FieldMap& map, std::wstring_view call_type);
std::wstring OldTxtLine(const FieldMap& map, std::wstring_view call_type,
                        std::wstring_view end_time);
std::wstring CsvLine(const FieldMap& map, std::wstring_view call_type);

// A value as the comma-separated files hold it: a comma inside it would open a column of
// its own and move every later one, so it is written as the full-width comma "，".
inline constexpr wchar_t kCsvComma[] = L"，";
std::wstring CsvValue(std::wstring_view value);
std::string CsvValueA(std::string_view value);

// 8-bit lines; `padded_rid` is the padded RID, `call_type` the word in GBK. The values are
// written as they are: the filer blanks their control bytes first.
std::string NewTxtLineA(const RecordFieldsA& fields, std::string_view padded_rid,
                        std::string_view call_type, std::string_view end_time);
std::string OldTxtLineA(const RecordFieldsA& fields, std::string_view padded_rid,
                        std::string_view call_type, std::string_view end_time);
std::string CsvLineA(const RecordFieldsA& fields, std::string_view padded_rid,
                     std::string_view call_type, std::string_view end_time);

}  // namespace pelmora
