// The duplicate-record table: 512 fixed slots, swept before every lookup.
#include "server/core/duplicate_filter.h"

#include <cstring>

namespace pelmora {

namespace {

uint32_t KeyHash(std::string_view key) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

}  // namespace

void DuplicateFilter::Reset() { slots_.fill(Slot{}); }

bool DuplicateFilter::CheckAndRemember(std::string_view key) {
  if (key.empty() || key.size() >= kKeyCapacity) return false;
  const platform::Seconds now = clock_.Now();
  const uint32_t hash = KeyHash(key);
  for (Slot& slot : slots_) {
    // A signed comparison: when the clock goes back, nothing expires.
    if (slot.key_length != 0 && now - slot.last_seen > kKeepSeconds) slot = Slot{};
  }
  for (Slot& slot : slots_) {
    if (slot.key_hash == hash && slot.key_length == key.size() &&
        std::memcmp(slot.key, key.data(), key.size()) == 0) {
      slot.last_seen = now;
      return true;
    }
  }
  for (Slot& slot : slots_) {
    if (slot.key_length == 0) {
      std::memcpy(slot.key, key.data(), key.size());
      slot.key[key.size()] = '\0';
      slot.key_length = key.size();
      slot.key_hash = hash;
      slot.last_seen = now;
      break;
    }
  }
  return false;
}

std::string_view RecordKeyFromText(std::string_view text) {
  size_t found = text.find("RID=");
  if (found == std::string_view::npos) return {};
  std::string_view value = text.substr(found + 4);
  value = value.substr(0, value.find('&'));
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return {};
  return value.substr(0, dash);
}

}  // namespace pelmora
