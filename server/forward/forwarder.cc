// The forwarder: the loop's appends to the outbox, and the thread that empties it into the
// central store.
#include "server/forward/forwarder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "platform/process.h"
#include "platform/text.h"
#include "server/billing/ini_text.h"
#include "server/core/format_text.h"
#include "server/core/utf8.h"
#include "server/forward/store_costs.h"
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
    L"outbox entries %s to %s were lost to a damaged outbox file (filed %s): the server "
    L"resends the day files of %s to %s to the store\r\n";
constexpr wchar_t kLostNoFilesLine[] =
    L"outbox entries %s to %s were lost to a damaged outbox file (filed %s): resend the day "
    L"files of %s to %s with pelmora --resend-from-day-files %s\r\n";
constexpr wchar_t kResentLine[] =
    L"day files of %s to %s resent to the store for outbox entries %s to %s: %s lines, the "
    L"store had %s of them already\r\n";
constexpr wchar_t kResendTroubleLine[] =
    L"day files of %s to %s resent for outbox entries %s to %s: %s\r\n";
constexpr wchar_t kResendListLine[] = L"outbox resend list not written: %s\r\n";
constexpr wchar_t kRefusedRowLine[] = L"outbox entry %s refused by the store (%s): left out\r\n";
constexpr wchar_t kOldStoreLine[] =
    L"the store's tables are of version %s: records are forwarded without their cost until the "
    L"store's administrator runs store_schema.sql again (then restart the server)\r\n";
constexpr wchar_t kTariffLine[] = L"tariff.ini read for the store's costs: version %s\r\n";
constexpr wchar_t kTariffProblemLine[] = L"tariff.ini line %s left out: %s\r\n";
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

constexpr wchar_t kResendListName[] = L"resend";

// Local dates, as day files are named.
int DayNumber(const platform::CivilTime& c) { return (c.year * 100 + c.month) * 100 + c.day; }

std::string DateText(const platform::CivilTime& day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
  return text;
}

platform::CivilTime DayOf(platform::Seconds t) {
  platform::CivilTime day;
  if (!platform::ToLocalTime(t, &day)) day = {};
  return day;
}

// The day `days` days after `day` (before, when negative).
platform::CivilTime DayAfter(platform::CivilTime day, int days) {
  // Noon: no change of daylight saving moves it to another day.
  day.hour = 12;
  day.minute = day.second = 0;
  day.day += days;
  platform::Seconds t = 0;
  if (!platform::FromLocalTime(day, &t)) return day;
  return DayOf(t);
}

// The day an entry's text says the site filed its record (the date RECEIVED begins with).
bool FiledOn(std::string_view text, platform::CivilTime* day) {
  int year = 0, month = 0, date = 0;
  char end = 0;
  const std::string head(text.substr(0, 11));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2d%c", &year, &month, &date, &end) != 4 || end != ' ' ||
      month < 1 || month > 12 || date < 1 || date > 31) {
    return false;
  }
  *day = {year, month, date, 12, 0, 0};
  return true;
}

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
  away_since_ = store_.clock().Now();
  Log(kStoreAwayLine, {WideFromUtf8(error), Number(outbox_.sent_up_to() + 1)}, false);
}

bool Forwarder::SendOnce() {
  std::string error;
  if (!client_->Connect(&error)) {
    NoteStoreFailed(error);
    return false;
  }
  NoteStoreVersion();
  if (!resends_loaded_) LoadResends();
  const uint64_t from = outbox_.sent_up_to() + 1;
  entries_.clear();
  const OutboxResult read =
      outbox_.ReadFrom(from, options_.batch_entries, options_.batch_bytes, &entries_, &losses_);
  if (!read.ok()) {
    NoteOutboxTrouble(kOutboxReadLine, read.text);
    return false;
  }
  if (entries_.empty() && losses_.empty()) {
    NoteStoreBack(from);
    // The outbox is sent: its own rows are in the store before the day files' of the same days.
    ResendDays();
    return false;
  }
  if (!NoteLosses()) return false;
  MakeRows();
  if (!InsertRows()) return false;
  NoteStoreBack(from);
  uint64_t last = entries_.empty() ? 0 : entries_.back().sequence;
  if (!losses_.empty()) last = std::max(last, losses_.back().last);
  const OutboxResult marked = outbox_.MarkSent(last);
  if (!marked.ok()) {
    // The rows are in the store; they are sent again and left out there as copies.
    NoteOutboxTrouble(kOutboxMarkLine, marked.text);
    return false;
  }
  outbox_trouble_ = false;
  return true;
}

