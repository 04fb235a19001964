// The launcher's module-wide services: its name, its string resources, its message boxes
// and its worker thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tarvolin::ui {

// The program's name: the running executable's file name without folder and extension
// ("Tarvolin" for ...\Tarvolin.exe). Captions every message box.
std::wstring ProgramName();

// String resource `id` of the executable; empty when there is none.
std::wstring ResourceString(UINT id);

// A modal message box with one OK button, captioned with ProgramName(). `owner` (or none)
// stays disabled while the box is shown. Returns after the box is closed: IDOK, or 0 when
// no box could be shown.
int ShowMessage(std::wstring_view text, HWND owner = nullptr);

// Starts `routine(argument)` on a new thread of normal priority. The thread is not waited
// for: it ends when the routine returns or with the process. False when it did not start.
using WorkerRoutine = void (*)(void* argument);
bool StartWorkerThread(WorkerRoutine routine, void* argument);

}  // namespace tarvolin::ui
