// The receive loop of the encrypted channel: each datagram holds all segments of one call,
// one record line per segment. Every line is filed as it came, then a combined record of up
// to five segments, and only then the gateway gets one reply for the highest line ID.
// Datagrams that arrive together are handled as one batch: each file is written once for
// all of them, and then every call that is on disk is answered.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_notify.h"
#include "server/core/duplicate_filter.h"
#include "server/forward/forwarder.h"
#include "server/monitor/counters.h"
#include "server/receive/record_batch.h"
#include "server/receive/udp_endpoint.h"
#include "server/storage/record_store.h"

namespace pelmora {

class EncryptedReceiver : private RecordBatch::ChannelStep {
 public:
  // The most datagrams taken in one batch.
  static constexpr size_t kBatch = 64;

  // `passphrase` is the channel's, or none when Pelmora.ini gives none; Run keys the
  // endpoint with it and then wipes it from memory.
  EncryptedReceiver(RecordStore& store, DuplicateFilter& duplicates,
                    std::optional<std::wstring> passphrase = std::nullopt)
      : store_(store),
        passphrase_(std::move(passphrase)),
        batch_(store, duplicates, Channel::kEncrypted, forward::RecordChannel::kEncrypted) {}

  // Sets up the keyed endpoint on port 1809 and serves datagrams until a stop is requested
  // (platform/stop_request.h), which it looks for between batches: the batch in hand is
  // filed and answered first. Returns then, or when the set-up failed (no passphrase
  // configured, or no socket), after logging why.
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

  // Sends a reply to the datagram's sender; false when it could not be sent.
  using ReplySender = std::function<bool(const std::wstring& reply)>;

  // Handles the deciphered text of one datagram from `address`:`port`. The reply
  // ("RECORD:ID=" and the highest line ID), when one is due, goes out through `send` after
  // every line and the combined record were filed, and only when all of them were kept
  // (Stored); a copy within the duplicate window gets the reply its first datagram got.
  void HandleText(const std::wstring& text, const std::wstring& address, uint16_t port,
                  const ReplySender& send);

  // Handles datagrams received together, in arrival order: every file takes the lines of
  // all of them in one write; then `*replies` gets the replies due, in the same order, each
  // only for a call whose lines and combined record were all kept. A copy of a call of the
  // same batch is answered as that call is.
  void HandleBatch(const std::vector<IncomingText>& batch, std::vector<OutgoingText>* replies);

 private:
  struct Segment {
    std::wstring start, end, duration, trunk;
  };
  static constexpr size_t kSegmentsWritten = 5;
  // A call of the batch being handled: what its records refer to until the batch is
  // written.
  struct Call {
    std::vector<std::wstring> lines;
    std::array<std::wstring, 7> collected;
    std::vector<Segment> segments;
    std::array<Segment, kSegmentsWritten> written;
    std::wstring count;
    std::wstring highest_id;
  };

  // The channel's step of the batch (RecordBatch::ChannelStep): a datagram is a call, its
  // lines each filed and logged, then its combined record; its reply the highest line ID.
  bool Recognise(size_t index) override;
  std::string Key(size_t index) override;
  void File(size_t index, RecordBatch::Filed* filed) override;
  // Files the lines of `call` (from `incoming`; line_map_ holds the first line's fields
  // when one_line_) and then its combined record, each a part of `filed`.
  void FileCall(const IncomingText& incoming, Call* call, RecordBatch::Filed* filed);
  void FileCombinedRecord(Call& call, RecordBatch::Filed* filed);
  // Notes the record that storage handled last for the outbox, when it was filed: a line
  // in the day files or a workbook, or the combined record (`combined`) in the day files.
  void NoteForwarded(const FiledRecord& record, bool combined, std::wstring_view text,
                     RecordBatch::Filed* filed);

  RecordStore& store_;
  std::optional<std::wstring> passphrase_;
  RecordBatch batch_;
  // The batch being handled; its calls (the first `used_`), kept between batches for their
  // buffers; the current datagram's fields as Key decoded them.
  const std::vector<IncomingText>* incoming_ = nullptr;
  std::vector<Call> calls_;
  size_t used_ = 0;
  bool one_line_ = false;
  FieldMap line_map_;
  // Per datagram of the batch: the replies as the batch decided them, and the wide text of
  // each call's own reply.
  std::vector<RecordBatch::Reply> replies_;
  std::vector<std::wstring> wide_replies_;
  std::mutex* storage_lock_ = nullptr;
  platform::ServiceNotifier* service_ = nullptr;
};

// The duplicate key of a datagram on this channel, which carries every segment of a call:
// its RID value in the OEM code page, before the first "-", of its device, the MAC value
// (OEM code page) or `sender` ("ADDRESS:PORT") when it has none. Empty when the RID has no
// "-" or nothing before it.
std::string RecordKey(const std::wstring& rid, const std::wstring& mac, std::string_view sender);
// The part of the key that names the call: the RID value in the OEM code page, before the
// first "-"; empty when there is no "-" or nothing before it.
std::string CallKey(const std::wstring& rid);
// The key of the call `call` (CallKey) of the device with the MAC value `mac`, or of
// `sender` when that is empty.
std::string DeviceCallKey(std::string_view call, const std::wstring& mac, std::string_view sender);

// The reply that acknowledges a datagram whose highest line ID is `highest_id`.
std::wstring ReplyText(const std::wstring& highest_id);

// True when the decimal number in `a` is greater than the one in `b`. Both are read as
// signed decimal integers (leading blanks and a sign allowed, reading stops at the first
// character that is not a digit, no digits reads as 0), compared exactly at any length.
bool IsGreaterId(std::wstring_view a, std::wstring_view b);

}  // namespace pelmora
