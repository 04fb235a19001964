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
  EXPECT_EQ(GbkToWide("a\xFF"
                      "b"),
            L"a?b");
  EXPECT_EQ(GbkToWide("a\xCA"), L"a?");  // a lead byte without its trail byte
  EXPECT_EQ(AnsiToWide("\xC3\xA9\xFF"), L"é?");
}

}  // namespace
}  // namespace platform
