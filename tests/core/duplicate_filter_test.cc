/*
 * Drives the duplicate filter with a hand-moved clock, so that expiry is checked to the second
 * without waiting. A key is looked up and remembered by one call, which returns whether it was
 * already held; replies are attached to a held key and come back with its next copy. The tests
 * cover the time limit, the full table, forgetting, seeding with an earlier time, and a long
 * pseudo-random run against a simple model. The last test checks how a key is cut out of a
 * record's text.
 */
#include "server/core/duplicate_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pelmora {
namespace {

using testing::FakeClock;

TEST(DuplicateFilterTest, CopyIsDroppedForTenSecondsAfterItWasLastMet) {
  struct Case {
    platform::Seconds later;
    bool duplicate;
  };
  // The limit is inclusive: a copy 10 s later is still dropped, one 11 s later is not. With the
  // clock set back 30 s the key's age is negative, which counts as not expired.
  const Case cases[] = {{0, true}, {5, true}, {10, true}, {11, false}, {-30, true}};
  for (const Case& c : cases) {
    FakeClock clock(1000);
    DuplicateFilter filter(clock);
    EXPECT_FALSE(filter.CheckAndRemember("123"));
    clock.Advance(c.later);
    EXPECT_EQ(filter.CheckAndRemember("123"), c.duplicate) << "after " << c.later << " s";
  }
}

TEST(DuplicateFilterTest, EveryCopyRenewsTheKey) {
  FakeClock clock(1000);
  DuplicateFilter filter(clock);
  EXPECT_FALSE(filter.CheckAndRemember("123"));
  // The last copy comes 64 s after the first call, so it is a duplicate only if each hit moves the
  // key's time forward.
  for (int i = 0; i < 8; ++i) {
    clock.Advance(8);
    EXPECT_TRUE(filter.CheckAndRemember("123")) << "copy " << i;
  }
  clock.Advance(11);
  EXPECT_FALSE(filter.CheckAndRemember("123"));
}

TEST(DuplicateFilterTest, FullTableAcceptsWithoutRemembering) {
  FakeClock clock(1000);
  DuplicateFilter filter(clock);
  // All keys get the same time, 1000, so one advance of 11 s later expires the whole table
  // together.
  for (size_t i = 0; i < DuplicateFilter::kSlots; ++i) {
    ASSERT_FALSE(filter.CheckAndRemember(std::to_string(i)));
  }
  EXPECT_FALSE(filter.CheckAndRemember("extra"));
  EXPECT_FALSE(filter.CheckAndRemember("extra")) << "the 513th key was not remembered";
  EXPECT_TRUE(filter.CheckAndRemember("511"));
  // Once the first keys expire, their slots take new keys.
  clock.Advance(11);
  EXPECT_FALSE(filter.CheckAndRemember("extra"));
  EXPECT_TRUE(filter.CheckAndRemember("extra"));
}

// The table against a plain list of keys with the same rules: remembered for ten seconds
// after they were last met (nothing expires while the clock goes back), 512 at most.
TEST(DuplicateFilterTest, BehavesAsAListOfKeysWithTheirTimes) {
  struct Entry {
    std::string key;
    platform::Seconds last_seen;
  };
  FakeClock clock(1000);
  DuplicateFilter filter(clock);
  std::vector<Entry> model;
  uint32_t random = 12345;
  auto next = [&](uint32_t bound) {
    // Unsigned arithmetic wraps, so the fixed start value gives the same run each time and a
    // failing step can be repeated.
    random = random * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // the remainder is taken.
    return (random >> 8) % bound;
  };
  for (int step = 0; step < 20000; ++step) {
    const uint32_t action = next(100);
    if (action < 3) {
      // Action 0 moves the clock by -6 to 6 s, actions 1 and 2 by 0 to 12 s, so a single step can
      // pass the ten-second limit or go back.
      clock.Advance(static_cast<platform::Seconds>(next(13)) - (action == 0 ? 6 : 0));
    }
    const platform::Seconds now = clock.Now();
    // Expired entries must go before the lookup and the size check, or the model would report
    // stale duplicates and seem full too early.
    std::erase_if(model, [&](const Entry& e) { return now - e.last_seen > 10; });
    // Keys from a range wider than the table, so that it fills and empties again.
    const std::string key = std::to_string(next(action < 50 ? 700 : 40));
    if (action == 99) {
      filter.Forget(key);
      std::erase_if(model, [&](const Entry& e) { return e.key == key; });
      continue;
    }
    auto found =
        std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.key == key; });
    const bool expected = found != model.end();
    if (expected) {
      found->last_seen = now;
    } else if (model.size() < DuplicateFilter::kSlots) {
      model.push_back({key, now});
    }
    ASSERT_EQ(filter.CheckAndRemember(key), expected) << "step " << step << ", key " << key;
  }
}

