// Drives a running Tarvolin.exe from inside the same Wine prefix, for the launcher's test
// script. Every wait is bounded; the exit status is 0 on success, 1 when what was waited
// for did not come, 2 on a usage error.
//
//   tarvolin_probe box read|press [SECONDS]  waits (10 s unless told) for a message box
//                                            captioned "Tarvolin"; "read" prints its text
//                                            in UTF-8 and leaves it up, "press" confirms it
//                                            and waits until it has gone
//   tarvolin_probe pids NAME                 prints the ids of the processes whose image
//                                            name is exactly NAME, one a line, in the
//                                            order of the process list
//   tarvolin_probe post MESSAGE WPARAM LPARAM  posts a message to the launcher's main
//                                            window (numbers in decimal or 0x hex)
//   tarvolin_probe close CAPTION             asks every visible window captioned CAPTION to
//                                            close (WM_CLOSE) and waits up to 10 s until
//                                            they have gone
//   tarvolin_probe menu open|none [SECONDS]  "open": waits (10 s unless told) for a popup
//                                            menu to be shown; "none": succeeds when no
//                                            popup menu is shown during all that time
//   tarvolin_probe tip [SECONDS]             waits (10 s unless told) for a tooltip to be
//                                            shown, such as the tray icon's while the mouse
//                                            rests on it, and prints its text in UTF-8
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kDialogClass[] = L"#32770";
constexpr wchar_t kMenuClass[] = L"#32768";
constexpr wchar_t kTooltipClass[] = L"tooltips_class32";
// The tray's tip holds at most 127 characters.
constexpr int kTipRoom = 256;
constexpr wchar_t kCaption[] = L"Tarvolin";
constexpr wchar_t kLauncherImage[] = L"Tarvolin.exe";
constexpr DWORD kPollMs = 50;

void Print(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

std::wstring TextOf(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), length + 1)));
  return text;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

BOOL CALLBACK CollectWindow(HWND hwnd, LPARAM into) {
  reinterpret_cast<std::vector<HWND>*>(into)->push_back(hwnd);
  return TRUE;
}

std::vector<HWND> TopWindows() {
  std::vector<HWND> windows;
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// The texts of the static controls of `dialog`, joined.
std::wstring StaticTexts(HWND dialog) {
  std::wstring texts;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    if (lstrcmpiW(ClassOf(child).c_str(), L"Static") == 0) texts += TextOf(child);
  }
  return texts;
}

// A visible message box captioned "Tarvolin": a dialog with a text. The launcher's main
// window has the same caption and class, but is hidden and has no controls.
HWND FindMessageBox() {
  for (HWND hwnd : TopWindows()) {
    if (IsWindowVisible(hwnd) && ClassOf(hwnd) == kDialogClass && TextOf(hwnd) == kCaption &&
        !StaticTexts(hwnd).empty()) {
      return hwnd;
    }
  }
  return nullptr;
}

std::wstring ImageNameOf(DWORD process_id) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::wstring();
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  std::wstring name;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == process_id) {
      name = entry.szExeFile;
      break;
    }
  }
  CloseHandle(snapshot);
  return name;
}

// The launcher's main window: its dialog captioned "Tarvolin" without controls, in a
// process named "Tarvolin.exe".
HWND FindMainWindow() {
  for (HWND hwnd : TopWindows()) {
    if (ClassOf(hwnd) != kDialogClass || TextOf(hwnd) != kCaption) continue;
    if (GetWindow(hwnd, GW_CHILD) != nullptr) continue;
    DWORD process_id = 0;
    GetWindowThreadProcessId(hwnd, &process_id);
    if (ImageNameOf(process_id) == kLauncherImage) return hwnd;
  }
  return nullptr;
}

HWND FindOpenMenu() {
  for (HWND hwnd : TopWindows()) {
    if (IsWindowVisible(hwnd) && ClassOf(hwnd) == kMenuClass) return hwnd;
  }
  return nullptr;
}

// The text of a tooltip: asked with WM_GETTEXT, which the system carries into the process
// that shows it (GetWindowText would not ask another process's window).
std::wstring TooltipText(HWND tooltip) {
  wchar_t text[kTipRoom] = {};
  DWORD_PTR copied = 0;
  if (SendMessageTimeoutW(tooltip, WM_GETTEXT, kTipRoom, reinterpret_cast<LPARAM>(text),
                          SMTO_ABORTIFHUNG, 1000, &copied) == 0) {
    return std::wstring();
  }
  return std::wstring(text, std::min<DWORD_PTR>(copied, kTipRoom - 1));
}

