// Call-type classification and the special-number list.
#include "server/storage/call_type.h"

#include <array>
#include <cctype>

#include "platform/files.h"
#include "platform/text.h"

namespace pelmora {
namespace {

// Picks a call type from a record's codes and numbers, and matches numbers against a text list of
// special numbers. ClassifyCall and ClassifyAsFiled both go through Classify, which settles
// internal lines itself and hands one number to ClassifyNumber, where the list is asked only after
// the prefix rules. ClassifyCall opens the list file anew for each lookup, so an edit counts from
// the next one; ClassifyAsFiled uses entries that SpecialNumberList::Read loaded beforehand. Both
// ways share Entry and EntryMatches, so they agree on what an entry matches. The words below are
// indexed by CallType's value and must keep its order.
constexpr std::wstring_view kWords[] = {
    L"", L"内线", L"市话", L"国内长途", L"国际长途", L"特服电话",
};

// A read takes at most 31 bytes of a line; a longer line gives several entries.
constexpr size_t kEntryBuffer = 32;

// The default list, one group per line of this table, in the order it is written.
constexpr std::string_view kDefaultGroups[] = {
    "110 112 113 115 116 119",
    "120 122 126 127 128",
    "160 161 162 163 165 166 167 168 169",
    "170 172 173 176 177",
    "180 184 185 189",
    "191 192 193 196 199",
    "200 221 300 600 800 999",
    "1251 1258 1259 1641 1642 1643 1644 1645 1646 2580 2585 2588",
    "10000 10010 10060 10070 10086 11185 11888 12110 12117 12121",
    "12310 12315 12318 12320 12333 12336 12345 12355 12358 12365 12366 12369 12380 12388 12395",
    "95119 95501 95505 95508 95509 95511 95512 95518 95519 95522 95528 95533 95555 95556 "
    "95558 95559",
    "95561 95566 95567 95568 95577 95588 95590 95595 95598 95599",
    "96102 96156 96189 96315 96677 96678",
    "17900 17901 17910 17911 17950 17951 17960 17961",
    "955588009995558 16009999 96528 962528",
    "100xx 11xxx 121xx 123xx 179xx 95xxx 96xxx 400xxxxxxx 800xxxxxxx",
};

bool OneOf(wchar_t c, std::wstring_view set) { return set.find(c) != std::wstring_view::npos; }

// The call type of `number`; `special(number)` says whether it is on the special-number list
// (no value: the list could not be read, and the number counts as a local call).
template <class Special>
CallType ClassifyNumber(std::wstring_view number, std::wstring_view area_code, Special special) {
  // The rest of the number is judged as if dialled without this prefix: 17951 followed by 00 is
  // international, while 17951 alone leaves an empty number that goes to the list.
  if (number.substr(0, 5) == L"17951") number.remove_prefix(5);
  // Must stand before the test for a single leading 0, which would take these numbers too.
  if (number.substr(0, 2) == L"00") return CallType::kInternational;
  if (number.size() == 11 && number[0] == L'1' && OneOf(number[1], L"3458")) {
    return CallType::kLocal;
  }
  // One character in front of such an eleven-digit number, as in 013800000000, makes it domestic
  // whatever the area code. The size test also guards the two indexes.
  if (number.size() == 12 && number[1] == L'1' && OneOf(number[2], L"3458")) {
    return CallType::kDomestic;
  }
  if (!number.empty() && number[0] == L'0') {
    // With area code 021, 02112345678 is local and 03112345678 domestic. An empty area code equals
    // the empty prefix, so every number that gets here is then local.
    return number.substr(0, area_code.size()) == area_code ? CallType::kLocal : CallType::kDomestic;
  }
  // The whole number is matched, however long: cutting it to a buffer could make a
  // number match an entry it does not begin with.
  const std::optional<bool> found = special(platform::WideToOem(number));
  return found.value_or(false) ? CallType::kSpecial : CallType::kLocal;
}

// The entry of the list that a read of at most kEntryBuffer - 1 bytes gives.
std::string_view Entry(std::string_view read) {
  std::string_view trimmed = read.substr(0, read.find('\0'));
  // The line's end and trailing blanks go, or no exact entry would equal its number; leading
  // blanks stay. The cast is needed because isspace is undefined for negative char values.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  // A view into the caller's buffer: use or copy it before the next line is read.
  return trimmed;
}

// ClassifyCall's choice, with the number's type from `number_type`.
template <class NumberType>
bool Classify(std::wstring_view route, std::wstring_view type, std::wstring_view cpn,
              std::wstring_view cdpn, NumberType number_type, CallType* current) {
  // The route is looked at first, so an IC record is internal even when its type is IN or OU.
  if (route == L"IC" || type == L"LO") {
    *current = CallType::kInternalLine;
  } else if (type == L"IN") {
    *current = number_type(cpn);
  } else if (type == L"OU") {
    *current = number_type(cdpn);
  } else {
    return false;
  }
  return true;
}

bool EntryMatches(std::string_view entry, std::string_view number) {
  // Only the text before the first x counts, not how many follow: 100xx matches 10086, but also
  // 100 and 1008611.
  size_t x = entry.find('x');
  if (x == std::string_view::npos) return entry == number;
  std::string_view prefix = entry.substr(0, x);
  return number.size() >= prefix.size() && number.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::wstring_view CallTypeWord(CallType type) { return kWords[static_cast<size_t>(type)]; }

const std::string& CallTypeWordGbk(CallType type) {
  // Converted once, on the first call; the returned reference stays good for later calls.
  static const std::array<std::string, std::size(kWords)> kGbk = [] {
    std::array<std::string, std::size(kWords)> words;
    for (size_t i = 0; i < words.size(); ++i) words[i] = platform::WideToGbk(kWords[i]);
    return words;
  }();
  return kGbk[static_cast<size_t>(type)];
}

bool ClassifyCall(platform::FileSystem& files, std::wstring_view route, std::wstring_view type,
                  std::wstring_view cpn, std::wstring_view cdpn, std::wstring_view area_code,
                  const std::wstring& special_number_file, CallType* current) {
  // Stays true when no lookup happens, as for an internal line or a number settled by its prefix.
  bool list_read = true;
  Classify(
      route, type, cpn, cdpn,
      [&](std::wstring_view number) {
        return ClassifyNumber(number, area_code, [&](std::string_view oem) {
          std::optional<bool> special = MatchSpecialNumber(files, oem, special_number_file);
          list_read = special.has_value();
          return special;
        });
      },
      current);
  return list_read;
}

bool ChoosesCallType(std::wstring_view route, std::wstring_view type) {
  // Keep these codes in step with the branches of Classify.
  return route == L"IC" || type == L"LO" || type == L"IN" || type == L"OU";
}

bool SpecialNumberList::Read(platform::FileSystem& files, const std::wstring& special_number_file) {
  // Cleared before opening, so a failed read doesn't leave the previous entries in use.
  entries_.clear();
  platform::TextFileReader reader(files);
  if (!reader.Open(special_number_file)) return false;
  std::string entry;
  while (reader.ReadLine(kEntryBuffer, &entry)) entries_.emplace_back(Entry(entry));
  return true;
}

bool SpecialNumberList::Matches(std::string_view number) const {
  for (const std::string& entry : entries_) {
    if (EntryMatches(entry, number)) return true;
  }
  return false;
}

CallType ClassifyAsFiled(std::wstring_view route, std::wstring_view type, std::wstring_view cpn,
                         std::wstring_view cdpn, std::wstring_view area_code,
                         const SpecialNumberList& list, bool* own_word) {
  CallType result = CallType::kNone;
  auto number_type = [&](std::wstring_view number) {
    return ClassifyNumber(number, area_code, [&list](std::string_view oem) {
      // The list in memory always gives an answer; when it is empty, the number counts as local.
      return std::optional<bool>(list.Matches(oem));
    });
  };
  *own_word = Classify(route, type, cpn, cdpn, number_type, &result);
  if (!*own_word) result = number_type(cdpn);
  return result;
}

int IsSpecialNumber(platform::FileSystem& files, std::string_view number,
                    const std::wstring& special_number_file) {
  return MatchSpecialNumber(files, number, special_number_file).value_or(false) ? 1 : 0;
}

std::optional<bool> MatchSpecialNumber(platform::FileSystem& files, std::string_view number,
                                       const std::wstring& special_number_file) {
  platform::TextFileReader reader(files);
  if (!reader.Open(special_number_file)) return std::nullopt;
  std::string entry;
  while (reader.ReadLine(kEntryBuffer, &entry)) {
    if (EntryMatches(Entry(entry), number)) return true;
  }
  return false;
}

std::string DefaultSpecialNumbers() {
  std::string text;
  for (std::string_view group : kDefaultGroups) {
    // Blanks become line ends, so "110 112" gives two entries. A group must not end in a blank or
    // hold two in a row: that would write an empty entry, which matches an empty number.
    for (char c : group) text.push_back(c == ' ' ? '\n' : c);
    text.push_back('\n');
  }
  return text;
}

bool EnsureSpecialNumberFile(platform::FileSystem& files, const std::wstring& special_number_file) {
  platform::TextFileReader existing(files);
  // Being able to open the file is the whole test; its content is not looked at, so an empty list
  // stays empty.
  if (existing.Open(special_number_file)) return true;
  return platform::WriteTextFile(files, special_number_file, DefaultSpecialNumbers()).ok();
}

}  // namespace pelmora
