// What both platforms share of the stop request.
#include "platform/stop_request.h"

namespace platform {

std::wstring StopEventName(uint32_t process_id) {
  // "Local\": the session's namespace, where the launcher that started the server looks.
  return L"Local\\Pelmora-stop-" + std::to_wstring(process_id);
}

}  // namespace platform
