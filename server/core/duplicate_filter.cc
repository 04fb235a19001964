// The duplicate-record table: 512 fixed slots, each swept before a lookup reads it.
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

void DuplicateFilter::Reset() {
  states_.fill(SlotState{});
  for (auto& key : keys_) key.fill('\0');
}

bool DuplicateFilter::CheckAndRemember(std::string_view key, std::string* reply) {
  if (reply != nullptr) reply->clear();
  if (key.empty() || key.size() >= kKeyCapacity) return false;
  const platform::Seconds now = clock_.Now();
  const uint32_t hash = KeyHash(key);
  // One pass: every slot is swept before it is looked at, so an expired key never matches,
  // and the first slot free after its sweep takes a new key. A match may end the pass
  // early; the slots after it are swept at the next lookup, before anything reads them.
  size_t first_free = kSlots;
  for (size_t i = 0; i < kSlots; ++i) {
    SlotState& state = states_[i];
    // A signed comparison: when the clock goes back, nothing expires.
    // (The key bytes of a free slot are never read: they need no clearing.)
    if (state.key_length != 0 && now - state.last_seen > kKeepSeconds) state = SlotState{};
    if (state.key_length == 0) {
      if (first_free == kSlots) first_free = i;
      continue;
    }
    if (state.key_hash == hash && state.key_length == key.size() &&
        std::memcmp(keys_[i].data(), key.data(), key.size()) == 0) {
      state.last_seen = now;
      last_slot_ = i;
      if (reply != nullptr) reply->assign(replies_[i].data(), state.reply_length);
      return true;
    }
  }
  if (first_free != kSlots) {
    std::memcpy(keys_[first_free].data(), key.data(), key.size());
    keys_[first_free][key.size()] = '\0';
    states_[first_free] = {static_cast<uint32_t>(key.size()), hash, now, 0};
  }
  last_slot_ = first_free;
  return false;
}

size_t DuplicateFilter::Find(std::string_view key) const {
  if (key.empty() || key.size() >= kKeyCapacity) return kSlots;
  auto holds = [&](size_t i) {
    return states_[i].key_length == key.size() &&
           std::memcmp(keys_[i].data(), key.data(), key.size()) == 0;
  };
  if (last_slot_ < kSlots && holds(last_slot_)) return last_slot_;
  const uint32_t hash = KeyHash(key);
  for (size_t i = 0; i < kSlots; ++i) {
    if (states_[i].key_hash == hash && holds(i)) return i;
  }
  return kSlots;
}

void DuplicateFilter::SetReply(std::string_view key, std::string_view reply) {
  const size_t slot = Find(key);
  if (slot == kSlots) return;
  const bool fits = reply.size() <= kReplyCapacity;
  if (fits) std::memcpy(replies_[slot].data(), reply.data(), reply.size());
  states_[slot].reply_length = fits ? static_cast<uint32_t>(reply.size()) : 0;
}

void DuplicateFilter::Forget(std::string_view key) {
  const size_t slot = Find(key);
  if (slot != kSlots) states_[slot] = SlotState{};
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