TEST(DuplicateFilterTest, RepliesFollowTheirKeys) {
  FakeClock clock(1000);
  DuplicateFilter filter(clock);
  for (int i = 0; i < 600; ++i) {
    const std::string key = std::to_string(i);
    filter.CheckAndRemember(key);
    filter.SetReply(key, "RECORD:ID=" + key);
  }
  std::string reply;
  EXPECT_TRUE(filter.CheckAndRemember("7", &reply));
  EXPECT_EQ(reply, "RECORD:ID=7");
  // This must precede the Forget below: with a slot free, "555" would be remembered.
  EXPECT_FALSE(filter.CheckAndRemember("555", &reply)) << "the table was full";
  filter.Forget("7");
  EXPECT_FALSE(filter.CheckAndRemember("7", &reply)) << "forgotten, then remembered anew";
  // The earlier reply must not survive in a reused slot.
  EXPECT_TRUE(filter.CheckAndRemember("7", &reply));
  EXPECT_EQ(reply, "") << "a new key has no reply yet";
}

TEST(DuplicateFilterTest, ResetForgetsAndLongKeysAreNeverRemembered) {
  FakeClock clock(1000);
  DuplicateFilter filter(clock);
  filter.CheckAndRemember("123");
  filter.Reset();
  EXPECT_FALSE(filter.CheckAndRemember("123"));

  std::string longest(127, 'k');
  EXPECT_FALSE(filter.CheckAndRemember(longest));
  EXPECT_TRUE(filter.CheckAndRemember(longest));
  std::string too_long(128, 'k');
  EXPECT_FALSE(filter.CheckAndRemember(too_long));
  EXPECT_FALSE(filter.CheckAndRemember(too_long));
  // Keys compare whole: a prefix is another key.
  EXPECT_FALSE(filter.CheckAndRemember("12"));
}

// A seeded key counts from when its record was met, not from when it was seeded, and
// answers with the reply it was given.
TEST(DuplicateFilterTest, SeededKeyLastsTenSecondsFromItsTime) {
  struct Case {
    platform::Seconds seen_ago;
    bool seeded;
  };
  const Case cases[] = {{0, true}, {7, true}, {10, true}, {11, false}, {-1, false}};
  for (const Case& c : cases) {
    FakeClock clock(1000);
    DuplicateFilter filter(clock);
    EXPECT_EQ(filter.Seed("123", 1000 - c.seen_ago, "ack"), c.seeded) << c.seen_ago;
    std::string reply;
    EXPECT_EQ(filter.CheckAndRemember("123", &reply), c.seeded) << c.seen_ago;
    EXPECT_EQ(reply, c.seeded ? "ack" : "") << c.seen_ago;
  }
  FakeClock clock(1000);
  DuplicateFilter filter(clock);
  EXPECT_TRUE(filter.Seed("123", 993, "first"));
  // At 1003 the key is 10 s old counted from 993 but 11 s from 992, so the hit below proves that
  // the later time was kept.
  EXPECT_TRUE(filter.Seed("123", 992, "second"));  // the later seed's reply, the later time
  clock.Advance(3);
  std::string reply;
  EXPECT_TRUE(filter.CheckAndRemember("123", &reply)) << "10 s after it was met";
  EXPECT_EQ(reply, "second");
  EXPECT_TRUE(filter.Seed("456", clock.Now() - 3, ""));
  clock.Advance(8);
  EXPECT_FALSE(filter.CheckAndRemember("456")) << "11 s after it was met";
  // What the filter would not remember, it is not seeded with either.
  EXPECT_FALSE(filter.Seed("", clock.Now(), "ack"));
  EXPECT_FALSE(filter.Seed(std::string(DuplicateFilter::kKeyCapacity, 'k'), clock.Now(), "ack"));
  // "123", renewed at 1003, and "456", remembered anew at 1011, still hold two slots, so 510 seeds
  // fit and the next is refused. The assertion ends the loop should seeding never be refused.
  for (size_t i = 0; filter.Seed("k" + std::to_string(i), clock.Now(), ""); ++i) {
    ASSERT_LT(i, DuplicateFilter::kSlots);
  }
  EXPECT_FALSE(filter.CheckAndRemember("extra")) << "the full table remembers no more";
  EXPECT_FALSE(filter.CheckAndRemember("extra"));
}

TEST(RecordKeyFromTextTest, Cases) {
  struct Case {
    std::string text;
    std::string key;
  };
  // The key runs from the first "RID=" to the first "-" in that value, so "8812-1-7" gives "8812";
  // a closing "&" is not needed.
  const Case cases[] = {
      {"RECORD:ID=1&RID=123-1&", "123"},
      {"RECORD:ID=1&RID=123-2", "123"},
      {"RECORD:ID=1&RID=8812-1-7&", "8812"},
      {"RECORD:ID=1&", ""},
      {"RECORD:ID=1&RID=123&X=a-b", ""},  // no "-" in the value itself
      {"RECORD:ID=1&RID=-1&", ""},
      {"RECORD:CBRID=9-1&RID=8-1&", "9"},  // the first "RID=" counts
  };
  for (const Case& c : cases) EXPECT_EQ(RecordKeyFromText(c.text), c.key) << c.text;
}

}  // namespace
}  // namespace pelmora
