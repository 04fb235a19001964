// pelmora --resend-from-day-files: the records of the day files from a given day to today
// sent to the central store, for the records the outbox could not take. The store keeps one
// row per key, so what it has already stays as it is.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/billing/call_rater.h"
#include "server/forward/store_client.h"

namespace pelmora::forward {

// The exit statuses of the command.
inline constexpr int kResendDone = 0;
inline constexpr int kResendFailed = 1;   // the store failed, or a file or line was unreadable
inline constexpr int kResendNoStore = 2;  // Pelmora.ini names no usable store

struct ResendRequest {
  std::wstring folder;  // the server's folder: Pelmora.ini, rec
  int year = 0, month = 0, day = 0;
};

// A client for a STORE connection string (MakePostgresClient; a fake in tests).
using StoreClientMaker = std::function<std::unique_ptr<StoreClient>(const std::string&)>;

// Reads Pelmora.ini of the folder (STORE=, SITE=, PATH=), then the old/ and new/ fixed-column
// day files of every device folder of the records trees (rec beside it and the PATH folder;
// the err branch is left out) from the request's day to today, and inserts their rows in
// batches. Says on `out` where it sends and what it sent, on `err` what went wrong; returns
// the exit status.
// The records trees whose day files are resent: rec in the server's folder, and the tree of
// PATH= when it is another.
struct DayFileTrees {
  std::wstring server_folder;
  std::wstring cdr_path;  // PATH= as the server took it; empty: none
};

struct DayFileResendCounts {
  size_t lines = 0;     // lines sent
  size_t inserted = 0;  // of which the store had no row yet
  size_t days = 0;      // days and devices that had lines
  size_t devices = 0;
  std::string store_error;  // why the store stopped taking rows
  bool failed = false;      // a file, line or row was left out (said on `err`)
};

// The routine of the command, for the server too: sends the rows of the old/ and new/ day files
// of every device folder of `trees` (the err branch left out) of the days `first` to `last`
// (local dates; the time of day is not used) to `client`, which is connected, as `site`
// (UTF-8), in batches. With `whole_lines_only` a file's last line that has no line end yet
// (the filer is writing it) is left for later. What it leaves out it says on `err`. False
// when the store stopped taking rows (`counts->store_error` says why); what it took stays one
// row per key when the same days are sent again. With a `rater`, each row carries its cost
// (store_costs.h) as the outbox's rows do.
bool ResendDays(platform::FileSystem& files, StoreClient& client, const std::string& site,
                const DayFileTrees& trees, const platform::CivilTime& first,
                const platform::CivilTime& last, platform::Seconds now, bool whole_lines_only,
                std::ostream& err, DayFileResendCounts* counts,
                const billing::CallRater* rater = nullptr);

int ResendFromDayFiles(const ResendRequest& request, platform::FileSystem& files,
                       const platform::Clock& clock, const StoreClientMaker& make_client,
                       std::ostream& out, std::ostream& err);

}  // namespace pelmora::forward
