// What the collector did today, kept in memory for the operator: datagrams, records per
// channel and call type, acknowledgements, copies, unknown messages, failed writes, and per
// device its first and last record, its last ID and the IDs that never arrived.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "server/storage/appender.h"
#include "server/storage/call_type.h"
#include "server/storage/record_filer.h"

namespace pelmora {

enum class Channel : uint8_t { kPlain, kEncrypted };

// The IDs a device sent, as spans of consecutive numbers, to tell which ones are missing
// between the lowest and the highest. A gateway that starts its numbering again (a restart,
// a reset) begins a run of its own, so that its new low numbers do not count the thousands
// before them as missing.
class IdRuns {
 public:
  // How far an ID may come below the highest one and still be a late one of the same
  // numbering (gateways resend what was not acknowledged, some hundreds at most).
  static constexpr uint64_t kReorderWindow = 1024;
  // The most runs kept per device: older ones are dropped, their missing IDs no longer
  // reported.
  static constexpr size_t kMostRuns = 8;

  void Add(uint64_t id);
  // The missing IDs of every run, oldest run first, each range inclusive; at most `limit`
  // ranges. `*missing` (when given) gets how many IDs all ranges hold together.
  std::vector<std::pair<uint64_t, uint64_t>> Gaps(size_t limit, uint64_t* missing) const;
  size_t restarts() const { return restarts_; }
  bool empty() const { return runs_.empty(); }

 private:
  struct Run {
    // Spans of consecutive IDs (first, last), in order; they neither overlap nor touch. IDs
    // come mostly in order, so a new one nearly always extends or follows the last span.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    uint64_t low = 0, high = 0;
    bool Contains(uint64_t id) const;
    void Add(uint64_t id);
  };
  std::vector<Run> runs_;
  size_t restarts_ = 0;
};

// A device as the page shows it.
struct DeviceStatus {
  std::string device;
  platform::Seconds first_seen = 0, last_seen = 0;  // 0: no record today
  uint64_t records = 0;
  std::string last_id;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t missing = 0;
  size_t restarts = 0;
};

// Everything counted today, copied out at one moment.
// An alert that holds now, as the alerter reports it for the page.
struct ActiveAlert {
  std::string condition;        // "gateway_silent", "disk_low", ...
  std::string device;           // the gateway's MAC (02:00:00:01:02:03); empty for the server's own
  platform::Seconds since = 0;  // when it was raised
  int64_t value = 0;            // what the condition measured then
  std::string text;             // for people, UTF-8
};

struct CounterSnapshot {
  static constexpr size_t kTypes = 6;  // CallType values, kNone included
  static constexpr size_t kFileKinds = static_cast<size_t>(FileKind::kCount);

  platform::Seconds started = 0;    // the server's start
  platform::Seconds day_start = 0;  // local midnight that began the counted day
  platform::Seconds last_record = 0;
  uint64_t datagrams = 0;
  uint64_t records[2] = {};  // per Channel
  uint64_t acks_sent = 0, acks_withheld = 0, duplicates = 0, unknown = 0;
  uint64_t failed_writes[kFileKinds] = {};
  uint64_t types[kTypes] = {};
  std::vector<DeviceStatus> devices;  // sorted by device name
  // Devices met after the table was full (Counters::kMostDevices): how many (an estimate,
  // exact for a few, within about 2 % for tens of thousands) and their records together.
  uint64_t devices_beyond = 0;
  uint64_t records_beyond = 0;
  // Not a count of the day: the alerts that hold now (none when alerts are off).
  std::vector<ActiveAlert> alerts;

  uint64_t total_records() const { return records[0] + records[1]; }
};

// What one batch of datagrams did, collected by the receive loop without a lock and added
// to the counters in one step.
struct CounterBatch {
  // What the filer did with each record (no device: a record without a MAC value).
  using Record = FiledRecord;
  Channel channel = Channel::kPlain;
  uint64_t datagrams = 0, acks_sent = 0, acks_withheld = 0, duplicates = 0, unknown = 0;
  std::vector<Record> records;

  void Clear();
};

class Counters {
 public:
  // The most gap ranges a device reports (its missing count covers all of them).
  static constexpr size_t kGapsShown = 64;
  // The most devices the day's table lists. Any sender can make up MAC values, and each
  // listed device costs memory: the devices met after the table is full are counted
  // together, their records in one sum, so that the memory stays the same however many
  // come. Far more than the gateways of one site.
  static constexpr size_t kMostDevices = 4096;

  // `started` is the server's start; the counted day is the one `started` falls in.
  Counters(platform::Seconds started);

  // Adds a batch handled at `now`, with the storage's failed writes since start.
  void Add(const CounterBatch& batch, const WriteFailures& failures, platform::Seconds now);
  // A record found in today's files at start: counts like one received at `seen` (0: time
  // unknown), but not as a datagram or acknowledgement.
  void AddRecovered(Channel channel, const std::string& device, CallType type,
                    platform::Seconds seen);
  // An ID found in today's event log at start, received at `seen`.
  void AddRecoveredId(const std::string& device, const std::string& id, platform::Seconds seen);
  void AddRecoveredUnknown(uint64_t count);
  // The alerts that hold now, replacing those reported before.
  void SetAlerts(std::vector<ActiveAlert> alerts);

  // Everything counted, as of `now`: after midnight the counters start again from zero.
  CounterSnapshot Snapshot(platform::Seconds now);

 private:
  struct Device {
    platform::Seconds first_seen = 0, last_seen = 0;
    uint64_t records = 0;
    std::string last_id;
    IdRuns ids;
    void Seen(platform::Seconds t);
  };
  // Distinct device names, counted in a fixed number of bits (linear counting): each name
  // sets the bit of its hash, and the share of bits still clear gives the count.
  class DistinctCount {
   public:
    void Add(std::string_view name);
    uint64_t Estimate() const;
    void Clear() { bits_.reset(); }

   private:
    static constexpr size_t kBits = 1 << 16;  // 8 KB
    std::bitset<kBits> bits_;
  };

  // Starts a new day when `now` is past the counted one. Needs the lock.
  void Roll(platform::Seconds now);
  // The listed device of that name, listed now when there is room; nullptr when the table is
  // full, and the name is then counted among the devices beyond it. Needs the lock.
  Device* Find(const std::string& name);
  void NoteId(Device& device, const std::string& id);

  std::mutex mutex_;
  CounterSnapshot totals_;  // its devices stay empty: they are in devices_
  platform::Seconds next_day_ = 0;
  std::map<std::string, Device> devices_;  // at most kMostDevices
  DistinctCount devices_beyond_;
  // The storage's failed writes when the counted day began.
  WriteFailures failures_at_day_start_;
  WriteFailures failures_now_;
  std::vector<ActiveAlert> alerts_;  // kept apart from totals_: a new day does not clear them
};

// Local midnight at the start of the day of `t`, and of the next day.
platform::Seconds DayStart(platform::Seconds t);
platform::Seconds NextDayStart(platform::Seconds t);

// "YYYY-MM-DD HH:MM:SS" in local time; empty for 0.
std::string LocalTimeText(platform::Seconds t);
// "YYYY-MM-DD" in local time.
std::string LocalDateText(platform::Seconds t);

// An ID as a number: decimal digits only, at most 18 of them; false otherwise.
bool ParseId(std::string_view text, uint64_t* id);

}  // namespace pelmora
