// The duplicate-record table: 512 fixed slots, found through hash chains, expired keys
// freed when they are met or when a full table needs room.
#include "server/core/duplicate_filter.h"

#include <cstring>
#include <limits>

#include "server/core/message.h"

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
  chains_.fill(kNone);
  // Slot 0 is taken first.
  for (size_t i = 0; i < kSlots; ++i) free_[i] = static_cast<uint16_t>(kSlots - 1 - i);
  free_count_ = kSlots;
  oldest_ = 0;
  previous_now_ = std::numeric_limits<platform::Seconds>::min();
  last_slot_ = kSlots;
}

void DuplicateFilter::Link(size_t i) {
  uint16_t& head = chains_[states_[i].key_hash & (kBuckets - 1)];
  states_[i].next = head;
  head = static_cast<uint16_t>(i);
}

void DuplicateFilter::Free(size_t i) {
  uint16_t* link = &chains_[states_[i].key_hash & (kBuckets - 1)];
  while (*link != i) link = &states_[*link].next;
  *link = states_[i].next;
  states_[i] = SlotState{};
  free_[free_count_++] = static_cast<uint16_t>(i);
  if (last_slot_ == i) last_slot_ = kSlots;
}

void DuplicateFilter::Sweep(platform::Seconds now) {
  bool any = false;
  platform::Seconds oldest = now;
  for (size_t i = 0; i < kSlots; ++i) {
    if (states_[i].key_length == 0) continue;
    if (Expired(i, now)) {
      Free(i);
      continue;
    }
    if (!any || states_[i].last_seen < oldest) oldest = states_[i].last_seen;
    any = true;
  }
  oldest_ = oldest;
}

bool DuplicateFilter::CheckAndRemember(std::string_view key, std::string* reply) {
  if (reply != nullptr) reply->clear();
  if (key.empty() || key.size() >= kKeyCapacity) return false;
  const platform::Seconds now = clock_.Now();
  // Keys expire when they are met or when room is needed, with the clock of that moment.
  // The clock going back would bring expired keys back to life: they are freed first, as
  // the clock was before.
  if (now < previous_now_) Sweep(previous_now_);
  previous_now_ = now;
  const uint32_t hash = KeyHash(key);
  size_t slot = Find(key, hash);
  if (slot != kSlots && !Expired(slot, now)) {
    states_[slot].last_seen = now;
    if (now < oldest_) oldest_ = now;
    last_slot_ = slot;
    if (reply != nullptr) reply->assign(replies_[slot].data(), states_[slot].reply_length);
    return true;
  }
  // An expired key is gone: the key is new again.
  if (slot != kSlots) Free(slot);
  // A full table may hold expired keys; they make room only when one can have expired.
  if (free_count_ == 0 && now - oldest_ > kKeepSeconds) Sweep(now);
  if (free_count_ == 0) {
    last_slot_ = kSlots;
    return false;
  }
  slot = free_[--free_count_];
  std::memcpy(keys_[slot].data(), key.data(), key.size());
  keys_[slot][key.size()] = '\0';
  states_[slot] = {static_cast<uint32_t>(key.size()), hash, now, 0, kNone};
  Link(slot);
  if (free_count_ == kSlots - 1 || now < oldest_) oldest_ = now;
  last_slot_ = slot;
  return false;
}

size_t DuplicateFilter::Find(std::string_view key, uint32_t hash) const {
  for (uint16_t i = chains_[hash & (kBuckets - 1)]; i != kNone; i = states_[i].next) {
    const SlotState& state = states_[i];
    if (state.key_hash == hash && state.key_length == key.size() &&
        std::memcmp(keys_[i].data(), key.data(), key.size()) == 0) {
      return i;
    }
  }
  return kSlots;
}

size_t DuplicateFilter::Find(std::string_view key) const {
  if (key.empty() || key.size() >= kKeyCapacity) return kSlots;
  if (last_slot_ < kSlots && states_[last_slot_].key_length == key.size() &&
      std::memcmp(keys_[last_slot_].data(), key.data(), key.size()) == 0) {
    return last_slot_;
  }
  return Find(key, KeyHash(key));
}

bool DuplicateFilter::Seed(std::string_view key, platform::Seconds seen_at,
                           std::string_view reply) {
  if (key.empty() || key.size() >= kKeyCapacity) return false;
  const platform::Seconds now = clock_.Now();
  if (seen_at > now || now - seen_at > kKeepSeconds) return false;
  // As CheckAndRemember: a clock gone back frees first what had expired before.
  if (now < previous_now_) Sweep(previous_now_);
  if (now > previous_now_) previous_now_ = now;
  const uint32_t hash = KeyHash(key);
  size_t slot = Find(key, hash);
  if (slot != kSlots && Expired(slot, now)) {
    Free(slot);
    slot = kSlots;
  }
  if (slot == kSlots) {
    if (free_count_ == 0 && now - oldest_ > kKeepSeconds) Sweep(now);
    if (free_count_ == 0) return false;
    slot = free_[--free_count_];
    std::memcpy(keys_[slot].data(), key.data(), key.size());
    keys_[slot][key.size()] = '\0';
    states_[slot] = {static_cast<uint32_t>(key.size()), hash, seen_at, 0, kNone};
    Link(slot);
    if (free_count_ == kSlots - 1 || seen_at < oldest_) oldest_ = seen_at;
  } else if (seen_at > states_[slot].last_seen) {
    states_[slot].last_seen = seen_at;
  }
  SetReply(key, reply);
  return true;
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
  if (slot != kSlots) Free(slot);
}

namespace {

// The value of the text's first "RID=", up to the next "&" or the end, when it has a "-"
// with something before it; empty otherwise.
std::string_view RidWithCallKey(std::string_view text) {
  const size_t found = text.find("RID=");
  if (found == std::string_view::npos) return {};
  std::string_view value = text.substr(found + 4);
  value = value.substr(0, value.find('&'));
  const size_t dash = value.find('-');
  if (dash == 0 || dash == std::string_view::npos) return {};
  return value;
}

}  // namespace

std::string_view RecordKeyFromText(std::string_view text) {
  const std::string_view rid = RidWithCallKey(text);
  return rid.substr(0, rid.find('-'));
}

std::string DuplicateKey(std::string_view record, std::string_view device) {
  if (record.empty()) return {};
  // The device's length first: no device and record of one key run into those of another.
  std::string key = std::to_string(device.size());
  key.reserve(key.size() + device.size() + record.size() + 1);
  key.push_back(':');
  key.append(device).append(record);
  return key;
}

std::string PlainRecordKey(std::string_view text, std::string_view sender) {
  const std::string_view rid = RidWithCallKey(text);
  if (rid.empty()) return {};
  const std::string_view device = MacFromText(text);
  return DuplicateKey(rid, device.empty() ? sender : device);
}

}  // namespace pelmora
