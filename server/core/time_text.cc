// Number reading for the time helpers.
#include "server/core/time_text.h"

namespace pelmora {
namespace {

// Reads a leading decimal integer from narrow or wide text through one template, capping its size
// while the digits are still being read.
constexpr int64_t kLimit = 999999999;

template <class Char>
int64_t ReadInteger(std::basic_string_view<Char> text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping after each digit keeps the next multiplication within int64_t however long the
    // digits run on: 99999999999 ends as 999999999.
    if (value > kLimit) value = kLimit;
  }
  return negative ? -value : value;
}

}  // namespace

int64_t ReadLeadingInteger(std::basic_string_view<char> text) { return ReadInteger(text); }
int64_t ReadLeadingInteger(std::basic_string_view<wchar_t> text) { return ReadInteger(text); }

}  // namespace pelmora
