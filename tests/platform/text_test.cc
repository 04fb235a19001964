#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TextTest, GbkRoundTrip) {
  EXPECT_EQ(WideToGbk(L"市话"), "\xCA\xD0\xBB\xB0");
  EXPECT_EQ(GbkToWide("\xCA\xD0\xBB\xB0 ab"), L"市话 ab");
  EXPECT_EQ(WideToGbk(L""), "");
  std::wstring long_text(100000, L'话');
  EXPECT_EQ(GbkToWide(WideToGbk(long_text)), long_text);
}

TEST(TextTest, WhatCannotBeConvertedBecomesAQuestionMark) {
  EXPECT_EQ(WideToGbk(L"a\U0001F600b"), "a?b");
  EXPECT_EQ(WideToGbk(L"a\u00B2b"), "a?b");  // "²": no look-alike "2" either
  struct Case {
    std::string gbk;
    std::wstring wide;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       L"a?b"},
      {"a\xCA", L"a?"},  // a lead byte without its trail byte
      // A lead byte before a byte that cannot follow it costs one byte; the next stands.
      {"\xCA a", L"? a"},
      {"\x80\xCA\xD0", L"\u20AC市"},
  };
  for (const Case& c : cases) EXPECT_EQ(GbkToWide(c.gbk), c.wide) << c.gbk;
  // The ANSI code page is UTF-8 on POSIX and 936 in the Windows tests: both hold 话, and
  // neither has a character 0xFF.
  EXPECT_EQ(AnsiToWide(WideToAnsi(L"话") + "\xFF"), L"话?");
  // ASCII and other characters mixed, in every order: each run converts as the whole would.
  const std::pair<std::wstring, std::string> mixed[] = {
      {L"市话", "\xCA\xD0\xBB\xB0"},
      {L"RID=1&市话&\u00B2\U0001F600话x", "RID=1&\xCA\xD0\xBB\xB0&??\xBB\xB0x"},
      {L"\U0001F600a\u00B2", "?a?"},
      {L"ab市", "ab\xCA\xD0"},
  };
  for (const auto& [wide, gbk] : mixed) EXPECT_EQ(WideToGbk(wide), gbk);
  EXPECT_EQ(WideToOem(L"8812-1"), "8812-1");
}

}  // namespace
}  // namespace platform
