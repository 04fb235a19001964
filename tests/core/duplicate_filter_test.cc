#include "server/core/duplicate_filter.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pelmora {
namespace {

using testing::FakeClock;

TEST(DuplicateFilterTest, CopyIsDroppedForTenSecondsAfterItWasLastMet) {
  struct Case {
    platform::Seconds later;
    bool duplicate;
  };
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

TEST(RecordKeyFromTextTest, Cases) {
  struct Case {
    std::string text;
    std::string key;
  };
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
