/*
 * Feeds made-up readings to a Conditions object and compares the changes it reports with expected
 * lines of text. Most tests hand RunSteps a table whose steps run in order on one object, so what
 * a step must report depends on the steps before it. The current time is part of each reading, so
 * the tests can jump over hours and days without waiting.
 */
#include "server/alert/conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::alert {
namespace {

constexpr platform::Seconds kStart = 1700000000;  // some moment; the day is set apart
constexpr platform::Seconds kDayStart = kStart - 3600;

// A change as "condition edge device value".
std::string Shown(const Change& c) {
  // Server-wide conditions have no device, so their text goes straight from edge to value, as in
  // "disk_low raised 9".
  return std::string(ConditionName(c.condition)) + " " + std::string(EdgeName(c.edge)) +
         (c.device.empty() ? "" : " " + c.device) + " " + std::to_string(c.value);
}
// Keeps the order of the changes, so a step that expects several would also fix their order.
std::vector<std::string> Shown(const std::vector<Change>& changes) {
  std::vector<std::string> list;
  for (const Change& c : changes) list.push_back(Shown(c));
  return list;
}

// The fields left at their defaults must raise nothing, since the gateway tests set only their own
// and expect no other change.
Readings At(platform::Seconds now) {
  Readings r;
  r.now = now;
  r.day_start = kDayStart;
  return r;
}

// Each step is one evaluation; the table says what it must report.
struct Step {
  const char* what;
  Readings readings;
  std::vector<std::string> expected;
};

// A failed step does not stop the table, so one wrong change can make later steps fail too; look
// at the first failure.
void RunSteps(Conditions& conditions, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    EXPECT_EQ(Shown(conditions.Evaluate(step.readings)), step.expected) << step.what;
  }
}

TEST(ConditionsTest, GatewaySilenceStartsOnceAndClearsWhenARecordComes) {
  Conditions conditions(Thresholds{});  // 60 minutes, 7 days
  auto with = [](platform::Seconds now, platform::Seconds last_seen) {
    Readings r = At(now);
    r.gateways = {{"02-00-00-00-00-01", last_seen, 0}};
    return r;
  };
  // The last record is at kStart - 60, so kStart + 3540 is exactly 60 minutes later and still
  // fine, while one second more raises. The value is in whole minutes: the silence ends after 7350
  // seconds, which gives 122.
  RunSteps(conditions, {
                           {"recent record", with(kStart, kStart - 60), {}},
                           {"just at the limit", with(kStart + 3540, kStart - 60), {}},
                           {"past the limit",
                            with(kStart + 3541, kStart - 60),
                            {"gateway_silent raised 02-00-00-00-00-01 60"}},
                           {"still silent", with(kStart + 7200, kStart - 60), {}},
                           {"a record",
                            with(kStart + 7300, kStart + 7290),
                            {"gateway_silent cleared 02-00-00-00-00-01 122"}},
                           {"sending", with(kStart + 7400, kStart + 7390), {}},
                       });
  EXPECT_TRUE(conditions.active().empty());
}

TEST(ConditionsTest, OnlyGatewaysSeenInTheLastDaysAreWatched) {
  Thresholds thresholds;
  thresholds.silent_days = 2;
  Conditions conditions(thresholds);
  // Known from the records tree at start: one seen yesterday, one retired long ago.
  conditions.NoteSeen("02-00-00-00-00-0a", kStart - 86400);
  conditions.NoteSeen("02-00-00-00-00-0b", kStart - 30 * 86400);
  // These readings list no gateways, so what is known comes from NoteSeen alone. The first gateway
  // has been silent for 86400 seconds, or 1440 minutes; the second was last seen 30 days ago,
  // beyond the two days watched, and is not reported.
  RunSteps(conditions,
           {
               {"start", At(kStart), {"gateway_silent raised 02-00-00-00-00-0a 1440"}},
               // Two days after its last record it is no longer watched: dropped silently.
               {"a day later", At(kStart + 86400), {}},
               {"past the days", At(kStart + 86401), {}},
           });
  // The last two steps report nothing whether the condition is held or dropped; only this check
  // shows that it has gone.
  EXPECT_TRUE(conditions.active().empty());
}

