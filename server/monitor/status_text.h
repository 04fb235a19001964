// The counters as the operator reads them: JSON for the page, the Prometheus text format,
// the status file that the launcher reads, and the totals line of the event log.
#pragma once

#include <string>
#include <string_view>

#include "server/monitor/counters.h"

namespace pelmora {

// What the counters do not hold.
struct StatusContext {
  Channel channel = Channel::kPlain;
  platform::Seconds now = 0;
  // The page's address when the endpoint is on ("http://127.0.0.1:8180/"), else empty.
  std::string page_url;
};

std::string StatusJson(const CounterSnapshot& counters, const StatusContext& context);
std::string MetricsText(const CounterSnapshot& counters, const StatusContext& context);
// key=value lines with CR LF: date, records, last, and http when the endpoint is on.
std::string StatusFileText(const CounterSnapshot& counters, const StatusContext& context);
// One line of the event log with the day's totals.
std::string TotalsLine(const CounterSnapshot& counters);

// `text` as a JSON string with its quotes; `text` is UTF-8, and a byte that does not
// begin or continue a valid sequence becomes U+FFFD.
void AppendJsonString(std::string* json, std::string_view text);
// GBK text (as the files hold it) in UTF-8.
std::string GbkToUtf8(std::string_view gbk);

// The name of a call type as the page and the metrics use it ("local", ...; "" for none).
std::string_view CallTypeName(CallType type);

}  // namespace pelmora
