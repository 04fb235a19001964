// The server's message boxes: MessageBoxW without an owner window, since the server has none;
// none at all in a service.
#include <windows.h>

#include <string>

#include "platform/desktop.h"
#include "platform/windows_service.h"

namespace platform {

bool ShowMessageBox(std::wstring_view caption, std::wstring_view text, BoxKind kind) {
  // A service's box would wait on a desktop that nobody sees, and the service with it.
  if (RunningAsService()) return false;
  const std::wstring caption_text(caption), body(text);
  HWND owner = nullptr;
  UINT style = MB_OK;
  if (kind == BoxKind::kWarning) {
    owner = GetDesktopWindow();
    style |= MB_ICONEXCLAMATION | MB_SYSTEMMODAL;
  }
  // 0 when no box could be made; Wine without a display gives -1 at once. Either way nobody
  // saw the text, so the caller keeps it elsewhere too.
  return MessageBoxW(owner, body.c_str(), caption_text.c_str(), style) > 0;
}

}  // namespace platform