TEST(ConditionsTest, NewMissingIdsRaiseAndFilledGapsClear) {
  Conditions conditions(Thresholds{});
  // The last record is always `now`, so silence cannot mix into the results.
  auto missing = [](platform::Seconds now, uint64_t count, platform::Seconds day_start) {
    Readings r = At(now);
    r.day_start = day_start;
    r.gateways = {{"02-00-00-00-00-01", now, count}};
    return r;
  };
  // A raise reports the growth over the known count, 5 - 3 = 2, while the clear shows the count at
  // that moment, 3. After the clear, 4 is one above the known 3 and raises again. On the new day
  // the known count is 0, so a single gap is enough.
  RunSteps(
      conditions,
      {
          // Gaps there at start are known already: they raise nothing.
          {"at start", missing(kStart, 3, kDayStart), {}},
          {"two new ones",
           missing(kStart + 5, 5, kDayStart),
           {"missing_ids raised 02-00-00-00-00-01 2"}},
          {"more while it holds", missing(kStart + 10, 9, kDayStart), {}},
          {"late records fill them",
           missing(kStart + 15, 3, kDayStart),
           {"missing_ids cleared 02-00-00-00-00-01 3"}},
          {"again", missing(kStart + 20, 4, kDayStart), {"missing_ids raised 02-00-00-00-00-01 1"}},
          // A new day counts again from zero: yesterday's gaps end without a message.
          {"new day", missing(kDayStart + 86400, 0, kDayStart + 86400), {}},
          {"a gap of the new day",
           missing(kDayStart + 86410, 1, kDayStart + 86400),
           {"missing_ids raised 02-00-00-00-00-01 1"}},
      });
}

TEST(ConditionsTest, ServerWideConditions) {
  Conditions conditions(Thresholds{});  // disk 10 %, store 15 min, outbox 80 %
  auto r = [](platform::Seconds now, uint64_t sent, uint64_t withheld, double disk,
              platform::Seconds away, double outbox) {
    Readings readings = At(now);
    readings.acks_sent = sent;
    readings.acks_withheld = withheld;
    readings.disk_free_percent = disk;
    readings.store_away_since = away;
    readings.outbox_percent = outbox;
    return readings;
  };
  conditions.NoteUncleanEnd();
  // Acknowledgements count as resumed only when `sent` grows, here from 10 to 11; a withheld count
  // that merely stands still clears nothing. Disk and outbox clear only beyond a margin, so that a
  // value hovering at the limit does not raise again and again: 10.5 % free keeps the disk
  // condition and 11 ends it. Unlike gateway silence, the store and outbox conditions raise at the
  // limit itself: 900 seconds are exactly 15 minutes, and 80 is the outbox limit.
  RunSteps(
      conditions,
      {
          {"start after a crash", r(kStart, 10, 0, 50, 0, 0), {"unclean_end notice 0"}},
          {"withheld", r(kStart + 5, 10, 2, 50, 0, 0), {"acks_withheld raised 2"}},
          {"nothing new", r(kStart + 10, 10, 2, 50, 0, 0), {}},
          {"acknowledged again", r(kStart + 15, 11, 2, 50, 0, 0), {"acks_withheld cleared 1"}},
          {"disk low", r(kStart + 20, 11, 2, 9.5, 0, 0), {"disk_low raised 9"}},
          {"within the margin", r(kStart + 25, 11, 2, 10.5, 0, 0), {}},
          {"disk freed", r(kStart + 30, 11, 2, 11, 0, 0), {"disk_low cleared 11"}},
          {"store away briefly", r(kStart + 35, 11, 2, 50, kStart + 30, 0), {}},
          {"store away 15 minutes",
           r(kStart + 930, 11, 2, 50, kStart + 30, 0),
           {"store_unreachable raised 15"}},
          {"store back", r(kStart + 935, 11, 2, 50, 0, 0), {"store_unreachable cleared 0"}},
          {"outbox filling", r(kStart + 940, 11, 2, 50, 0, 80), {"outbox_filling raised 80"}},
          {"within the margin", r(kStart + 945, 11, 2, 50, 0, 76), {}},
          {"outbox emptied", r(kStart + 950, 11, 2, 50, 0, 74.5), {"outbox_filling cleared 75"}},
      });
}

TEST(ConditionsTest, ZeroSwitchesAConditionOff) {
  Thresholds off;
  off.silent_minutes = 0;
  off.missing_ids = 0;
  off.acks_withheld = 0;
  off.disk_free_percent = 0;
  off.store_minutes = 0;
  off.outbox_percent = 0;
  off.unclean_end = false;
  Conditions conditions(off);
  conditions.NoteUncleanEnd();
  Readings r = At(kStart);
  r.gateways = {{"02-00-00-00-00-01", kStart - 86400, 0}};
  // The first evaluation sets the starting counts, because gaps already there at start raise
  // nothing. The changes below are then new ones, which would be reported if zero did not switch
  // the conditions off.
  conditions.Evaluate(r);
  r.now += 5;
  r.gateways[0].missing = 100;
  r.acks_withheld = 5;
  r.disk_free_percent = 1;
  // Zero would mean that the store is reachable, so 1 stands for a store that has been away for a
  // very long time.
  r.store_away_since = 1;
  r.outbox_percent = 100;
  EXPECT_TRUE(conditions.Evaluate(r).empty());
}

}  // namespace
}  // namespace pelmora::alert
