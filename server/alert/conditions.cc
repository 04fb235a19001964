// The conditions' start and clear edges.
#include "server/alert/conditions.h"

#include <algorithm>
#include <cmath>

namespace pelmora::alert {
namespace {

constexpr platform::Seconds kMinute = 60;
constexpr platform::Seconds kDay = 86400;
// Shares clear only some way back from their limit, so that a value that hovers at the
// limit does not send a message every few seconds: a point for the disk, whose free space
// moves slowly, five for the outbox, which a burst of records fills and the store empties.
constexpr double kDiskClearMargin = 1;
constexpr double kOutboxClearMargin = 5;

}  // namespace

std::string_view ConditionName(Condition condition) {
  switch (condition) {
    case Condition::kGatewaySilent:
      return "gateway_silent";
    case Condition::kMissingIds:
      return "missing_ids";
    case Condition::kAcksWithheld:
      return "acks_withheld";
    case Condition::kDiskLow:
      return "disk_low";
    case Condition::kStoreAway:
      return "store_unreachable";
    case Condition::kOutboxFilling:
      return "outbox_filling";
    case Condition::kUncleanEnd:
      return "unclean_end";
  }
  return "";
}

std::string_view EdgeName(Edge edge) {
  switch (edge) {
    case Edge::kRaised:
      return "raised";
    case Edge::kCleared:
      return "cleared";
    case Edge::kNotice:
      return "notice";
  }
  return "";
}

void Conditions::NoteSeen(const std::string& device, platform::Seconds last_seen) {
  platform::Seconds& known = last_seen_[device];
  known = std::max(known, last_seen);
}

bool Conditions::Holds(Condition condition, const std::string& device) const {
  return active_.count({condition, device}) != 0;
}

void Conditions::Raise(Condition condition, const std::string& device, const Readings& r,
                       int64_t value, platform::Seconds since, std::vector<Change>* changes) {
  if (Holds(condition, device)) return;
  active_[{condition, device}] = {condition, device, r.now, value, since};
  changes->push_back({condition, Edge::kRaised, device, r.now, value, since});
}

void Conditions::Clear(Condition condition, const std::string& device, const Readings& r,
                       int64_t value, std::vector<Change>* changes) {
  const auto it = active_.find({condition, device});
  if (it == active_.end()) return;
  changes->push_back({condition, Edge::kCleared, device, r.now, value, it->second.since});
  active_.erase(it);
}

void Conditions::Gateways(const Readings& r, std::vector<Change>* changes) {
  const bool new_day = r.day_start != day_start_;
  if (new_day && !first_) {
    // The missing IDs are counted per day: with the new day they begin again, and what was
    // missing yesterday is neither cleared nor reported again.
    missing_known_.clear();
    for (auto it = active_.begin(); it != active_.end();) {
      it = it->first.first == Condition::kMissingIds ? active_.erase(it) : std::next(it);
    }
  }
  std::map<std::string, uint64_t> missing;
  for (const GatewayReading& g : r.gateways) {
    if (g.last_seen != 0) NoteSeen(g.device, g.last_seen);
    missing[g.device] = g.missing;
  }
  // Missing IDs: those there at start (or at the first sight of the gateway) are known;
  // new ones raise the alert, which clears when late records fill the gaps again.
  if (thresholds_.missing_ids > 0) {
    for (const auto& [device, count] : missing) {
      const auto known = missing_known_.try_emplace(device, first_ ? count : 0).first;
      if (count >= known->second + thresholds_.missing_ids) {
        Raise(Condition::kMissingIds, device, r, static_cast<int64_t>(count - known->second), 0,
              changes);
      } else if (count <= known->second) {
        Clear(Condition::kMissingIds, device, r, static_cast<int64_t>(count), changes);
      }
    }
  }
  if (thresholds_.silent_minutes <= 0) return;
  const platform::Seconds silent_after = thresholds_.silent_minutes * kMinute;
  const platform::Seconds watched_for = std::max(thresholds_.silent_days, 1) * kDay;
  for (auto it = last_seen_.begin(); it != last_seen_.end();) {
    const std::string& device = it->first;
    const platform::Seconds silent_for = r.now - it->second;
    if (silent_for > watched_for) {
      // Retired, or gone for so long that somebody knows: no longer watched, no message.
      active_.erase({Condition::kGatewaySilent, device});
      it = last_seen_.erase(it);
      continue;
    }
    if (silent_for > silent_after) {
      Raise(Condition::kGatewaySilent, device, r, silent_for / kMinute, it->second, changes);
    } else {
      const auto held = active_.find({Condition::kGatewaySilent, device});
      if (held != active_.end()) {
        Clear(Condition::kGatewaySilent, device, r,
              (it->second - held->second.since) / kMinute + held->second.value, changes);
      }
    }
    ++it;
  }
}

void Conditions::ServerWide(const Readings& r, std::vector<Change>* changes) {
  const std::string none;
  if (unclean_end_) {
    changes->push_back({Condition::kUncleanEnd, Edge::kNotice, none, r.now, 0, 0});
    unclean_end_ = false;
  }
  // Acknowledgements withheld: raised by new ones, cleared when records are acknowledged
  // again and none was withheld since the last evaluation.
  if (r.day_start != day_start_ || first_) acks_sent_ = acks_withheld_ = 0;
  if (thresholds_.acks_withheld > 0) {
    const uint64_t withheld = r.acks_withheld - std::min(r.acks_withheld, acks_withheld_);
    const uint64_t sent = r.acks_sent - std::min(r.acks_sent, acks_sent_);
    if (withheld >= thresholds_.acks_withheld) {
      Raise(Condition::kAcksWithheld, none, r, static_cast<int64_t>(withheld), 0, changes);
    } else if (withheld == 0 && sent > 0) {
      Clear(Condition::kAcksWithheld, none, r, static_cast<int64_t>(sent), changes);
    }
  }
  acks_sent_ = r.acks_sent;
  acks_withheld_ = r.acks_withheld;

  if (thresholds_.disk_free_percent > 0 && r.disk_free_percent.has_value()) {
    const double free = *r.disk_free_percent;
    const auto shown = static_cast<int64_t>(std::floor(free));
    if (free < thresholds_.disk_free_percent) {
      Raise(Condition::kDiskLow, none, r, shown, 0, changes);
    } else if (free >= thresholds_.disk_free_percent + kDiskClearMargin) {
      Clear(Condition::kDiskLow, none, r, shown, changes);
    }
  }
  if (thresholds_.store_minutes > 0) {
    if (r.store_away_since == 0) {
      Clear(Condition::kStoreAway, none, r, 0, changes);
    } else if (r.now - r.store_away_since >= thresholds_.store_minutes * kMinute) {
      Raise(Condition::kStoreAway, none, r, (r.now - r.store_away_since) / kMinute,
            r.store_away_since, changes);
    }
  }
  if (thresholds_.outbox_percent > 0 && r.outbox_percent.has_value()) {
    const double used = *r.outbox_percent;
    const auto shown = static_cast<int64_t>(std::ceil(used));
    if (used >= thresholds_.outbox_percent) {
      Raise(Condition::kOutboxFilling, none, r, shown, 0, changes);
    } else if (used < thresholds_.outbox_percent - kOutboxClearMargin) {
      Clear(Condition::kOutboxFilling, none, r, shown, changes);
    }
  }
}

std::vector<Change> Conditions::Evaluate(const Readings& readings) {
  std::vector<Change> changes;
  Gateways(readings, &changes);
  // Gateways first, in device order, then the server's own conditions.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.device < b.device; });
  ServerWide(readings, &changes);
  day_start_ = readings.day_start;
  first_ = false;
  return changes;
}

std::vector<Active> Conditions::active() const {
  std::vector<Active> list;
  for (const auto& [key, held] : active_) list.push_back(held);
  // Server-wide conditions (no device) last, like the changes.
  std::stable_sort(list.begin(), list.end(), [](const Active& a, const Active& b) {
    return !a.device.empty() && b.device.empty();
  });
  return list;
}

}  // namespace pelmora::alert
