#include "server/alert/alerter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace pelmora::alert {
namespace {

namespace fs = std::filesystem;
using Seen = std::vector<std::pair<std::string, platform::Seconds>>;

platform::Seconds Local(int year, int month, int day, int hour = 0) {
  platform::CivilTime civil;
  civil.year = year;
  civil.month = month;
  civil.day = day;
  civil.hour = hour;
  platform::Seconds t = 0;
  EXPECT_TRUE(platform::FromLocalTime(civil, &t));
  return t;
}

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  testing::WriteFileBytes(file, "");
}

// The gateways of earlier days come from the day files' names: each with the end of its
// newest day within the days watched, never later than now.
TEST(GatewaysInRecordsTreeTest, NewestDayWithinTheDaysWatched) {
  testing::TempFolder root;
  const fs::path rec = root.path();
  Touch(rec / "02-00-00-0a-0b-0c" / "new" / "CDR_2024_04_28.txt");
  Touch(rec / "02-00-00-0a-0b-0c" / "new" / "CDR_2024_04_30.txt");
  Touch(rec / "02-00-00-0a-0b-0c" / "new" / "CDR_2024_04_30.csv");
  Touch(rec / "02-00-00-0a-0b-0c" / "old" / "CDR_2024_05_01.txt");  // the old layout: not read
  // A retired gateway, last heard from before the days watched.
  Touch(rec / "02-00-00-0d-0e-0f" / "new" / "CDR_2024_04_01.txt");
  // A gateway whose clock is ahead: its day to come counts as today.
  Touch(rec / "02-00-00-01-02-03" / "new" / "CDR_2024_06_09.txt");
  // Neither a device folder nor a day file's name.
  Touch(rec / "---------" / "new" / "CDR_2024_04_30.txt");
  Touch(rec / "err" / "new" / "CDR_2024_04_30.txt");
  Touch(rec / "02-00-00-04-05-06" / "new" / "CDR_2024_13_30.txt");
  Touch(rec / "02-00-00-04-05-06" / "new" / "notes.txt");
  Touch(rec / "02-00-00-07-08-09" / "CDR_2024_04_30.txt");  // made at start, beside new

  const platform::Seconds now = Local(2024, 5, 1, 12);
  const Seen expected = {{"02-00-00-01-02-03", now}, {"02-00-00-0a-0b-0c", Local(2024, 5, 1)}};
  EXPECT_EQ(GatewaysInRecordsTree(platform::DefaultFileSystem(), rec.wstring(), now, 7), expected);
  // A day later, with one day watched: the gateway whose last day ended 36 hours before
  // drops out.
  const platform::Seconds later = Local(2024, 5, 2, 12);
  EXPECT_EQ(GatewaysInRecordsTree(platform::DefaultFileSystem(), rec.wstring(), later, 1),
            Seen({{"02-00-00-01-02-03", later}}));
  EXPECT_TRUE(GatewaysInRecordsTree(platform::DefaultFileSystem(), (rec / "none").wstring(), now, 7)
                  .empty());
}

}  // namespace
}  // namespace pelmora::alert
