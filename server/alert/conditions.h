// What raises an alert: conditions over readings of the server's state, evaluated every few
// seconds. Each condition gives one change when it starts and one when it clears, nothing
// while it lasts. Pure logic: the readings and the time come from the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace pelmora::alert {

enum class Condition : uint8_t {
  kGatewaySilent,  // a gateway sent no record for longer than the set time
  kMissingIds,     // a gateway's IDs show gaps
  kAcksWithheld,   // records could not be written, their acknowledgements were withheld
  kDiskLow,        // free space of the records' disk below the set share
  kStoreAway,      // the central store not reached for longer than the set time
  kOutboxFilling,  // the outbox above the set share of its limit
  kUncleanEnd,     // the server started after an end without its stop line (a notice)
};
// The condition's name in messages and on the page: "gateway_silent", "missing_ids", ...
std::string_view ConditionName(Condition condition);

// The limits; 0 (false) switches a condition off.
struct Thresholds {
  int silent_minutes = 60;
  // Only gateways that sent a record within this many days are watched for silence: a
  // retired gateway stops being reported once it has been gone that long.
  int silent_days = 7;
  // New missing IDs of one gateway that raise the alert.
  uint64_t missing_ids = 1;
  // Withheld acknowledgements within one evaluation that raise the alert.
  uint64_t acks_withheld = 1;
  int disk_free_percent = 10;
  int store_minutes = 15;
  int outbox_percent = 80;
  bool unclean_end = true;
  // When more gateway conditions than this start or clear in one evaluation, they go out
  // as one summary instead of a message each.
  size_t summary_above = 5;
};

struct GatewayReading {
  std::string device;               // as the records tree names it: 02-00-00-01-02-03
  platform::Seconds last_seen = 0;  // 0: no record in the counted day
  uint64_t missing = 0;             // the IDs missing in the counted day
};

// The server's state at one moment.
struct Readings {
  platform::Seconds now = 0;
  // The start of the counted day: the counters begin again from zero when it changes.
  platform::Seconds day_start = 0;
  std::vector<GatewayReading> gateways;
  uint64_t acks_sent = 0, acks_withheld = 0;  // in the counted day
  std::optional<double> disk_free_percent;    // none: not known
  platform::Seconds store_away_since = 0;     // 0: reached, or no store
  std::optional<double> outbox_percent;       // none: no outbox
};

enum class Edge : uint8_t { kRaised, kCleared, kNotice };
std::string_view EdgeName(Edge edge);  // "raised", "cleared", "notice"

struct Change {
  Condition condition = Condition::kGatewaySilent;
  Edge edge = Edge::kRaised;
  std::string device;  // empty: the condition is the server's own
  platform::Seconds at = 0;
  // What the condition measured: minutes silent or away, IDs missing, acknowledgements
  // withheld, percent free or used; for a cleared silence the minutes it lasted.
  int64_t value = 0;
  platform::Seconds since = 0;  // silence: the last record before it
};

// A condition that holds now.
struct Active {
  Condition condition = Condition::kGatewaySilent;
  std::string device;
  platform::Seconds since = 0;           // when the alert was raised
  int64_t value = 0;                     // as measured when it was raised
  platform::Seconds measured_since = 0;  // the raising change's since (silence: last record)
};

class Conditions {
 public:
  explicit Conditions(Thresholds thresholds) : thresholds_(thresholds) {}

  // The previous run ended without its stop line: a notice at the next evaluation.
  void NoteUncleanEnd() { unclean_end_ = thresholds_.unclean_end; }
  // A gateway's last record known from before the counted day (the records tree at start),
  // so that it is watched for silence.
  void NoteSeen(const std::string& device, platform::Seconds last_seen);

  // The changes since the last evaluation, gateway conditions first in device order.
  std::vector<Change> Evaluate(const Readings& readings);
  // The conditions that hold, in the order of Evaluate.
  std::vector<Active> active() const;
  const Thresholds& thresholds() const { return thresholds_; }

 private:
  using Key = std::pair<Condition, std::string>;
  void Raise(Condition condition, const std::string& device, const Readings& r, int64_t value,
             platform::Seconds since, std::vector<Change>* changes);
  void Clear(Condition condition, const std::string& device, const Readings& r, int64_t value,
             std::vector<Change>* changes);
  bool Holds(Condition condition, const std::string& device) const;
  void Gateways(const Readings& r, std::vector<Change>* changes);
  void ServerWide(const Readings& r, std::vector<Change>* changes);

  const Thresholds thresholds_;
  std::map<Key, Active> active_;
  std::map<std::string, platform::Seconds> last_seen_;
  // The missing IDs of each gateway that are already known (reported or there at start).
  std::map<std::string, uint64_t> missing_known_;
  platform::Seconds day_start_ = 0;
  uint64_t acks_sent_ = 0, acks_withheld_ = 0;
  bool first_ = true;
  bool unclean_end_ = false;
};

}  // namespace pelmora::alert
