// Record messages ("RECORD:ID=12&RID=8812-1&...") and the routines that take texts apart.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora {

// Key to value; a key that is not there reads as empty text. The head of a message is
// kept under "HEAD".
class FieldMap {
 public:
  // The value of `key`; the empty text when there is none.
  const std::wstring& Get(std::wstring_view key) const;
  // The same for a literal key, whose length is known without counting.
  template <size_t N>
  const std::wstring& Get(const wchar_t (&key)[N]) const {
    return Get(std::wstring_view(key, N - 1));
  }
  // Sets `key` to `value`, replacing an earlier value of the same key.
  void Set(std::wstring key, std::wstring value);
  // Adds `key`, which the map must not hold yet (a map built from known keys).
  void Add(std::wstring key, std::wstring value) {
    fields_.emplace_back(std::move(key), std::move(value));
  }
  bool Has(std::wstring_view key) const { return Find(key) != nullptr; }
  void Clear() { fields_.clear(); }
  size_t size() const { return fields_.size(); }

 private:
  const std::pair<std::wstring, std::wstring>* Find(std::wstring_view key) const;

  // A record has a dozen fields or so: a short list searched in order beats a tree, and a
  // look-up by a literal key makes no copy of it.
  std::vector<std::pair<std::wstring, std::wstring>> fields_;
};

// True when the first 7 characters are "RECORD:", upper or lower case alike: how the
// receive loops recognise a record (storage tests the head on its own, case-sensitively).
bool HasRecordHead(std::string_view text);
bool HasRecordHead(std::wstring_view text);

// A text that is no record is logged by its first this many characters and, when longer,
// its length in bytes: anybody can send anything, and 32 KB lines would soon fill the disk.
inline constexpr size_t kUnknownMessageShown = 512;

// Decodes any text into `map`. Returns 1 for an empty text (the map is then left as it
// was), otherwise 0 after emptying and filling the map. Heads, keys and values are taken
// whole, however long: the text is bounded by the datagram it came in, and cutting a value
// would file a record that is not what the gateway sent.
int DecodeMessage(std::wstring_view text, FieldMap* map);

// The fields that the 8-bit path takes from a record, in the order they are searched.
enum FieldA {
  kFieldId,
  kFieldRid,
  kFieldCall,
  kFieldAccount,
  kFieldType,
  kFieldCpn,
  kFieldCdpn,
  kFieldTimeS,
  kFieldDuration,
  kFieldRoute,
  kFieldReserve,
  kFieldTrunkn,
  kFieldMac,
  kFieldCount
};

// The record's key names as they appear in the text ("RID", "TIME-S", ...).
std::string_view FieldNameA(FieldA field);
// Buffer sizes of the 8-bit path, terminator included: a value is at most one byte less.
size_t FieldCapacityA(FieldA field);

struct RecordFieldsA {
  std::array<std::string, kFieldCount> values;
  // Fields whose value is longer than the gateway's field; the value is kept whole.
  std::array<bool, kFieldCount> too_long{};

  const std::string& operator[](FieldA field) const { return values[field]; }
};

// Takes the fields out of an 8-bit record text by substring search: each value runs from
// its "KEY=" to the next "&" (no "&", no value); MAC is the 17 characters after "MAC=",
// with "-" for ":". A value longer than its field is not cut: it is taken whole and marked
// in `too_long`, so that the caller can say so.
RecordFieldsA ExtractRecordFields(std::string_view text);
// The MAC value of an 8-bit record text as ExtractRecordFields reads it, before its ":"
// become "-": the 17 characters after the first "MAC=" (fewer at the text's end), empty
// without "MAC=".
std::string_view MacFromText(std::string_view text);

// Cuts `text` at every character of `separators`. Consecutive separators give empty items;
// a separator at the very end adds no empty last item. Returns the number of items.
int SplitText(std::wstring_view text, std::wstring_view separators,
              std::vector<std::wstring>* items);

}  // namespace pelmora
