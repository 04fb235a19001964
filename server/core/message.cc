// Decoding of record messages: the general wide decoder, the 8-bit field extractor and
// the line splitter.
#include "server/core/message.h"

namespace pelmora {

// Takes message texts apart in two ways. The wide decoder walks the text from pair to pair and
// puts whatever keys it meets into a FieldMap, while the 8-bit extractor searches the whole text
// once for each known field name. So a repeated key ends with its last value in the map, but the
// extractor takes the first match. The record head test and the separator splitter work on their
// own.
const std::pair<std::wstring, std::wstring>* FieldMap::Find(std::wstring_view key) const {
  for (const auto& field : fields_) {
    if (field.first == key) return &field;
  }
  return nullptr;
}

const std::wstring& FieldMap::Get(std::wstring_view key) const {
  // Static, because the reference returned for a missing key must outlive the call.
  static const std::wstring kEmpty;
  const auto* field = Find(key);
  return field == nullptr ? kEmpty : field->second;
}

void FieldMap::Set(std::wstring key, std::wstring value) {
  for (auto& field : fields_) {
    if (field.first == key) {
      field.second = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::move(key), std::move(value));
}

namespace {

template <class Char>
bool RecordHead(std::basic_string_view<Char> text) {
  static constexpr char kHead[] = "RECORD:";
  // sizeof counts the terminator too, so 8 - 1 = 7 characters are needed.
  if (text.size() < sizeof kHead - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kHead; ++i) {
    Char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<Char>(c - 'a' + 'A');
    if (c != static_cast<Char>(kHead[i])) return false;
  }
  return true;
}

}  // namespace

bool HasRecordHead(std::string_view text) { return RecordHead(text); }
bool HasRecordHead(std::wstring_view text) { return RecordHead(text); }

int DecodeMessage(std::wstring_view text, FieldMap* map) {
  if (text.empty()) return 1;
  map->Clear();
  size_t position = 0;
  // Both searches start at 1, so a head or a first key has at least one character.
  size_t first_equals = text.find(L'=', 1);
  size_t first_colon = text.find(L':', 1);
  // A head needs a ":" before the first "="; a text without any "=" has no head.
  if (first_colon != std::wstring_view::npos && first_equals != std::wstring_view::npos &&
      first_colon < first_equals) {
    map->Set(L"HEAD", std::wstring(text.substr(0, first_colon)));
    position = first_colon + 1;
  }
  // In "RECORD:ID=12&RID=8812-1" the head ends at 6 and position starts at 7. The "=" at 9 and the
  // "&" at 12 give "ID" and "12", and the next key starts at 13.
  while (position < text.size()) {
    size_t equals = text.find(L'=', position + 1);
    // A tail without "=" is dropped; the pairs before it stay in the map.
    if (equals == std::wstring_view::npos) break;
    size_t ampersand = text.find(L'&', equals + 1);
    size_t value_end = ampersand == std::wstring_view::npos ? text.size() : ampersand;
    map->Set(std::wstring(text.substr(position, equals - position)),
             std::wstring(text.substr(equals + 1, value_end - equals - 1)));
    if (ampersand == std::wstring_view::npos) break;
    position = ampersand + 1;
  }
  return 0;
}

namespace {

struct FieldInfo {
  std::string_view name;
  std::string_view search;
  size_t capacity;
};

// Indexed by FieldA, so the rows must keep the order of that enum. ID is searched with its colon,
// since "ID=" alone would also match inside "RID=".
constexpr FieldInfo kFields[kFieldCount] = {
    {"ID", ":ID=", 16},          {"RID", "RID=", 24},         {"CALL", "CALL=", 16},
    {"ACCOUNT", "ACCOUNT=", 16}, {"TYPE", "TYPE=", 4},        {"CPN", "CPN=", 24},
    {"CDPN", "CDPN=", 24},       {"TIME-S", "TIME-S=", 24},   {"DURATION", "DURATION=", 16},
    {"ROUTE", "ROUTE=", 4},      {"Reserve", "Reserve=", 16}, {"TRUNKN", "TRUNKN=", 24},
    {"MAC", "MAC=", 24},
};

constexpr size_t kMacLength = 17;

}  // namespace

std::string_view FieldNameA(FieldA field) { return kFields[field].name; }
size_t FieldCapacityA(FieldA field) { return kFields[field].capacity; }

RecordFieldsA ExtractRecordFields(std::string_view text) {
  RecordFieldsA fields;
  // Stops before MAC, the last field, which has a fixed length and needs no "&" after it.
  for (int i = 0; i < kFieldMac; ++i) {
    const FieldInfo& info = kFields[i];
    size_t found = text.find(info.search);
    if (found == std::string_view::npos) continue;
    size_t start = found + info.search.size();
    size_t ampersand = text.find('&', start);
    if (ampersand == std::string_view::npos) continue;
    // The capacity includes a terminator: ROUTE, with 4, holds 3 characters, and a value of 4 is
    // marked.
    if (ampersand - start >= info.capacity) fields.too_long[i] = true;
    fields.values[i] = std::string(text.substr(start, ampersand - start));
  }
  std::string value(MacFromText(text));
  for (char& c : value) {
    if (c == ':') c = '-';
  }
  fields.values[kFieldMac] = std::move(value);
  return fields;
}

std::string_view MacFromText(std::string_view text) {
  const size_t mac = text.find(kFields[kFieldMac].search);
  if (mac == std::string_view::npos) return {};
  // The result is a view into the caller's text and lasts only as long as that does. substr
  // shortens the length by itself when fewer characters are left.
  return text.substr(mac + kFields[kFieldMac].search.size(), kMacLength);
}

// With "," as separator, "a,,b," gives "a", "" and "b" and returns 3: after the last comma
// position equals the size, which ends the loop.
int SplitText(std::wstring_view text, std::wstring_view separators,
              std::vector<std::wstring>* items) {
  items->clear();
  size_t position = 0;
  while (position < text.size()) {
    size_t separator = text.find_first_of(separators, position);
    if (separator == std::wstring_view::npos) {
      items->emplace_back(text.substr(position));
      break;
    }
    items->emplace_back(text.substr(position, separator - position));
    position = separator + 1;
  }
  return static_cast<int>(items->size());
}

}  // namespace pelmora
