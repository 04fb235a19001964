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
  //
  // A duplicate's `*reply` (when given) gets the acknowledgement that the first record was
  // answered with (SetReply), or empty text when it got none: a gateway whose
  // acknowledgement was lost on the way hears it again, and a resend is not answered with
  // silence for as long as it keeps coming.
  bool CheckAndRemember(std::string_view key, std::string* reply = nullptr);

  // Keeps `reply` as the acknowledgement of the remembered `key`. A reply longer than
  // kReplyCapacity bytes is not kept (copies then get no answer, as before).
  void SetReply(std::string_view key, std::string_view reply);
  // Forgets `key`: a record that could not be kept was not acknowledged, and its copy must
  // be handled anew rather than dropped.
  void Forget(std::string_view key);

  // Remembers `key` as last met at `seen_at`, with `reply` as its acknowledgement (kept as
  // SetReply keeps it): start-up carries the records of the seconds before a restart over in
  // this way. Left out, with false: a key the filter would not remember (empty, too long, or
  // the table full) and a time more than kKeepSeconds before the clock or later than it. A
  // key that is there already takes the later time and this reply, so seeds are given in the
  // order the records were met.
  bool Seed(std::string_view key, platform::Seconds seen_at, std::string_view reply);

  static constexpr size_t kReplyCapacity = 64;

 private:
  static constexpr size_t kBuckets = 1024;  // a power of two, twice the slots
  static constexpr uint16_t kNone = 0xFFFF;

  // The slot that holds `key` (expired or not), or kSlots.
  size_t Find(std::string_view key, uint32_t hash) const;
  size_t Find(std::string_view key) const;
  // Takes slot `i` into its hash chain, or out of it (the slot is then free).
  void Link(size_t i);
  void Free(size_t i);
  // Frees every expired slot; afterwards `oldest_` is exact again.
  void Sweep(platform::Seconds now);
  bool Expired(size_t i, platform::Seconds now) const {
    // A signed comparison: when the clock goes back, nothing expires.
    return now - states_[i].last_seen > kKeepSeconds;
  }

  // What a lookup looks at, kept apart from the key bytes.
  struct SlotState {
    uint32_t key_length = 0;  // 0: the slot is free
    uint32_t key_hash = 0;
    platform::Seconds last_seen = 0;
    uint32_t reply_length = 0;
    uint16_t next = kNone;  // the next slot of the same hash chain
  };

  const platform::Clock& clock_;
  std::array<SlotState, kSlots> states_;
  std::array<std::array<char, kKeyCapacity>, kSlots> keys_;
  std::array<std::array<char, kReplyCapacity>, kSlots> replies_;
  // The first slot of each hash chain: a lookup reads only the keys of its own chain.
  std::array<uint16_t, kBuckets> chains_;
  // Free slots, taken from the back.
  std::array<uint16_t, kSlots> free_;
  size_t free_count_ = 0;
  // No live slot was last seen before this: while `now` is within kKeepSeconds of it, no
  // slot can have expired, and a full table needs no sweep to know it is full.
  platform::Seconds oldest_ = 0;
  // The clock at the last lookup.
  platform::Seconds previous_now_ = 0;
  // The slot of the key the last CheckAndRemember met or stored: SetReply and Forget follow
  // it for that same key.
  size_t last_slot_ = kSlots;
};

// The call key of a plain record text: the value of its first "RID=" (up to the next "&" or
// the end), cut at its first "-". Empty when there is no "RID=", no "-" in the value, or
// nothing before the "-".
std::string_view RecordKeyFromText(std::string_view text);

// A duplicate key: `record` (a RID or the part of one that names the call) of the device
// `device`. Two gateways that number their calls alike are two devices, and their records
// are no copies of each other. Empty when `record` is empty (a record without a key).
std::string DuplicateKey(std::string_view record, std::string_view device);

// The duplicate key of a plain record text, whose datagram carries one segment: its whole
// RID value (when it has a call key, RecordKeyFromText) of its device, the MAC value as the
// record filer reads it (the 17 characters after the first "MAC="), or `sender`
// ("ADDRESS:PORT") when the text has none. Empty when the text has no call key.
std::string PlainRecordKey(std::string_view text, std::string_view sender);

}  // namespace pelmora
