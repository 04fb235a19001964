// Call types: the word each filed record carries (internal line, local, domestic or
// international long distance, special-service number), and the special-number list
// tele.ini that operators may edit while the server runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace pelmora {

enum class CallType : uint8_t {
  kNone,  // no word yet since start-up
  kInternalLine,
  kLocal,
  kDomestic,
  kInternational,
  kSpecial,
};

// The word of a call type as wide text and as GBK bytes (empty for kNone).
std::wstring_view CallTypeWord(CallType type);
const std::string& CallTypeWordGbk(CallType type);

// The name of the special-number list beside the executable.
inline constexpr wchar_t kSpecialNumberFileName[] = L"tele.ini";

// Chooses the call type from the record's codes and numbers and puts it in `*current`.
// A record whose TYPE names no number to classify (FI, FW, CB, "?", ...) leaves
// `*current` as it was: such a record carries the previous record's word. Returns false
// when the number had to be looked up in the special-number list and the list could not
// be read (the number then counts as a local call). The list is read through `files`, as
// are the lists of the routines below.
bool ClassifyCall(platform::FileSystem& files, std::wstring_view route, std::wstring_view type,
                  std::wstring_view cpn, std::wstring_view cdpn, std::wstring_view area_code,
                  const std::wstring& special_number_file, CallType* current);

// The special-number list read once, for a caller that classifies many numbers in a row (the
// month's report): the entries MatchSpecialNumber would read from the file.
class SpecialNumberList {
 public:
  // False when the file cannot be read; the list is then empty.
  bool Read(platform::FileSystem& files, const std::wstring& special_number_file);
  bool Matches(std::string_view number) const;

 private:
  std::vector<std::string> entries_;
};

// Whether ClassifyCall chooses a word for a record with these codes; a record for which it
// does not is filed with the previous record's word.
bool ChoosesCallType(std::wstring_view route, std::wstring_view type);

// The call type of a filed record with these values, with the list in memory. A record whose
// TYPE names no number to classify (FI, FW, CB, ...) is filed with the previous record's word;
// it is classified here as an outgoing call (by CDPN) instead, and `*own_word` is false.
CallType ClassifyAsFiled(std::wstring_view route, std::wstring_view type, std::wstring_view cpn,
                         std::wstring_view cdpn, std::wstring_view area_code,
                         const SpecialNumberList& list, bool* own_word);

// 1 when an entry of the list file matches `number` (an exact number, or a prefix
// followed by "x" characters), 0 otherwise, also when the file cannot be read.
int IsSpecialNumber(platform::FileSystem& files, std::string_view number,
                    const std::wstring& special_number_file);
// The same, telling an unreadable list (no value) from a number that is not on it.
std::optional<bool> MatchSpecialNumber(platform::FileSystem& files, std::string_view number,
                                       const std::wstring& special_number_file);

// Writes the default list when the file is missing; an existing file is never changed.
// False when the file was missing and could not be made.
bool EnsureSpecialNumberFile(platform::FileSystem& files, const std::wstring& special_number_file);

// The text of the default list, one entry per line ended by LF.
std::string DefaultSpecialNumbers();

}  // namespace pelmora
