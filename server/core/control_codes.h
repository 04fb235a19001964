// Control characters in texts from the network: what the day files, the workbooks and the
// event log make of them, the same on both channels. Anybody who knows the passphrase (its
// default is published) can send any character, and a CR or LF written as it came would
// end a line early and let the rest pose as a record or a log entry of its own.
#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// The characters below 0x20 (CR, LF, TAB, ESC, ...) and DEL. In GBK text these bytes are
// always characters of their own: a second byte is 0x40 or more and never 0x7F, so the
// 8-bit texts are looked at byte by byte.
constexpr bool IsControlCode(unsigned long c) { return c < 0x20 || c == 0x7F; }

bool HasControlCode(std::string_view text);
bool HasControlCode(std::wstring_view text);

// Day files and workbooks: each control character becomes one blank, so that the
// fixed-column widths (bytes or characters) stay. Other characters are left as they are.
void BlankControlCodes(std::string* text);
void BlankControlCodes(std::wstring* text);

// The event log: each control character becomes the four characters "\xHH" (its code in
// two upper-case hexadecimal digits), which shows what came without breaking the entry. A
// backslash is left as it is, so "\x0D" sent as four characters reads the same.
std::string EscapeControlCodes(std::string_view text);
std::wstring EscapeControlCodes(std::wstring_view text);

}  // namespace pelmora
