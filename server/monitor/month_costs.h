// The page's costs: this month's calls so far rated by the tariff (by department, by call
// type, the extensions that cost most), and the cost of one call that the operator asks
// about. The month is read from the comma-separated day files of every device (one line per
// call), the same files the page's call search reads; this reader is kept to this file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "server/billing/call_rater.h"
#include "server/storage/record_store.h"

namespace pelmora {

// The extensions the page lists, the most expensive first.
inline constexpr size_t kTopExtensions = 10;

// The month of `now` from its first day to today, as JSON:
//   {"month": "YYYY-MM", "through": "YYYY-MM-DD", "tariff_version": "...",
//    "calls": N, "charged_calls": N, "unrated_calls": N, "copies_left_out": N,
//    "total_fen": N, "total": "12.30",
//    "by_department": [{"department", "calls", "fen", "cost"}...],   the dearest first
//    "by_call_type": [{"call_type", "word", "calls", "fen", "cost"}...],
//    "top_extensions": [{"extension", "department", "calls", "fen", "cost"}...],
//    "tariff_problems": [{"line", "reason"}...], "department_problems": [...]}
// `calls` counts every call; "unrated_calls" the charged ones that no rule rates (they cost
// nothing here). A line found twice in a day file counts once ("copies_left_out").
// `encrypted` chooses the records tree as the filer does.
std::string MonthCostsJson(RecordStore& store, bool encrypted, platform::Seconds now);

// MonthCostsJson, computed again only when the last one is older than kFreshFor seconds or of
// another month: the day files are read at most once a minute, however often the page asks.
class MonthCostsCache {
 public:
  static constexpr platform::Seconds kFreshFor = 60;
  std::string Get(RecordStore& store, bool encrypted, platform::Seconds now);

 private:
  std::mutex mutex_;
  std::string json_;               // guarded by mutex_
  platform::Seconds made_at_ = 0;  // guarded by mutex_
  int month_ = 0;                  // guarded by mutex_; year * 100 + month
};

// The operator's question: a number (digits only, 1 to 32 of them) and a length in seconds
// (digits, at most 9).
struct RateQuery {
  std::string number;
  int64_t seconds = 0;
};
// False, with the reason in `*error`, for a missing value or one outside its form.
bool ParseRateQuery(const std::string* number, const std::string* seconds, RateQuery* query,
                    std::string* error);

// A call to the query's number made now, of its length, as an outgoing call (TYPE OU): its
// call type, the rule and band that apply and its cost, as JSON:
//   {"number", "seconds", "call_type", "word", "rule", "band", "charged", "free", "rated",
//    "units", "fen", "cost", "tariff_version",
//    "charges": {"first_seconds", "first_fen", "unit_seconds", "unit_fen", "connect_fen"}}
// ("charges" is null without a rule: the rule's own charges, not a band's).
std::string RateJson(const billing::CallRater& rater, const RateQuery& query,
                     platform::Seconds now);

}  // namespace pelmora
