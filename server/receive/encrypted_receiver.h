// The receive loop of the encrypted channel: each datagram holds all segments of one call,
// one record line per segment. Every line is filed as it came, then a combined record of up
// to five segments, and only then the gateway gets one reply for the highest line ID.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/core/duplicate_filter.h"
#include "server/storage/record_store.h"

namespace pelmora {

class EncryptedReceiver {
 public:
  // `passphrase` is the channel's, or none when Pelmora.ini gives none; Run keys the
  // endpoint with it and then wipes it from memory.
  EncryptedReceiver(RecordStore& store, DuplicateFilter& duplicates,
                    std::optional<std::wstring> passphrase = std::nullopt)
      : store_(store), duplicates_(duplicates), passphrase_(std::move(passphrase)) {}

  // Sets up the keyed endpoint on port 1809 and serves datagrams for ever. Returns only
  // when the set-up failed (no passphrase configured, or no socket), after logging why.
  void Run();

  // Sends a reply to the datagram's sender; false when it could not be sent.
  using ReplySender = std::function<bool(const std::wstring& reply)>;

  // Handles the deciphered text of one datagram from `address`:`port`. The reply
  // ("RECORD:ID=" and the highest line ID), when one is due, goes out through `send` after
  // every line and the combined record were filed, and only when all of them were kept
  // (Stored); a copy within the duplicate window gets the reply its first datagram got.
  void HandleText(const std::wstring& text, const std::wstring& address, uint16_t port,
                  const ReplySender& send);

 private:
  struct Segment {
    std::wstring start, end, duration, trunk;
  };
  // True when the combined record was kept.
  bool FileCombinedRecord(const std::array<std::wstring, 7>& collected,
                          const std::vector<Segment>& segments);

  RecordStore& store_;
  DuplicateFilter& duplicates_;
  std::optional<std::wstring> passphrase_;
};

// The duplicate key of a record on this channel: its RID value in the OEM code page, before
// the first "-"; empty when there is no "-" or nothing before it.
std::string RecordKey(const std::wstring& rid);

// The reply that acknowledges a datagram whose highest line ID is `highest_id`.
std::wstring ReplyText(const std::wstring& highest_id);

// True when the decimal number in `a` is greater than the one in `b`. Both are read as
// signed decimal integers (leading blanks and a sign allowed, reading stops at the first
// character that is not a digit, no digits reads as 0), compared exactly at any length.
bool IsGreaterId(std::wstring_view a, std::wstring_view b);

}  // namespace pelmora
