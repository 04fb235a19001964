// Program name, string resources, message boxes and the worker thread.
#include "launcher/framework/desktop.h"

#include <process.h>

#include "platform/files.h"

namespace tarvolin::ui {

namespace {

struct WorkerStart {
  WorkerRoutine routine;
  void* argument;
};

unsigned __stdcall RunWorker(void* start_address) {
  WorkerStart* start = static_cast<WorkerStart*>(start_address);
  const WorkerStart copy = *start;
  delete start;
  copy.routine(copy.argument);
  return 0;
}

}  // namespace

std::wstring ProgramName() {
  std::wstring name = platform::ExecutablePath();
  const size_t folder_end = name.find_last_of(L"\\/");
  if (folder_end != std::wstring::npos) name.erase(0, folder_end + 1);
  const size_t extension = name.rfind(L'.');
  if (extension != std::wstring::npos && extension > 0) name.erase(extension);
  return name;
}

std::wstring ResourceString(UINT id) {
  // With a buffer size of 0, LoadStringW hands out the resource's own read-only text, so
  // a string of any length comes back whole.
  const wchar_t* text = nullptr;
  const int length = LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return std::wstring();
  return std::wstring(text, static_cast<size_t>(length));
}

int ShowMessage(std::wstring_view text, HWND owner) {
  const std::wstring body(text);
  const std::wstring caption = ProgramName();
  const int result = MessageBoxW(owner, body.c_str(), caption.c_str(), MB_OK);
  return result > 0 ? result : 0;
}

bool StartWorkerThread(WorkerRoutine routine, void* argument) {
  if (routine == nullptr) return false;
  WorkerStart* start = new WorkerStart{routine, argument};
  // Suspended first, so that the priority holds from the routine's first instruction.
  const uintptr_t thread = _beginthreadex(nullptr, 0, &RunWorker, start, CREATE_SUSPENDED, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(thread);
  SetThreadPriority(handle, THREAD_PRIORITY_NORMAL);
  ResumeThread(handle);
  CloseHandle(handle);
  return true;
}

}  // namespace tarvolin::ui
