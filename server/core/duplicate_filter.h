// Remembers the keys of accepted records for a few seconds, so that a copy that a gateway
// sends again (it missed the acknowledgement) is dropped instead of filed twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace pelmora {

class DuplicateFilter {
 public:
  static constexpr size_t kSlots = 512;
  // A key holds at most 127 bytes (a slot keeps its terminator too).
  static constexpr size_t kKeyCapacity = 128;
  // A key stays this many seconds after it was last met.
  static constexpr platform::Seconds kKeepSeconds = 10;

  explicit DuplicateFilter(const platform::Clock& clock) : clock_(clock) { Reset(); }

  // Empties every slot.
  void Reset();

  // True when `key` was met within the last kKeepSeconds (its time is then renewed);
  // otherwise remembers it in the first free slot and returns false. With the table full
  // the key is accepted without being remembered. A key too long for a slot is accepted
  // and not remembered: cutting it could make two different records one, and the second
  // would be lost; a copy of such a record is filed again instead.
  bool CheckAndRemember(std::string_view key);

 private:
  // What a lookup looks at, kept apart from the key bytes so that a sweep of all slots reads
  // little memory.
  struct SlotState {
    uint32_t key_length = 0;  // 0: the slot is free
    // A hash of the key, so that a lookup compares bytes only where it is likely to match.
    uint32_t key_hash = 0;
    platform::Seconds last_seen = 0;
  };

  const platform::Clock& clock_;
  std::array<SlotState, kSlots> states_;
  std::array<std::array<char, kKeyCapacity>, kSlots> keys_;
};

// The duplicate key of a plain record text: the value of its first "RID=" (up to the next
// "&" or the end), cut at its first "-". Empty when there is no "RID=", no "-" in the
// value, or nothing before the "-".
std::string_view RecordKeyFromText(std::string_view text);

}  // namespace pelmora
