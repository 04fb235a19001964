// UTF-8, for the texts that leave the server in it: the operator's page and metrics, and
// the central store's rows and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora {

// The valid UTF-8 sequence at `text[i]`: its length in bytes, with its code point in
// `*code`; 0 when none is valid there (cut short, overlong, a surrogate, beyond U+10FFFF).
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* code);
inline size_t Utf8Length(std::string_view text, size_t i) {
  uint32_t code = 0;
  return DecodeUtf8(text, i, &code);
}

// Appends the code point `code` (at most U+10FFFF) in UTF-8.
void AppendUtf8(std::string* out, uint32_t code);

// UTF-8 text (a store's messages, an alert's lines) as wide text; a byte that is no UTF-8
// becomes U+FFFD.
std::wstring WideFromUtf8(std::string_view text);

}  // namespace pelmora
