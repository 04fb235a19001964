// press_box read|press [CAPTION]
// Waits up to 30 seconds for a message box with the caption CAPTION ("注意" unless given).
// "read" writes the box's text to stdout in UTF-8 and leaves the box up; "press" confirms
// it with its OK button. Exit status 0 when the box was found, 1 when none appeared.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

// Message boxes are dialogs of the system's dialog class.
constexpr wchar_t kDialogClass[] = L"#32770";

BOOL CALLBACK CollectText(HWND child, LPARAM into) {
  wchar_t class_name[32] = {};
  GetClassNameW(child, class_name, 32);
  if (lstrcmpiW(class_name, L"Static") != 0) return TRUE;
  int length = GetWindowTextLengthW(child);
  if (length <= 0) return TRUE;
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(child, text.data(), length + 1)));
  *reinterpret_cast<std::wstring*>(into) += text;
  return TRUE;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count < 2 || count > 3) {
    std::fputs("usage: press_box read|press [CAPTION]\n", stderr);
    return 2;
  }
  const std::wstring action = args[1];
  const std::wstring caption = count == 3 ? args[2] : L"\u6ce8\u610f";
  // The box is found once it is shown with its text: a dialog exists a moment before its
  // controls have their texts.
  HWND box = nullptr;
  std::wstring text;
  for (int i = 0; i < 3000; ++i, Sleep(10)) {
    box = FindWindowW(kDialogClass, caption.c_str());
    if (box == nullptr || !IsWindowVisible(box)) continue;
    text.clear();
    EnumChildWindows(box, CollectText, reinterpret_cast<LPARAM>(&text));
    if (!text.empty()) break;
  }
  if (box == nullptr || text.empty()) return 1;
  if (action == L"read") {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8.data(), static_cast<DWORD>(utf8.size()),
              &written, nullptr);
    return 0;
  }
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
  for (int i = 0; i < 3000 && IsWindow(box); ++i) Sleep(10);
  return IsWindow(box) ? 1 : 0;
}
