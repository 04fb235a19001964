// Searching a day's calls for the operator's page: the comma-separated day files of every
// device (or of one), by number. Only a validated date and the name of a device folder
// that exists ever become part of a path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/monitor/counters.h"
#include "server/storage/record_store.h"

namespace pelmora {

struct CallsQuery {
  int year = 0, month = 0, day = 0;
  std::string number;  // digits and "*#+" only; empty: every call
  std::string device;  // a device folder's name as asked; empty: every device
  size_t page = 1;
};

// The most calls on one page.
inline constexpr size_t kCallsPerPage = 500;

// Reads the query's values (each may be missing: `date` then is today's, from `now`). False
// with the reason in `*error` for a value outside its form (an empty or impossible date too).
bool ParseCallsQuery(const std::string* date, const std::string* number, const std::string* device,
                     const std::string* page, platform::Seconds now, CallsQuery* query,
                     std::string* error);

// The calls of the query's day that match it, as JSON: {"date", "page", "per_page", "total",
// "calls": [...]}. `encrypted` chooses the records tree as the filer does.
std::string SearchCalls(RecordStore& store, bool encrypted, const CallsQuery& query);

}  // namespace pelmora
