// Local calendar conversions in the Europe/Berlin zone that CTest sets, with its daylight
// saving: what both builds must agree on for end times and file names.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace platform {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pelmora::testing::LocalZoneIsBerlin()) {
      GTEST_SKIP() << "needs TZ=Europe/Berlin, as CTest sets it";
    }
  }
};

std::string Text(const CivilTime& c) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return text;
}

std::string LocalText(Seconds t) {
  CivilTime civil;
  return ToLocalTime(t, &civil) ? Text(civil) : "<none>";
}

TEST_F(ClockTest, FieldsOutOfRangeRollOver) {
  struct Case {
    CivilTime given;
    const char* local;
  };
  const Case cases[] = {
      {{2017, 11, 1, 8, 5, 9}, "2017-11-01 08:05:09"},
      {{2017, 13, 1, 12, 0, 0}, "2018-01-01 12:00:00"},
      {{2017, 11, 31, 12, 0, 0}, "2017-12-01 12:00:00"},
      {{2017, 3, 0, 0, 0, 0}, "2017-02-28 00:00:00"},
      {{2016, 2, 30, 0, 0, 0}, "2016-03-01 00:00:00"},
      {{2017, 1, 1, -1, 0, 0}, "2016-12-31 23:00:00"},
      {{2017, 11, 1, 23, 59, 70}, "2017-11-02 00:00:10"},
      {{2017, 0, 1, 0, 0, 0}, "2016-12-01 00:00:00"},
      {{2017, 11, 1, 0, 0, 99999999}, "2021-01-01 09:46:39"},
      {{2039, 7, 1, 12, 0, 0}, "2039-07-01 12:00:00"},  // beyond 32-bit time
      {{1960, 1, 1, 0, 0, 0}, "1960-01-01 00:00:00"},   // before 1970
  };
  for (const Case& c : cases) {
    Seconds t = 0;
    ASSERT_TRUE(FromLocalTime(c.given, &t)) << c.local;
    EXPECT_EQ(LocalText(t), c.local);
  }
}

TEST_F(ClockTest, InstantsAcrossDaylightSaving) {
  Seconds t = 0;
  ASSERT_TRUE(FromLocalTime({2017, 11, 1, 8, 5, 9}, &t));
  EXPECT_EQ(t, 1509519909);  // 07:05:09 UTC, standard time
  ASSERT_TRUE(FromLocalTime({2017, 7, 1, 12, 0, 0}, &t));
  EXPECT_EQ(t, 1498903200);  // 10:00 UTC, summer time
  // Daylight saving ends on 29 October 2017 at 03:00: two hours later it is 02:30 again.
  ASSERT_TRUE(FromLocalTime({2017, 10, 29, 1, 30, 0}, &t));
  EXPECT_EQ(LocalText(t + 7200), "2017-10-29 02:30:00");
  EXPECT_EQ(LocalText(t + 3 * 3600), "2017-10-29 03:30:00");

  // 02:30 that day happens twice and 02:30 on 26 March not at all: either reading will do,
  // but it must be one of them.
  ASSERT_TRUE(FromLocalTime({2017, 10, 29, 2, 30, 0}, &t));
  EXPECT_TRUE(t == 1509237000 || t == 1509240600) << t;
  EXPECT_EQ(LocalText(t), "2017-10-29 02:30:00");
  ASSERT_TRUE(FromLocalTime({2017, 3, 26, 2, 30, 0}, &t));
  EXPECT_TRUE(t == 1490488200 || t == 1490491800) << t;
}

}  // namespace
}  // namespace platform
