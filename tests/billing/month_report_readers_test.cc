// The month's report as the program writes it (pelmora --report), read by programs that are
// not ours: xlrd (python3-xlrd) and gnumeric's ssconvert. Linux only, as the readers are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/billing/month_fixture.h"
#include "tests/export/independent_readers.h"
#include "tests/support/test_support.h"

namespace pelmora::billing {
namespace {

using ::testing::HasSubstr;

// Each sheet as ssconvert writes it to CSV with the cells' formats (the amounts' two
// decimals), "== number" and its lines; the files are named by the sheets' numbers (their
// Chinese names would not survive the conversion of the paths).
std::string GnumericSheets(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path() / "ssconvert";
  std::filesystem::create_directories(folder);
  int status = -1;
  testing::RunCommand("ssconvert --export-type=Gnumeric_stf:stf_assistant -O format=preserve -S '" +
                          path.string() + "' '" + folder.string() + "/%n.csv' 2>/dev/null",
                      &status);
  if (status != 0) return "<ssconvert failed>";
  std::string text;
  for (int sheet = 0; std::filesystem::exists(folder / (std::to_string(sheet) + ".csv")); ++sheet) {
    text += "== " + std::to_string(sheet) + "\n" +
            testing::ReadFileBytes(folder / (std::to_string(sheet) + ".csv"));
  }
  return text;
}

std::string Pelmora(const std::string& args, int* status) {
  return testing::RunCommand(std::string(PELMORA_BINARY_PATH) + " " + args + " 2>&1", status);
}

TEST(MonthReportReadersTest, TheCommandsWorkbookReadsTheSameInXlrdAndGnumeric) {
  testing::TempFolder folder;
  WriteHandMadeMonth(folder.path());
  int status = -1;
  const std::string out =
      Pelmora("--report 2024-05 --folder '" + folder.path().string() + "'", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("7 calls rated, 6 copies left out"));
  const std::filesystem::path report = folder.path() / "reports" / "2024-05.xls";

  const std::string xlrd = testing::XlrdText(report);
  EXPECT_THAT(xlrd, HasSubstr("== 部门\n部门|通话次数|通话时长(秒)|费用(元)\n"
                              "财务部|5.0|715.0|3.6\n销售部|2.0|91.0|0.8\n合计|7.0|806.0|4.4\n"));
  EXPECT_THAT(xlrd, HasSubstr("== 最贵通话\n"));
  EXPECT_THAT(xlrd, HasSubstr("== 通话 1\n设备|编号|分机|部门|主叫|被叫|方向|通话类型|"
                              "起始时间|通话时长(秒)|中继号|费率规则|费用(元)\n"));
  EXPECT_THAT(xlrd, HasSubstr("02-00-00-00-00-0b|00000000000000201-1|8003|财务部|8003|"
                              "0085212345678|OU|国际长途|2024-05-04 23:00:00|125.0|6|香港|3.0\n"));

  const std::string gnumeric = GnumericSheets(report);
  // Amounts show with their two decimals.
  EXPECT_THAT(gnumeric,
              HasSubstr("== 0\n部门,通话次数,通话时长(秒),费用(元)\n财务部,5,715,3.60\n"));
  EXPECT_THAT(gnumeric, HasSubstr("合计,7,806,4.40\n"));
  EXPECT_THAT(gnumeric, HasSubstr("== 4\n设备,编号,"));
  EXPECT_THAT(gnumeric, HasSubstr(",0085212345678,OU,国际长途,\"2024-05-04 23:00:00\",125,6,香港,"
                                  "3.00\n"));
}

TEST(MonthReportReadersTest, AMonthThatIsNoneIsRefusedByName) {
  int status = -1;
  const std::string out = Pelmora("--report 2024-13", &status);
  EXPECT_EQ(status, 2);
  EXPECT_THAT(out, HasSubstr("--report: '2024-13' is no month YYYY-MM"));
}

}  // namespace
}  // namespace pelmora::billing