bool Forwarder::NoteLosses() {
  bool added = false;
  for (const OutboxLoss& loss : losses_) {
    // Each loss is told of once, not again with every attempt to send its batch.
    if (loss.last <= told_up_to_) continue;
    // The records were filed after the whole entry before them and before the one after them
    // (or now); a call that began before midnight is in the day before's files.
    const platform::CivilTime today = DayOf(store_.clock().Now());
    platform::CivilTime before = today, after = today;
    const auto next = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const OutboxEntry& e) { return e.sequence > loss.last; });
    if (next != entries_.end()) FiledOn(next->text, &after);
    if (!FiledOn(loss.before, &before)) before = after;
    const Resend resend{loss.first, loss.last, DayAfter(before, -1), after};
    const std::wstring filed = DayNumber(before) == DayNumber(after)
                                   ? L"on " + platform::AnsiToWide(DateText(after))
                                   : L"from " + platform::AnsiToWide(DateText(before)) + L" to " +
                                         platform::AnsiToWide(DateText(after));
    const std::wstring from_day = platform::AnsiToWide(DateText(resend.from));
    const std::wstring to_day = platform::AnsiToWide(DateText(resend.to));
    if (options_.day_files.server_folder.empty()) {
      Log(kLostNoFilesLine,
          {Number(loss.first), Number(loss.last), filed, from_day, to_day, from_day}, false);
    } else {
      Log(kLostEntriesLine, {Number(loss.first), Number(loss.last), filed, from_day, to_day},
          false);
      // Days that overlap or touch those of a resend in the list go with it.
      auto same = std::find_if(resends_.begin(), resends_.end(), [&](const Resend& r) {
        return DayNumber(resend.from) <= DayNumber(DayAfter(r.to, 1)) &&
               DayNumber(r.from) <= DayNumber(DayAfter(resend.to, 1));
      });
      if (same == resends_.end()) {
        resends_.push_back(resend);
      } else {
        same->first = std::min(same->first, resend.first);
        same->last = std::max(same->last, resend.last);
        if (DayNumber(resend.from) < DayNumber(same->from)) same->from = resend.from;
        if (DayNumber(resend.to) > DayNumber(same->to)) same->to = resend.to;
      }
      added = true;
    }
    told_up_to_ = loss.last;
  }
  return !added || SaveResends();
}

void Forwarder::ResendDays() {
  while (!resends_.empty()) {
    const Resend resend = resends_.front();
    std::ostringstream said;
    DayFileResendCounts counts;
    const bool sent = forward::ResendDays(store_.files(), *client_, options_.site,
                                          options_.day_files, resend.from, resend.to,
                                          store_.clock().Now(), true, said, &counts, &Rater());
    if (!sent) {
      // Tried again once the store is back and the outbox sent.
      client_->Disconnect();
      NoteStoreFailed(counts.store_error);
      return;
    }
    const std::wstring from_day = platform::AnsiToWide(DateText(resend.from));
    const std::wstring to_day = platform::AnsiToWide(DateText(resend.to));
    std::istringstream lines(said.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("pelmora: ")) line.erase(0, 9);
      Log(kResendTroubleLine,
          {from_day, to_day, Number(resend.first), Number(resend.last), platform::AnsiToWide(line)},
          false);
    }
    Log(kResentLine,
        {from_day, to_day, Number(resend.first), Number(resend.last), Number(counts.lines),
         Number(counts.lines - counts.inserted)},
        false);
    resends_.erase(resends_.begin());
    if (!SaveResends()) return;
  }
}

