// The day's counters and the missing IDs per device.
#include "server/monitor/counters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace pelmora {

// Keeps the day's totals and each listed device's state behind one mutex, and works out which IDs
// are missing. Batches and entries recovered at start pass through Find, which gives a device its
// slot or refuses it, and NoteId hands numeric IDs on to IdRuns. A run holds sorted, separate
// spans, which the binary searches depend on, and a gap is simply the space between two of them.
// Add and Snapshot call Roll before anything else, so the first of them after midnight starts the
// new day; the recovery methods do not roll.
bool IdRuns::Run::Contains(uint64_t id) const {
  // The first span that ends at or after `id`.
  auto it = std::lower_bound(spans.begin(), spans.end(), id,
                             [](const auto& span, uint64_t value) { return span.second < value; });
  return it != spans.end() && it->first <= id;
}

// With spans 1-3 and 5-9, ID 10 stretches the last span to 5-10, and 12 would open a new span
// 12-12. A late 4 touches both neighbours and merges them into 1-9.
void IdRuns::Run::Add(uint64_t id) {
  if (spans.empty()) {
    low = high = id;
    spans.emplace_back(id, id);
    return;
  }
  low = std::min(low, id);
  high = std::max(high, id);
  // The usual case: the next ID, or one after a gap.
  auto& last = spans.back();
  if (id == last.second + 1) {
    last.second = id;
    return;
  }
  if (id > last.second + 1) {
    spans.emplace_back(id, id);
    return;
  }
  // A late one: into its place, joining its neighbours where it touches them.
  auto next =
      std::lower_bound(spans.begin(), spans.end(), id,
                       [](const auto& span, uint64_t value) { return span.second < value; });
  // `next` cannot be the end here: the tests above leave only IDs up to the last span's end, so
  // some span ends at or after `id`.
  if (next->first <= id) return;  // seen already
  const bool joins_next = next->first == id + 1;
  const bool joins_before = next != spans.begin() && std::prev(next)->second + 1 == id;
  if (joins_before && joins_next) {
    std::prev(next)->second = next->second;
    spans.erase(next);
  } else if (joins_before) {
    std::prev(next)->second = id;
  } else if (joins_next) {
    next->first = id;
  } else {
    spans.insert(next, {id, id});
  }
}

void IdRuns::Add(uint64_t id) {
  if (!runs_.empty()) {
    const Run& run = runs_.back();
    // Far below the highest ID, and either below the lowest or a number seen already: the
    // gateway counts from the beginning again.
    const bool again = id + kReorderWindow < run.high && (id < run.low || run.Contains(id));
    if (!again) {
      runs_.back().Add(id);
      return;
    }
    ++restarts_;
    // Only the oldest run's spans are given up; `restarts_` still counts every restart of the day.
    if (runs_.size() == kMostRuns) runs_.erase(runs_.begin());
  }
  runs_.emplace_back();
  runs_.back().Add(id);
}

std::vector<std::pair<uint64_t, uint64_t>> IdRuns::Gaps(size_t limit, uint64_t* missing) const {
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t total = 0;
  for (const Run& run : runs_) {
    // Spans 1-3 and 7-9 give the range 4-6 and add 3 to the total. The total goes on growing after
    // `limit` ranges are listed, so it can exceed what the ranges show.
    for (size_t i = 1; i < run.spans.size(); ++i) {
      const uint64_t end = run.spans[i - 1].second, next = run.spans[i].first;
      total += next - end - 1;
      if (gaps.size() < limit) gaps.emplace_back(end + 1, next - 1);
    }
  }
  if (missing != nullptr) *missing = total;
  return gaps;
}

void CounterBatch::Clear() {
  datagrams = acks_sent = acks_withheld = duplicates = unknown = 0;
  records.clear();
}

void Counters::Device::Seen(platform::Seconds t) {
  if (t == 0) return;
  // Both ends are checked because recovered times need not arrive in order; a `first_seen` of 0
  // means none yet.
  if (first_seen == 0 || t < first_seen) first_seen = t;
  if (t > last_seen) last_seen = t;
}

void Counters::DistinctCount::Add(std::string_view name) {
  bits_.set(std::hash<std::string_view>()(name) % kBits);
}

uint64_t Counters::DistinctCount::Estimate() const {
  const size_t clear = kBits - bits_.count();
  if (clear == kBits) return 0;
  // With every bit set the count is beyond what the bits can tell; this is its floor.
  const double m = static_cast<double>(kBits);
  if (clear == 0) return static_cast<uint64_t>(m * std::log(m));
  // With half of the 65536 bits clear this gives 65536 * ln 2, about 45426 names, more than the
  // 32768 bits set because some names share a bit. A single set bit rounds to 1.
  return static_cast<uint64_t>(std::llround(m * std::log(m / static_cast<double>(clear))));
}

Counters::Counters(platform::Seconds started) {
  totals_.started = started;
  totals_.day_start = DayStart(started);
  next_day_ = NextDayStart(started);
}

void Counters::Roll(platform::Seconds now) {
  if (now < next_day_) return;
  const platform::Seconds started = totals_.started;
  totals_ = CounterSnapshot();
  totals_.started = started;
  totals_.day_start = DayStart(now);
  next_day_ = NextDayStart(now);
  devices_.clear();
  devices_beyond_.Clear();
  // The storage reports failures as a running count since start, so each day needs a baseline.
  // With 7 at the roll and 9 now, Snapshot reports 2.
  failures_at_day_start_ = failures_now_;
}

