// The forwarder: the loop's appends to the outbox, and the thread that empties it into the
// central store.
#include "server/forward/forwarder.h"

#include <algorithm>
#include <chrono>

#include "platform/process.h"
#include "platform/text.h"
#include "server/core/format_text.h"
#include "server/monitor/counters.h"

namespace pelmora::forward {
namespace {

constexpr wchar_t kStoreAwayLine[] =
    L"store not reached: %s; the records wait in the outbox from sequence %s\r\n";
constexpr wchar_t kStoreBackLine[] = L"store reached: forwarding from outbox sequence %s\r\n";
// The day files are named by the call's start: the resend begins a day earlier, for the
// calls that began before midnight.
constexpr wchar_t kOutboxFullLine[] =
    L"outbox full (%s MB): forwarding stopped at outbox sequence %s; the records filed from "
    L"%s on are in the day files only: once the store has caught up, resend them with "
    L"pelmora --resend-from-day-files %s\r\n";
constexpr wchar_t kOutboxFailedLine[] =
    L"outbox not written (%s): forwarding stopped at outbox sequence %s; the records filed "
    L"from %s on are in the day files only: resend them with pelmora --resend-from-day-files "
    L"%s\r\n";
constexpr wchar_t kOutboxResumedLine[] =
    L"outbox takes records again: forwarding resumed at "
    L"outbox sequence %s\r\n";
constexpr wchar_t kOutboxReadLine[] = L"outbox not read: %s\r\n";
constexpr wchar_t kOutboxMarkLine[] = L"outbox mark not written: %s\r\n";
constexpr wchar_t kLostEntriesLine[] =
    L"outbox entries %s to %s were lost to a damaged outbox file (they were filed before %s): "
    L"resend their days with pelmora --resend-from-day-files\r\n";
constexpr wchar_t kRefusedRowLine[] = L"outbox entry %s refused by the store (%s): left out\r\n";
constexpr wchar_t kBadEntryLine[] = L"outbox entry %s cannot be forwarded (%s): left out\r\n";
// libpq's reason may quote a piece of the line, the password's among them: not shown.
constexpr wchar_t kBadStoreLine[] =
    L"STORE cannot be read as a libpq connection URI or key=value string: forwarding is "
    L"off\r\n";
constexpr wchar_t kNoTlsLine[] =
    L"STORE asks for TLS (sslmode), which this build of the server has not: reach the store "
    L"over a VPN or an SSH tunnel with sslmode=disable; forwarding is off\r\n";

std::wstring Number(uint64_t value) { return std::to_wstring(value); }

// The local date `days_back` days before now.
std::wstring Day(const platform::Clock& clock, int days_back = 0) {
  const std::string date = LocalDateText(clock.Now() - days_back * 86400);
  return date.empty() ? L"?" : platform::AnsiToWide(date);
}

std::wstring Megabytes(const OutboxOptions& options) { return Number(options.max_bytes >> 20); }

}  // namespace

Forwarder::Forwarder(RecordStore& store, std::mutex& storage_lock, Outbox& outbox,
                     std::unique_ptr<StoreClient> client, ForwardOptions options)
    : store_(store),
      storage_lock_(storage_lock),
      outbox_(outbox),
      client_(std::move(client)),
      options_(std::move(options)) {}

Forwarder::~Forwarder() { Stop(); }

void Forwarder::Log(std::wstring_view format, std::initializer_list<FormatArg> args, bool locked) {
  if (locked) {
    store_.StoreText(format, args);
    return;
  }
  std::lock_guard lock(storage_lock_);
  store_.StoreText(format, args);
}

void Forwarder::Append(std::span<const FiledForOutbox> records) {
  if (records.empty()) return;
  // Once full, the outbox takes records again only when the forwarder has emptied half of
  // it: not a small batch now and then, which would leave many holes instead of one.
  const uint64_t limit = outbox_.options().max_bytes;
  if (appending_stopped_ && limit != 0 && outbox_.size_bytes() > limit / 2) return;
  const std::string received = ReceivedText(store_.clock().Now());
  texts_.resize(records.size());
  outbox_records_.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    MakeEntryText(received, records[i].type, records[i].channel, records[i].record, &texts_[i]);
    outbox_records_[i] = {records[i].kind, texts_[i]};
  }
  const OutboxResult result = outbox_.AppendBatch(outbox_records_);
  if (result.ok()) {
    if (appending_stopped_) {
      appending_stopped_ = false;
      Log(kOutboxResumedLine, {Number(result.sequence)}, true);
    }
    return;
  }
  if (appending_stopped_) return;
  appending_stopped_ = true;
  const std::wstring today = Day(store_.clock());
  const std::wstring resend_from = Day(store_.clock(), 1);
  if (result.status == OutboxResult::Status::kFull) {
    Log(kOutboxFullLine,
        {Megabytes(outbox_.options()), Number(result.sequence), today, resend_from}, true);
  } else {
    Log(kOutboxFailedLine,
        {platform::AnsiToWide(result.text), Number(outbox_.next_sequence()), today, resend_from},
        true);
  }
}

