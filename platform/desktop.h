// Message boxes. The server has no window; on a desktop its boxes wait on the screen.
#pragma once

#include <string_view>

namespace platform {

enum class BoxKind {
  kPlain,    // an application's box
  kWarning,  // system-modal, owned by the desktop window, with an exclamation icon
};

// Shows `text` under `caption` with one OK button and waits until it is closed. Returns
// false where no desktop exists (the POSIX build writes the text to stderr instead; a
// Windows service shows nothing and returns at once), so that the caller can keep the
// message elsewhere too.
bool ShowMessageBox(std::wstring_view caption, std::wstring_view text,
                    BoxKind kind = BoxKind::kPlain);

}  // namespace platform
