// The receive loop of the plain channel: one record per datagram as 8-bit text, each
// acknowledged to its sender after it was logged and filed.
#pragma once

#include <string>
#include <string_view>

#include "platform/net.h"
#include "server/core/duplicate_filter.h"
#include "server/receive/wire.h"
#include "server/storage/record_store.h"

namespace pelmora {

class PlainReceiver {
 public:
  PlainReceiver(RecordStore& store, DuplicateFilter& duplicates)
      : store_(store), duplicates_(duplicates) {}

  // Sets up the socket on port 1809 and serves datagrams for ever. Returns only when the
  // set-up failed, after logging why.
  void Run();

  // Handles one received datagram. Returns true when `*reply` is to be sent back to the
  // sender. `datagram` is the bytes as received; its text ends at the first zero byte.
  // `*copy` (when given) tells a copy answered again from the duplicate filter, which
  // leaves no trace in the event log, not even when its reply cannot be sent.
  bool HandleDatagram(std::string_view datagram, const platform::SocketAddress& sender,
                      std::string* reply, bool* copy = nullptr);

 private:
  RecordStore& store_;
  DuplicateFilter& duplicates_;
};

// The acknowledgement of a plain record `text`: its text before the first "&" (none without
// an "&"), and a zero byte.
std::string PlainAcknowledgement(std::string_view text);

}  // namespace pelmora