Counters::Device* Counters::Find(const std::string& name) {
  const auto it = devices_.find(name);
  if (it != devices_.end()) return &it->second;
  if (devices_.size() < kMostDevices) return &devices_[name];
  devices_beyond_.Add(name);
  return nullptr;
}

void Counters::NoteId(Device& device, const std::string& id) {
  if (id.empty()) return;
  device.last_id = id;
  uint64_t number = 0;
  if (ParseId(id, &number)) device.ids.Add(number);
}

void Counters::Add(const CounterBatch& batch, const WriteFailures& failures,
                   platform::Seconds now) {
  std::lock_guard lock(mutex_);
  // Roll has to come before the new failure counts are stored; otherwise failures reported with
  // the day's first batch would go into the baseline and vanish from the day.
  Roll(now);
  failures_now_ = failures;
  totals_.datagrams += batch.datagrams;
  totals_.acks_sent += batch.acks_sent;
  totals_.acks_withheld += batch.acks_withheld;
  totals_.duplicates += batch.duplicates;
  totals_.unknown += batch.unknown;
  totals_.records[static_cast<size_t>(batch.channel)] += batch.records.size();
  if (!batch.records.empty()) totals_.last_record = now;
  for (const CounterBatch::Record& record : batch.records) {
    ++totals_.types[static_cast<size_t>(record.type)];
    // Records without a device are already in the channel and type totals; they just have no
    // device to be listed under.
    if (record.device.empty()) continue;
    Device* device = Find(record.device);
    if (device == nullptr) {
      ++totals_.records_beyond;
      continue;
    }
    ++device->records;
    device->Seen(now);
    NoteId(*device, record.id);
  }
}

void Counters::AddRecovered(Channel channel, const std::string& device_name, CallType type,
                            platform::Seconds seen) {
  std::lock_guard lock(mutex_);
  ++totals_.records[static_cast<size_t>(channel)];
  ++totals_.types[static_cast<size_t>(type)];
  totals_.last_record = std::max(totals_.last_record, seen);
  if (device_name.empty()) return;
  Device* device = Find(device_name);
  if (device == nullptr) {
    ++totals_.records_beyond;
    return;
  }
  ++device->records;
  device->Seen(seen);
}

void Counters::AddRecoveredId(const std::string& device_name, const std::string& id,
                              platform::Seconds seen) {
  // Neither the device's records nor the totals are raised here, because AddRecovered counts the
  // records; this adds only times and the ID.
  std::lock_guard lock(mutex_);
  totals_.last_record = std::max(totals_.last_record, seen);
  Device* device = Find(device_name);
  if (device == nullptr) return;
  device->Seen(seen);
  NoteId(*device, id);
}

void Counters::AddRecoveredUnknown(uint64_t count) {
  std::lock_guard lock(mutex_);
  totals_.unknown += count;
}

void Counters::SetAlerts(std::vector<ActiveAlert> alerts) {
  std::lock_guard lock(mutex_);
  alerts_ = std::move(alerts);
}

CounterSnapshot Counters::Snapshot(platform::Seconds now) {
  std::lock_guard lock(mutex_);
  Roll(now);
  CounterSnapshot snapshot = totals_;
  snapshot.alerts = alerts_;
  for (size_t kind = 0; kind < CounterSnapshot::kFileKinds; ++kind) {
    snapshot.failed_writes[kind] = failures_now_.count[kind] - failures_at_day_start_.count[kind];
  }
  snapshot.devices_beyond = devices_beyond_.Estimate();
  snapshot.devices.reserve(devices_.size());
  for (const auto& [name, device] : devices_) {
    DeviceStatus& status = snapshot.devices.emplace_back();
    status.device = name;
    status.first_seen = device.first_seen;
    status.last_seen = device.last_seen;
    status.records = device.records;
    status.last_id = device.last_id;
    status.gaps = device.ids.Gaps(kGapsShown, &status.missing);
    status.restarts = device.ids.restarts();
  }
  return snapshot;
}

platform::Seconds DayStart(platform::Seconds t) {
  platform::CivilTime civil;
  if (!platform::ToLocalTime(t, &civil)) return t;
  civil.hour = civil.minute = civil.second = 0;
  platform::Seconds start = t;
  platform::FromLocalTime(civil, &start);
  return start;
}

platform::Seconds NextDayStart(platform::Seconds t) {
  platform::CivilTime civil;
  if (!platform::ToLocalTime(t, &civil)) return t + 86400;
  civil.hour = civil.minute = civil.second = 0;
  ++civil.day;  // rolls over into the next month and year
  platform::Seconds next = t + 86400;
  platform::FromLocalTime(civil, &next);
  // A local day can last 23 or 25 hours when clocks change, so the next midnight comes from the
  // calendar, with 86400 seconds only as a fallback. The result must lie after `t`: Roll would
  // otherwise clear the counters on every call.
  return next > t ? next : t + 86400;
}

std::string LocalTimeText(platform::Seconds t) {
  platform::CivilTime c;
  if (t == 0 || !platform::ToLocalTime(t, &c)) return std::string();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return text;
}

std::string LocalDateText(platform::Seconds t) {
  platform::CivilTime c;
  if (!platform::ToLocalTime(t, &c)) return std::string();
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.year, c.month, c.day);
  return text;
}

bool ParseId(std::string_view text, uint64_t* id) {
  // Eighteen digits stay far below the uint64_t limit, which also leaves room for IdRuns::Add to
  // add its window. Leading zeros are accepted, so "007" and "7" are the same ID.
  if (text.empty() || text.size() > 18) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *id = value;
  return true;
}

}  // namespace pelmora
