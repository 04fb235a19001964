// A batch of datagrams received together, handled alike on both channels: unknown
// datagrams, the duplicate check, copies within the batch, the outbox, the files written
// once, and then an acknowledgement for every record that is on disk, and the counting.
// What differs between the channels (decoding, what is filed, the reply's text) is their
// ChannelStep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/core/duplicate_filter.h"
#include "server/forward/forwarder.h"
#include "server/monitor/counters.h"
#include "server/storage/record_store.h"

namespace pelmora {

class RecordBatch {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // What goes back for one datagram.
  struct Reply {
    bool send = false;
    // The reply's bytes as the duplicate filter keeps them (on the encrypted channel: GBK,
    // before framing).
    std::string text;
    // A copy answered again from the duplicate filter or as a record of the same batch: it
    // leaves no trace in the event log, not even when its reply cannot be sent.
    bool copy = false;
    // The datagram whose record this reply acknowledges (itself, or for a copy within the
    // batch the record it copies); kNone for one answered from the duplicate filter.
    size_t answers = kNone;
  };

  // A record that the channel filed: what the batch needs of it once the files are written.
  struct Filed {
    // Opens a part (RecordStore::BeginPart) for the next record of this datagram: the
    // datagram is kept only when all of its parts are.
    void BeginPart(RecordStore& store) {
      const size_t part = store.BeginPart(parts > 0);
      if (parts++ == 0) first_part = part;
    }
    // Notes a record for the outbox: `text` must live until the batch ends, unless `own`
    // (the text is then kept here).
    void Forward(forward::RecordKind kind, CallType type, std::string_view text);
    void Forward(forward::RecordKind kind, CallType type, std::string&& own);

    size_t index = 0;
    std::string key;
    size_t first_part = 0;
    size_t parts = 0;
    // The acknowledgement due once the datagram is kept (none: `answered` is false).
    bool answered = false;
    std::string reply;
    // Its records as filed, for the counters (only while counting).
    std::vector<CounterBatch::Record> counted;

   private:
    friend class RecordBatch;
    struct Forwarded {
      forward::RecordKind kind;
      CallType type;
      std::string_view text;
      std::string own;
      bool owned;
    };
    std::vector<Forwarded> forwarded_;
    void Clear();
  };

  // What a channel knows of its datagrams; the batch calls it for each datagram in arrival
  // order, Recognise first, then Key, then File, each for the datagram before the next.
  class ChannelStep {
   public:
    virtual ~ChannelStep() = default;
    // False when datagram `index` is no record; the channel has then logged it as an
    // unknown message.
    virtual bool Recognise(size_t index) = 0;
    // The duplicate key of record `index`; empty when it has none.
    virtual std::string Key(size_t index) = 0;
    // Files record `index` (it is no copy): each of its records in a part of its own
    // (Filed::BeginPart), its counted and forwarded records (when counting() and
    // forwarding()) and its acknowledgement into `*filed`.
    virtual void File(size_t index, Filed* filed) = 0;
  };

  RecordBatch(RecordStore& store, DuplicateFilter& duplicates, Channel counted,
              forward::RecordChannel forwarded)
      : store_(store), duplicates_(duplicates), channel_(counted), forwarded_channel_(forwarded) {}

  void set_counters(Counters* counters) { counters_ = counters; }
  void set_forwarder(forward::Forwarder* forwarder) { forwarder_ = forwarder; }
  bool counting() const { return counters_ != nullptr; }
  bool forwarding() const { return forwarder_ != nullptr; }

  // Handles `count` datagrams through `step`: every file takes the lines of all of them
  // in one write, and only then is each record's reply decided (a record whose datagram is
  // not whole on disk, in its files or in the event log, gets none, and its key is
  // forgotten, so that its copy is handled anew). The records go to the outbox before the
  // files are written. `*replies` gets one per datagram; a copy of a record of the same
  // batch is answered as that record is.
  void Handle(size_t count, ChannelStep& step, std::vector<Reply>* replies);

 private:
  // The batch's records into the outbox, before the files are written: whenever the process
  // ends, a record that the day files have is in the outbox too. A record that the files
  // then fail to take is not acknowledged, and its copy, filed again, is left out by the
  // store as one it has.
  void ForwardBatch();

  RecordStore& store_;
  DuplicateFilter& duplicates_;
  const Channel channel_;
  const forward::RecordChannel forwarded_channel_;
  Counters* counters_ = nullptr;
  forward::Forwarder* forwarder_ = nullptr;
  // The records of the batch being handled (the first `used_`); kept for their buffers.
  std::vector<Filed> filed_;
  size_t used_ = 0;
  // Copies of a record of the same batch: (the copy's index, the record's index).
  std::vector<std::pair<size_t, size_t>> copies_;
  std::vector<forward::FiledForOutbox> outbox_;
  CounterBatch counted_;
};

}  // namespace pelmora
