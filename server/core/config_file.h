// Pelmora.ini: one setting per line, read once at start-up.
#pragma once

#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/core/settings.h"

namespace pelmora {

// Reads the file at `path` into `settings`; a missing file leaves every default. A PATH
// line makes its folder and today's day files at once, dated by `clock`. Returns false when
// the file could not be opened. The file, the folder and the day files go through `files`.
bool ReadConfigFile(platform::FileSystem& files, const std::wstring& path,
                    const platform::Clock& clock, ServerSettings* settings);

// Applies one line as read from the file (LF kept, at most 259 bytes).
void ApplyConfigLine(platform::FileSystem& files, std::string_view line,
                     const platform::Clock& clock, ServerSettings* settings);

// Puts an empty file CDR_yyyy_mm_dd.txt for today into every folder directly under
// `cdr_path`, where none is there yet; a folder there that is a link (or a junction) is
// passed by, as filing refuses it.
void MakeTodaysDayFiles(platform::FileSystem& files, const std::wstring& cdr_path,
                        const platform::Clock& clock);

}  // namespace pelmora
