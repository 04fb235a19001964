// pelmora --resend-from-day-files: the records of the day files from a given day to today
// sent to the central store, for the records the outbox could not take. The store keeps one
// row per key, so what it has already stays as it is.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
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
int ResendFromDayFiles(const ResendRequest& request, platform::FileSystem& files,
                       const platform::Clock& clock, const StoreClientMaker& make_client,
                       std::ostream& out, std::ostream& err);

}  // namespace pelmora::forward
