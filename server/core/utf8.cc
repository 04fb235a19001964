// UTF-8 sequences read and written.
#include "server/core/utf8.h"

namespace pelmora {

// Converts between UTF-8 bytes and code points, and builds wide text from UTF-8. WideFromUtf8
// walks its input with DecodeUtf8, whose result is both verdict and step: 1 to 4 moves past a
// valid sequence, 0 means that none starts there. The index must lie inside the text, since the
// lead byte is read before any bounds check. AppendUtf8 goes the other way and checks nothing.
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  // C0 and C1 could only begin overlong forms; leaving them out here spares the final check a
  // two-byte case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    *code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    *code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    *code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    *code = (*code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not valid.
  if ((length == 3 && *code < 0x800) || (length == 4 && (*code < 0x10000 || *code > 0x10FFFF)) ||
      (*code >= 0xD800 && *code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

void AppendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::wstring WideFromUtf8(std::string_view text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const size_t length = DecodeUtf8(text, i, &code);
    if (length == 0) {
      out.push_back(L'\uFFFD');
      // Only one byte is skipped, so E4 B8 followed by A gives two U+FFFD and then the A.
      ++i;
      continue;
    }
    if (sizeof(wchar_t) == 2 && code >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the upper ten bits give D83D, the lower ten DE00.
      out.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(code));
    }
    i += length;
  }
  return out;
}

}  // namespace pelmora
