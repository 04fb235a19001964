#include "server/core/format_text.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

TEST(FormatTextTest, WideConversions) {
  struct Case {
    std::wstring format;
    std::wstring expected;
  };
  const std::wstring who = L"市话";
  const Case cases[] = {
      {L"%-6s|", L"市话    |"},                        // width counts characters
      {L"%6s|", L"    市话|"},  {L"%-1s|", L"市话|"},  // a longer value is written whole
      {L"%.1s|", L"市|"},       {L"%%%s", L"%市话"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatText(c.format, {who}), c.expected) << c.format;
  EXPECT_EQ(FormatText(L"%04d-%02d-%02d %4d %d", {2017, 11, 1, 7, -5}), L"2017-11-01    7 -5");
  EXPECT_EQ(FormatText(L"%03d", {-5}), L"-05");
}

TEST(FormatTextTest, NarrowWidthsCountBytes) {
  // Two GBK characters are four bytes: padded to 6 they get two blanks.
  EXPECT_EQ(FormatTextA("%-6s|", {"\xCA\xD0\xBB\xB0"}), "\xCA\xD0\xBB\xB0  |");
  EXPECT_EQ(FormatTextA("CDR_20%.2s_%.2s", {"171101", "11"}), "CDR_2017_11");
}

TEST(FormatTextTest, ValuesAreNeverFormats) {
  EXPECT_EQ(FormatTextA("[%s]", {"%s%d%n"}), "[%s%d%n]");
  // A format with more items than values writes nothing for the missing ones.
  EXPECT_EQ(FormatTextA("%s-%s", {"a"}), "a-");
  // A '%' that ends the format stands for itself; plain text around conversions is kept.
  EXPECT_EQ(FormatTextA("100%", {}), "100%");
  EXPECT_EQ(FormatTextA("a%%b%sc%", {"X"}), "a%bXc%");
}

}  // namespace
}  // namespace pelmora
