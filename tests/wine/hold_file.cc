// hold_file PATH HELD_MARK RELEASE_MARK
// Opens PATH for reading with no sharing at all, as a spreadsheet program holds an open
// workbook, then creates the file HELD_MARK and keeps PATH open until a file RELEASE_MARK
// appears (two minutes at most). Exit status 0 when PATH was held, 1 when it could not be.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr || count != 4) {
    std::fputs("usage: hold_file PATH HELD_MARK RELEASE_MARK\n", stderr);
    return 2;
  }
  HANDLE held =
      CreateFileW(args[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open the file (error %lu)\n", GetLastError());
    return 1;
  }
  HANDLE mark = CreateFileW(args[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  for (int i = 0; i < 12000 && GetFileAttributesW(args[3]) == INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(10);
  }
  CloseHandle(held);
  return 0;
}
