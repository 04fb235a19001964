// The receive loop of the plain channel: one record per datagram as 8-bit text, each
// acknowledged to its sender after it was logged and filed. Datagrams that arrive together
// are handled as one batch: each file is written once for all of them, and then every
// record that is on disk is acknowledged.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "platform/service_notify.h"
#include "server/core/duplicate_filter.h"
#include "server/forward/forwarder.h"
#include "server/monitor/counters.h"
#include "server/receive/wire.h"
#include "server/storage/record_store.h"

namespace pelmora {

// A datagram as received: its text ends at the first zero byte.
struct PlainDatagram {
  std::string_view bytes;
  platform::SocketAddress sender;
};

// What goes back for one datagram.
struct PlainReply {
  bool send = false;
  std::string text;
  // A copy answered again from the duplicate filter: it leaves no trace in the event log,
  // not even when its reply cannot be sent.
  bool copy = false;
};

class PlainReceiver {
 public:
  // The most datagrams taken in one batch.
  static constexpr int kBatch = 64;

  PlainReceiver(RecordStore& store, DuplicateFilter& duplicates)
      : store_(store), duplicates_(duplicates) {}

  // Sets up the socket on port 1809 and serves datagrams until a stop is requested
  // (platform/stop_request.h), which it looks for between batches: the batch in hand is
  // filed and acknowledged first. Returns then, or when the set-up failed, after logging why.
  void Run();

  // Counts what every batch did into `counters` (none: nothing is counted). While Run
  // handles a batch it holds `storage_lock` (when given), so that another thread may write
  // to the event log between batches.
  void set_monitor(Counters* counters, std::mutex* storage_lock) {
    counters_ = counters;
    storage_lock_ = storage_lock;
  }
  // Every record filed goes to `forwarder`'s outbox before it is acknowledged.
  void set_forwarder(forward::Forwarder* forwarder) { forwarder_ = forwarder; }
  // Run tells `notifier` when the port is bound, and feeds its watchdog each time the loop
  // goes round (none: nobody is told).
  void set_service(platform::ServiceNotifier* notifier) { service_ = notifier; }

  // Handles datagrams received together, in arrival order: every file takes the lines of
  // all of them in one write, and only then is each record's reply decided (a record in
  // none of its files and not in the event log gets none). `replies` gets one per
  // datagram. A copy of a record of the same batch is answered as that record is.
  void HandleBatch(const PlainDatagram* datagrams, size_t count, std::vector<PlainReply>* replies);

  // HandleBatch for one datagram. Returns true when `*reply` is to be sent back to the
  // sender; `*copy` (when given) tells a copy answered again from the duplicate filter.
  bool HandleDatagram(std::string_view datagram, const platform::SocketAddress& sender,
                      std::string* reply, bool* copy = nullptr);

 private:
  // A record of the batch being handled.
  struct Filed {
    size_t index;
    std::string_view text;
    std::string key;
    size_t part;
    CounterBatch::Record counted;
  };

  RecordStore& store_;
  DuplicateFilter& duplicates_;
  std::vector<Filed> filed_;
  // The batch's records into the outbox, before the day files are written: whenever the
  // process ends, a record that the day files have is in the outbox too. A record that the
  // day files then fail to take is not acknowledged, and its copy, filed again, is left out
  // by the store as one it has.
  void ForwardBatch();
  std::vector<forward::FiledForOutbox> forwarded_;
  forward::Forwarder* forwarder_ = nullptr;
  // Copies of a record of the same batch: (the copy's index, the record's index).
  std::vector<std::pair<size_t, size_t>> copies_;
  std::vector<PlainReply> one_reply_;
  Counters* counters_ = nullptr;
  std::mutex* storage_lock_ = nullptr;
  CounterBatch counted_;
  platform::ServiceNotifier* service_ = nullptr;
};

// The acknowledgement of a plain record `text`: its text before the first "&" (none without
// an "&"), and a zero byte.
std::string PlainAcknowledgement(std::string_view text);

}  // namespace pelmora