// The list file: a line per resend, "FIRST LAST YYYY-MM-DD YYYY-MM-DD", then CR LF.
void Forwarder::LoadResends() {
  resends_loaded_ = true;
  std::string bytes;
  const std::wstring& root = store_.exe_folder();
  const std::wstring path =
      platform::JoinPath(platform::JoinPath(root, L"outbox"), kResendListName);
  if (!store_.files().ReadWholeFile(path, root, &bytes).ok()) return;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long first = 0, last = 0;
    Resend resend;
    if (std::sscanf(line.c_str(), "%llu %llu %4d-%2d-%2d %4d-%2d-%2d", &first, &last,
                    &resend.from.year, &resend.from.month, &resend.from.day, &resend.to.year,
                    &resend.to.month, &resend.to.day) == 8) {
      resend.first = first;
      resend.last = last;
      resends_.push_back(resend);
      told_up_to_ = std::max(told_up_to_, resend.last);
    }
  }
}

bool Forwarder::SaveResends() {
  const std::wstring& root = store_.exe_folder();
  const std::wstring path =
      platform::JoinPath(platform::JoinPath(root, L"outbox"), kResendListName);
  platform::FileResult result;
  if (resends_.empty()) {
    result = store_.files().Remove(path, root);
    if (result.status == platform::FileStatus::kNotFound) result = {};
  } else {
    std::string text;
    for (const Resend& r : resends_) {
      text += std::to_string(r.first) + " " + std::to_string(r.last) + " " + DateText(r.from) +
              " " + DateText(r.to) + "\r\n";
    }
    result = platform::ReplaceFile(store_.files(), path, text, root);
  }
  if (result.ok()) return true;
  NoteOutboxTrouble(kResendListLine, result.text);
  return false;
}

void Forwarder::MakeRows() {
  rows_.resize(entries_.size());
  row_sequences_.clear();
  size_t used = 0;
  std::string error;
  if (entries_.empty()) {
    rows_.clear();
    return;
  }
  // Each entry is told of once, not again with every attempt to send its batch.
  const bool tell = entries_.back().sequence > told_rows_up_to_;
  const billing::CallRater& rater = Rater();
  for (const OutboxEntry& entry : entries_) {
    if (MakeRow(entry, options_.site, &rows_[used], &error)) {
      AddCost(rater, &rows_[used]);
      row_sequences_.push_back(entry.sequence);
      ++used;
    } else if (tell && entry.sequence > told_rows_up_to_) {
      Log(kBadEntryLine, {Number(entry.sequence), platform::AnsiToWide(error)}, false);
    }
  }
  rows_.resize(used);
  told_rows_up_to_ = std::max(told_rows_up_to_, entries_.back().sequence);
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

const billing::CallRater& Forwarder::Rater() {
  bool read = false;
  if (rater_ == nullptr) {
    rater_ = std::make_unique<billing::CallRater>(store_.files(), store_.exe_folder(),
                                                  store_.settings().AreaCode);
    read = true;
  } else {
    read = rater_->Refresh();
  }
  if (read) {
    const billing::Tariff& tariff = rater_->tariff();
    Log(kTariffLine, {platform::AnsiToWide(tariff.version())}, false);
    for (const billing::TariffProblem& problem : tariff.problems()) {
      Log(kTariffProblemLine, {Number(problem.line), WideFromUtf8(problem.reason)}, false);
    }
  }
  return *rater_;
}

void Forwarder::NoteStoreVersion() {
  const int version = client_->schema_version();
  if (version >= kCostsSchemaVersion || told_old_store_) return;
  told_old_store_ = true;
  Log(kOldStoreLine, {Number(static_cast<uint64_t>(version))}, false);
}

void Forwarder::NoteStoreBack(uint64_t from) {
  if (!store_away_) return;
  store_away_ = false;
  away_since_ = 0;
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