HWND FindShownTip() {
  for (HWND hwnd : TopWindows()) {
    if (IsWindowVisible(hwnd) && ClassOf(hwnd) == kTooltipClass && !TooltipText(hwnd).empty()) {
      return hwnd;
    }
  }
  return nullptr;
}

template <class Find>
HWND WaitFor(Find find, DWORD timeout_ms) {
  for (DWORD waited = 0;; waited += kPollMs) {
    if (HWND found = find()) return found;
    if (waited >= timeout_ms) return nullptr;
    Sleep(kPollMs);
  }
}

DWORD Seconds(int argc, wchar_t** argv, int index, DWORD fallback) {
  return argc > index ? static_cast<DWORD>(_wtoi(argv[index])) * 1000 : fallback;
}

int Box(const std::wstring& action, DWORD timeout_ms) {
  HWND box = WaitFor(FindMessageBox, timeout_ms);
  if (box == nullptr) return 1;
  if (action == L"read") {
    Print(StaticTexts(box) + L"\n");
    return 0;
  }
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
  for (DWORD waited = 0; IsWindow(box) && waited < timeout_ms; waited += kPollMs) Sleep(kPollMs);
  return IsWindow(box) ? 1 : 0;
}

int Pids(const std::wstring& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (name == entry.szExeFile) Print(std::to_wstring(entry.th32ProcessID) + L"\n");
  }
  CloseHandle(snapshot);
  return 0;
}

int Post(const wchar_t* message, const wchar_t* wparam, const wchar_t* lparam) {
  HWND main_window = FindMainWindow();
  if (main_window == nullptr) return 1;
  const bool posted = PostMessageW(main_window, static_cast<UINT>(wcstoul(message, nullptr, 0)),
                                   static_cast<WPARAM>(wcstoull(wparam, nullptr, 0)),
                                   static_cast<LPARAM>(wcstoll(lparam, nullptr, 0))) != FALSE;
  return posted ? 0 : 1;
}

int Close(const std::wstring& caption) {
  std::vector<HWND> closing;
  for (HWND hwnd : TopWindows()) {
    if (IsWindowVisible(hwnd) && TextOf(hwnd) == caption) {
      PostMessageW(hwnd, WM_CLOSE, 0, 0);
      closing.push_back(hwnd);
    }
  }
  if (closing.empty()) return 1;
  auto all_gone = [&closing]() -> HWND {
    for (HWND hwnd : closing) {
      if (IsWindow(hwnd)) return nullptr;
    }
    return closing.front();
  };
  return WaitFor(all_gone, 10000) != nullptr ? 0 : 1;
}

// "open": a popup menu is shown within the time; "none": none is shown during all of it.
int Menu(const std::wstring& expect, DWORD timeout_ms) {
  const bool open = WaitFor(FindOpenMenu, timeout_ms) != nullptr;
  return open == (expect == L"open") ? 0 : 1;
}

int Tip(DWORD timeout_ms) {
  HWND tip = WaitFor(FindShownTip, timeout_ms);
  if (tip == nullptr) return 1;
  Print(TooltipText(tip) + L"\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"box" && argc >= 3 && argc <= 4) {
    const std::wstring action = argv[2];
    if (action == L"read" || action == L"press") return Box(action, Seconds(argc, argv, 3, 10000));
  }
  if (command == L"pids" && argc == 3) return Pids(argv[2]);
  if (command == L"post" && argc == 5) return Post(argv[2], argv[3], argv[4]);
  if (command == L"close" && argc == 3) return Close(argv[2]);
  if (command == L"menu" && argc >= 3 && argc <= 4) {
    const std::wstring expect = argv[2];
    if (expect == L"open" || expect == L"none") return Menu(expect, Seconds(argc, argv, 3, 10000));
  }
  if (command == L"tip" && argc <= 3) return Tip(Seconds(argc, argv, 2, 10000));
  std::fputs(
      "usage: tarvolin_probe box read|press [SECONDS] | pids NAME |"
      " post MESSAGE WPARAM LPARAM | close CAPTION | menu open|none [SECONDS] |"
      " tip [SECONDS]\n",
      stderr);
  return 2;
}
