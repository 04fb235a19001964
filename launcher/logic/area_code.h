// The launcher's own reading of the AREACODE line of Pelmora.ini: whether an area code is
// configured when it starts, and what the configuration dialog's area-code box shows.
//
// The launcher reads the file in text mode (CR LF arrives as LF) in pieces of at most 255
// bytes; a longer line comes as several pieces, and each piece is looked at as a line of
// its own. A zero byte ends a piece's text.
#pragma once

#include <string>

#include "platform/files.h"

namespace tarvolin {

enum class StartAction {
  kStartServer,        // an area code is configured, or there is no file at all
  kOpenConfiguration,  // the file holds no area code: ask the operator for one first
};

// The launcher's start: a line counts when it contains "AREACODE=" and more than 2 bytes
// follow it, the line break included ("AREACODE=01\n" counts, "AREACODE=0\n" does not;
// without a line break 3 are needed). The first line that counts ends the reading. A file
// that cannot be opened means kStartServer: the server then runs on its defaults.
StartAction AreaCodeStartAction(platform::FileSystem& files, const std::wstring& config_path);

// The configuration dialog's opening: the text after "AREACODE=" in the first line that
// contains it, up to the end of that line and with its line break, converted from the ANSI
// code page; empty when no line contains it. False when the file cannot be opened.
bool ReadAreaCodeText(platform::FileSystem& files, const std::wstring& config_path,
                      std::wstring* text);

}  // namespace tarvolin
