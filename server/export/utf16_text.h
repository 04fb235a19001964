// The server's wide text and the UTF-16 that workbooks store. wchar_t is UTF-16 on Windows
// and UTF-32 on Linux; a cell's length limit counts UTF-16 units on both.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::xls {

// Characters that UTF-16 cannot hold (lone surrogates, values past U+10FFFF) become U+FFFD.
std::u16string ToUtf16(std::wstring_view text);
std::wstring FromUtf16(std::u16string_view text);

}  // namespace pelmora::xls
