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
#include "server/receive/record_batch.h"
#include "server/receive/wire.h"
#include "server/storage/record_store.h"

namespace pelmora {

// A datagram as received: its text ends at the first zero byte.
struct PlainDatagram {
  std::string_view bytes;
  platform::SocketAddress sender;
};

// What goes back for one datagram: its acknowledgement's bytes.
using PlainReply = RecordBatch::Reply;

class PlainReceiver : private RecordBatch::ChannelStep {
 public:
  // The most datagrams taken in one batch.
  static constexpr int kBatch = 64;

  PlainReceiver(RecordStore& store, DuplicateFilter& duplicates)
      : store_(store), batch_(store, duplicates, Channel::kPlain, forward::RecordChannel::kPlain) {}

  // Sets up the socket on port 1809 and serves datagrams until a stop is requested
  // (platform/stop_request.h), which it looks for between batches: the batch in hand is
  // filed and acknowledged first. Returns then, or when the set-up failed, after logging why.
  void Run();

  // Counts what every batch did into `counters` (none: nothing is counted). While Run
  // handles a batch it holds `storage_lock` (when given), so that another thread may write
  // to the event log between batches.
  void set_monitor(Counters* counters, std::mutex* storage_lock) {
    batch_.set_counters(counters);
    storage_lock_ = storage_lock;
  }
  // Every record filed goes to `forwarder`'s outbox before it is acknowledged.
  void set_forwarder(forward::Forwarder* forwarder) { batch_.set_forwarder(forwarder); }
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
  // The channel's step of the batch (RecordBatch::ChannelStep): a datagram is one record,
  // logged with its recvfrom entry and then filed, in one part.
  bool Recognise(size_t index) override;
  std::string Key(size_t index) override;
  void File(size_t index, RecordBatch::Filed* filed) override;

  RecordStore& store_;
  RecordBatch batch_;
  // The batch being handled, and what Recognise found of its current datagram.
  const PlainDatagram* datagrams_ = nullptr;
  std::string_view text_;
  std::string address_;
  int port_ = 0;
  std::vector<PlainReply> one_reply_;
  std::mutex* storage_lock_ = nullptr;
  platform::ServiceNotifier* service_ = nullptr;
};

// The acknowledgement of a plain record `text`: its text before the first "&" (none without
// an "&"), and a zero byte.
std::string PlainAcknowledgement(std::string_view text);

}  // namespace pelmora
