// Forwarding to the central store: the receive loop appends every filed record to the
// outbox before it acknowledges the record (a file write, never the network); a thread of
// its own sends the outbox in order, a batch per transaction, and marks what the store
// committed. The day files stay the record of truth: when the outbox is full or cannot be
// written, records are filed and acknowledged all the same and the event log says from
// where the store misses them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "server/billing/call_rater.h"
#include "server/core/format_text.h"
#include "server/forward/day_file_resend.h"
#include "server/forward/outbox.h"
#include "server/forward/store_client.h"
#include "server/storage/record_store.h"

namespace pelmora::forward {

// The outbox's limit without an OUTBOXMAX line, in megabytes.
inline constexpr uint64_t kDefaultOutboxMegabytes = 1024;

struct ForwardOptions {
  std::string site;  // UTF-8, the office's name in every row
  size_t batch_entries = 1000;
  size_t batch_bytes = 4u << 20;
  // Waits after a failed attempt: the first, doubled after each further one up to the most.
  int retry_first_ms = 1000;
  int retry_most_ms = 30000;
  // The wait after a batch that was not full, before the outbox is read again.
  int linger_ms = 200;
  // Where the day files lie, for the records of entries that damage took from the outbox;
  // with no server folder they are not resent (the event log says so).
  DayFileTrees day_files;
};

// A filed record on its way to the outbox (the loop's batch keeps its text alive).
struct FiledForOutbox {
  RecordKind kind = RecordKind::kSegmentLine;
  CallType type = CallType::kNone;
  RecordChannel channel = RecordChannel::kPlain;
  std::string_view record;  // GBK
};

class Forwarder {
 public:
  // `store` (for the event log) and `storage_lock` (held by the receive loop per batch)
  // must outlive the forwarder, as must `outbox`, which must be open.
  Forwarder(RecordStore& store, std::mutex& storage_lock, Outbox& outbox,
            std::unique_ptr<StoreClient> client, ForwardOptions options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // From the receive loop, with the storage lock held: the batch's filed records, in the
  // order they were filed. Says in the event log (once) when the outbox stops taking them
  // and when it takes them again; a full outbox takes them again once it is half empty.
  void Append(std::span<const FiledForOutbox> records);

  void Start();
  // Ends the thread after the batch it is sending.
  void Stop();

  // Since when the store has not been reached (0: it has been, or nothing was tried yet).
  platform::Seconds store_away_since() const { return away_since_.load(); }

  // One round of the thread: connects if need be, sends one batch and marks it. True when
  // it sent something; false when there was nothing to send or the store failed.
  bool SendOnce();

 private:
  void Run();
  void Log(std::wstring_view format, std::initializer_list<FormatArg> args, bool locked);
  void NoteStoreFailed(const std::string& error);
  void NoteStoreBack(uint64_t from);
  // Says once (until a batch goes through) that the outbox could not be read or marked.
  void NoteOutboxTrouble(std::wstring_view format, const std::string& text);
  // Days of the day files to send again for entries that damage took from the outbox.
  struct Resend {
    uint64_t first = 0, last = 0;  // the entries
    platform::CivilTime from, to;  // the days (local dates)
  };
  // Tells of the losses read that the event log has not seen, and keeps their days to resend
  // in the list file. False when the list cannot be written: nothing is marked then.
  bool NoteLosses();
  // Once the outbox is sent: the day files of the days kept, one after another, until the
  // store fails.
  void ResendDays();
  void LoadResends();
  bool SaveResends();
  // The rows of the entries read, telling of entries that cannot be rows.
  void MakeRows();
  // Sends the rows: true once the store has them (or refused some of them, which are left
  // out and told of).
  bool InsertRows();
  // The rater of the rows' costs, made on first use and its files read again for each batch;
  // says in the event log when the tariff is (re)read.
  const billing::CallRater& Rater();
  // Says once that the store's tables are too old to take the costs.
  void NoteStoreVersion();

  RecordStore& store_;
  std::mutex& storage_lock_;
  Outbox& outbox_;
  std::unique_ptr<StoreClient> client_;
  const ForwardOptions options_;

  // The loop's side: whether the outbox stopped taking records, and scratch space.
  bool appending_stopped_ = false;
  std::vector<std::string> texts_;
  std::vector<OutboxRecord> outbox_records_;

  // The thread's side.
  bool store_away_ = false;
  std::atomic<platform::Seconds> away_since_{0};
  bool outbox_trouble_ = false;
  // The last entry whose loss, and the last whose trouble as a row, the event log was told of.
  uint64_t told_up_to_ = 0;
  uint64_t told_rows_up_to_ = 0;
  std::vector<OutboxEntry> entries_;
  std::vector<OutboxLoss> losses_;
  bool resends_loaded_ = false;
  std::vector<Resend> resends_;
  std::vector<StoreRow> rows_;
  std::vector<uint64_t> row_sequences_;  // the entry of each row
  std::unique_ptr<billing::CallRater> rater_;
  bool told_old_store_ = false;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// What a STORE line asks for, checked before the server forwards anything: the line holds
// nothing the event log may not show but the password. Gives the text to log when
// forwarding cannot start (the connection string cannot be read, or it insists on TLS that
// this build lacks), empty text when it can; `*shown` is the connection without password.
std::wstring CheckStoreSetting(const std::string& connection, std::string* shown);

}  // namespace pelmora::forward
