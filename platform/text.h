// Conversions between the server's wide text and its 8-bit encodings.
//
// GBK (code page 936) is the encoding of every file the server writes. "ANSI" is the
// system's 8-bit code page for file names and configuration files; "OEM" the one used for
// record keys and numbers. On Windows these are the system's code pages; on POSIX both are
// UTF-8, the encoding of file names there.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whole-text conversions. A character that the target cannot hold becomes '?', and an
// invalid byte sequence in the source becomes '?': nothing is dropped silently and the
// count of characters is kept.
std::string WideToGbk(std::wstring_view text);
std::wstring GbkToWide(std::string_view text);
std::string WideToAnsi(std::wstring_view text);
std::wstring AnsiToWide(std::string_view text);
std::string WideToOem(std::wstring_view text);

}  // namespace platform