void Forwarder::NoteStoreFailed(const std::string& error) {
  if (store_away_) return;
  store_away_ = true;
  Log(kStoreAwayLine, {WideFromUtf8(error), Number(outbox_.sent_up_to() + 1)}, false);
}

bool Forwarder::SendOnce() {
  std::string error;
  if (!client_->Connect(&error)) {
    NoteStoreFailed(error);
    return false;
  }
  const uint64_t from = outbox_.sent_up_to() + 1;
  entries_.clear();
  const OutboxResult read =
      outbox_.ReadFrom(from, options_.batch_entries, options_.batch_bytes, &entries_);
  if (!read.ok()) {
    NoteOutboxTrouble(kOutboxReadLine, read.text);
    return false;
  }
  if (entries_.empty()) {
    NoteStoreBack(from);
    return false;
  }
  MakeRows(from);
  if (!InsertRows()) return false;
  NoteStoreBack(from);
  const OutboxResult marked = outbox_.MarkSent(entries_.back().sequence);
  if (!marked.ok()) {
    // The rows are in the store; they are sent again and left out there as copies.
    NoteOutboxTrouble(kOutboxMarkLine, marked.text);
    return false;
  }
  outbox_trouble_ = false;
  return true;
}

void Forwarder::MakeRows(uint64_t from) {
  rows_.resize(entries_.size());
  row_sequences_.clear();
  size_t used = 0;
  uint64_t expected = from;
  std::string error;
  // Each entry is told of once, not again with every attempt to send its batch.
  const bool tell = entries_.back().sequence > told_up_to_;
  for (const OutboxEntry& entry : entries_) {
    if (entry.sequence != expected && tell && entry.sequence > told_up_to_) {
      Log(kLostEntriesLine,
          {Number(expected), Number(entry.sequence - 1),
           platform::AnsiToWide(entry.text.substr(0, entry.text.find('\t')))},
          false);
    }
    expected = entry.sequence + 1;
    if (MakeRow(entry, options_.site, &rows_[used], &error)) {
      row_sequences_.push_back(entry.sequence);
      ++used;
    } else if (tell && entry.sequence > told_up_to_) {
      Log(kBadEntryLine, {Number(entry.sequence), platform::AnsiToWide(error)}, false);
    }
  }
  rows_.resize(used);
  told_up_to_ = std::max(told_up_to_, entries_.back().sequence);
}

bool Forwarder::InsertRows() {
  if (rows_.empty()) return true;
  std::string error;
  const InsertResult result = client_->Insert(rows_, &error);
  if (result == InsertResult::kCommitted) return true;
  if (result == InsertResult::kFailed) {
    NoteStoreFailed(error);
    return false;
  }
  // A row the store will not take: each row alone, so that only that one stays out.
  std::vector<StoreRow> one(1);
  for (size_t r = 0; r < rows_.size(); ++r) {
    one[0] = std::move(rows_[r]);
    const InsertResult alone = client_->Insert(one, &error);
    if (alone == InsertResult::kFailed) {
      NoteStoreFailed(error);
      return false;
    }
    if (alone == InsertResult::kRefused) {
      Log(kRefusedRowLine, {Number(row_sequences_[r]), WideFromUtf8(error)}, false);
    }
  }
  return true;
}

void Forwarder::NoteStoreBack(uint64_t from) {
  if (!store_away_) return;
  store_away_ = false;
  Log(kStoreBackLine, {Number(from)}, false);
}

void Forwarder::NoteOutboxTrouble(std::wstring_view format, const std::string& text) {
  if (outbox_trouble_) return;
  outbox_trouble_ = true;
  Log(format, {platform::AnsiToWide(text)}, false);
}

void Forwarder::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] {
    platform::NameThisThread("pelmora-forward");
    Run();
  });
}

void Forwarder::Stop() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Forwarder::Run() {
  int retry_ms = options_.retry_first_ms;
  for (;;) {
    {
      std::lock_guard lock(wake_mutex_);
      if (stop_) return;
    }
    const bool sent = SendOnce();
    // A full batch: the outbox holds more, sent at once.
    if (sent && entries_.size() >= options_.batch_entries) continue;
    std::unique_lock lock(wake_mutex_);
    if (store_away_) {
      wake_.wait_for(lock, std::chrono::milliseconds(retry_ms), [this] { return stop_; });
      retry_ms = std::min(retry_ms * 2, options_.retry_most_ms);
    } else {
      // What arrives meanwhile goes in the next batch: a few transactions a second at low
      // rates instead of one per record, and the receive loop never wakes this thread.
      retry_ms = options_.retry_first_ms;
      wake_.wait_for(lock, std::chrono::milliseconds(options_.linger_ms), [this] { return stop_; });
    }
  }
}

std::wstring CheckStoreSetting(const std::string& connection, std::string* shown) {
  std::string error;
  const std::optional<std::string> text = ShownConnection(connection, &error);
  if (!text) return kBadStoreLine;
  *shown = *text;
  if (AsksForMissingTls(connection)) return kNoTlsLine;
  return std::wstring();
}

}  // namespace pelmora::forward
