// Win32 files and folders behind platform/files.h, through the wide calls so that any
// folder name works whatever the ANSI code page.
#include <windows.h>
// <windows.h> names ReplaceFileW so; our ReplaceFile is another routine.
#undef ReplaceFile

#include <climits>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {

const wchar_t kPathSeparator = L'\\';

namespace {

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t FromHandle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(handle);
}

// The system's text for an error code, in the ANSI code page, without its line end.
std::string SystemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "error " + std::to_string(code);
  return WideToAnsi(message);
}

bool IsFolderPath(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Where the first folder that could be made begins: after a drive ("C:" or "C:\") or after
// the server and share of a UNC path ("\\server\share\").
size_t RootLength(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':') return path.size() > 2 && IsSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t at = 2;
    for (int part = 0; part < 2 && at < path.size(); ++part) {
      while (at < path.size() && !IsSeparator(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  return IsSeparator(path[0]) ? 1 : 0;
}

// True when a folder or file of `path` below `root` is a reparse point (a symbolic link or
// a junction), or when `path` does not lie below `root` at all. An empty root: false.
bool LinkBelowRoot(const std::wstring& path, const std::wstring& root) {
  if (root.empty()) return false;
  size_t start = root.size();
  if (path.size() <= start || path.compare(0, start, root) != 0) return true;
  if (!IsSeparator(path[start]) && !IsSeparator(root.back())) return true;
  for (size_t end = start + 1; end <= path.size(); ++end) {
    if (end < path.size() && !IsSeparator(path[end])) continue;
    if (IsSeparator(path[end - 1])) continue;
    const std::wstring level = path.substr(0, end);
    const std::wstring_view name = std::wstring_view(level).substr(level.find_last_of(L"\\/") + 1);
    if (name == L"..") return true;
    const DWORD attributes = GetFileAttributesW(level.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;  // the rest is not there yet
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  }
  return false;
}

HANDLE OpenForReading(const std::wstring& path, DWORD share) {
  return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE CreateForWriting(const std::wstring& path, DWORD share) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes all of `bytes` at the file pointer, or with `at_end` at the end of the file as it
// is at each write, whoever else writes to it.
bool WriteAll(HANDLE file, std::string_view bytes, bool at_end = false) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    OVERLAPPED end{};
    end.Offset = end.OffsetHigh = 0xFFFFFFFF;
    if (!WriteFile(file, bytes.data(), chunk, &written, at_end ? &end : nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// Reads from the current position to the end; false on a read error.
bool ReadToEnd(HANDLE file, std::string* bytes) {
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) return true;
    bytes->append(chunk, got);
  }
}

}  // namespace

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  path.push_back(kPathSeparator);
  path.append(name);
  return path;
}

std::wstring FolderOf(std::wstring_view path) {
  size_t cut = path.rfind(kPathSeparator);
  return cut == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, cut));
}

std::wstring ExecutablePath() {
  // A path may be longer than MAX_PATH; a result that fills the buffer was cut.
  for (DWORD size = MAX_PATH; size < 65536; size *= 2) {
    std::wstring path(size, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), size);
    if (length == 0) return std::wstring();
    if (length < size) {
      path.resize(length);
      return path;
    }
  }
  return std::wstring();
}

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MakeFolder(const std::wstring& path) { return CreateDirectoryW(path.c_str(), nullptr) != 0; }

bool MakeFolderPath(const std::wstring& path, int* error, const std::wstring& root) {
  if (!root.empty()) {
    // The root as the operator named it; below it, no level may be a link, before or after
    // the missing ones are made.
    if (!MakeFolderPath(root, error)) return false;
    if (LinkBelowRoot(path, root) || !MakeFolderPath(path, error) || LinkBelowRoot(path, root)) {
      if (*error == 0) *error = kErrorLinkRefused;
      return false;
    }
    return true;
  }
  *error = 0;
  if (path.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  // Nearly always the whole path is there already: one look settles it.
  if (IsFolderPath(path)) return true;
  // Make each level in turn; levels that exist as folders are passed by, as
  // MakeSureDirectoryPathExists does.
  for (size_t end = RootLength(path) + 1; end <= path.size(); ++end) {
    if (end < path.size() && !IsSeparator(path[end])) continue;
    if (IsSeparator(path[end - 1])) continue;
    std::wstring level = path.substr(0, end);
    if (CreateDirectoryW(level.c_str(), nullptr)) continue;
    DWORD code = GetLastError();
    if (IsFolderPath(level)) continue;
    *error = PathExists(level) ? kErrorAlreadyExists : static_cast<int>(code);
    return false;
  }
  if (IsFolderPath(path)) return true;
  *error = ERROR_PATH_NOT_FOUND;  // a drive root that is not there
  return false;
}

bool ListFolder(const std::wstring& folder, std::vector<FolderEntry>* entries) {
  entries->clear();
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(JoinPath(folder, L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // An empty drive root has not even "." in it.
    return GetLastError() == ERROR_FILE_NOT_FOUND && IsFolderPath(folder);
  }
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries->push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

bool CreateEmptyFile(const std::wstring& path) {
  HANDLE file = CreateForWriting(path, kShareReadWrite);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::wstring& path, const std::wstring& root) {
  Close();
  if (LinkBelowRoot(path, root)) {
    error_ = kLinkRefused;
    return false;
  }
  // Write access rather than append-only, so that a failed write can be cut off again;
  // every write still goes to the end of the file.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kShareReadWrite, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = SystemErrorText(GetLastError());
    return false;
  }
  handle_ = FromHandle(file);
  return true;
}

int64_t AppendFile::Size() const {
  if (handle_ < 0) return -1;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(AsHandle(handle_), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool AppendFile::Write(std::string_view bytes) {
  if (handle_ < 0) {
    error_ = "file not open";
    return false;
  }
  const int64_t before = Size();
  if (WriteAll(AsHandle(handle_), bytes, /*at_end=*/true)) return true;
  error_ = SystemErrorText(GetLastError());
  LARGE_INTEGER length{};
  length.QuadPart = before;
  if (before >= 0 && SetFilePointerEx(AsHandle(handle_), length, nullptr, FILE_BEGIN)) {
    SetEndOfFile(AsHandle(handle_));
  }
  return false;
}

void AppendFile::Close() {
  if (handle_ >= 0) CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

TextFileReader::~TextFileReader() {
  if (handle_ >= 0) CloseHandle(AsHandle(handle_));
}

bool TextFileReader::Open(const std::wstring& path) {
  // A folder cannot be opened this way, so it fails here as it does on POSIX.
  HANDLE file = OpenForReading(path, kShareReadWrite);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (handle_ >= 0) CloseHandle(AsHandle(handle_));
  handle_ = FromHandle(file);
  buffer_.clear();
  position_ = 0;
  eof_seen_ = false;
  at_end_ = false;
  return true;
}

// Reads the rest of the file and turns each CR LF into LF, as text mode does. Unlike the
// C runtime's text mode, a Ctrl-Z byte is text like any other, as on POSIX.
bool TextFileReader::Fill() {
  if (eof_seen_) return false;
  std::string raw;
  ReadToEnd(AsHandle(handle_), &raw);
  eof_seen_ = true;
  buffer_.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    buffer_.push_back(raw[i]);
  }
  return true;
}

void TextFileReader::Wipe() {
  WipeMemory(buffer_.data(), buffer_.size());
  buffer_.clear();
  position_ = 0;
}

bool TextFileReader::ReadLine(size_t capacity, std::string* line) {
  line->clear();
  if (handle_ < 0 || capacity < 2) return false;
  if (!eof_seen_) Fill();
  if (position_ >= buffer_.size()) {
    at_end_ = true;
    return false;
  }
  while (line->size() + 1 < capacity) {
    if (position_ >= buffer_.size()) {
      at_end_ = true;
      break;
    }
    char c = buffer_[position_++];
    line->push_back(c);
    if (c == '\n') break;
  }
  return true;
}

bool WriteTextFile(const std::wstring& path, std::string_view text) {
  HANDLE file = CreateForWriting(path, kShareReadWrite);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  bool ok = WriteAll(file, bytes);
  return CloseHandle(file) && ok;
}

bool ReadWholeFile(const std::wstring& path, std::string* bytes, std::string* error,
                   const std::wstring& root) {
  bytes->clear();
  if (LinkBelowRoot(path, root)) {
    *error = kLinkRefused;
    return false;
  }
  HANDLE file = OpenForReading(path, kShareReadWrite);
  if (file == INVALID_HANDLE_VALUE) {
    *error = SystemErrorText(GetLastError());
    return false;
  }
  // Closed however the read ends, also when the bytes do not fit in memory (std::bad_alloc
  // from the string, which the caller handles): a handle left open would keep the file from
  // being replaced for the rest of the process.
  struct Closer {
    HANDLE file;
    ~Closer() { CloseHandle(file); }
  } closer{file};
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < INT_MAX) {
    bytes->reserve(static_cast<size_t>(size.QuadPart));
  }
  bool ok = ReadToEnd(file, bytes);
  if (!ok) {
    *error = SystemErrorText(GetLastError());
    bytes->clear();
  }
  return ok;
}

bool ReplaceFile(const std::wstring& path, std::string_view bytes, std::string* error,
                 const std::wstring& root) {
  if (LinkBelowRoot(path, root)) {
    *error = kLinkRefused;
    return false;
  }
  // A fresh name that nothing stands on: the file is made here, never opened. Nobody else
  // may open it before it is complete.
  std::wstring fresh;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kFreshNames && file == INVALID_HANDLE_VALUE; ++attempt) {
    fresh = path + L".new" + (attempt > 0 ? std::to_wstring(attempt) : std::wstring());
    file = CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    *error = SystemErrorText(GetLastError());
    return false;
  }
  bool ok = WriteAll(file, bytes) && FlushFileBuffers(file);
  if (!ok) *error = SystemErrorText(GetLastError());
  if (!CloseHandle(file) && ok) {
    ok = false;
    *error = SystemErrorText(GetLastError());
  }
  // Write-through: the call returns only once the move itself is on the disk.
  if (ok && !MoveFileExW(fresh.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    *error = SystemErrorText(GetLastError());
  }
  if (!ok) DeleteFileW(fresh.c_str());
  return ok;
}

bool FileHeldByOtherProgram(const std::wstring& path) {
  if (!PathExists(path)) return false;
  // Exclusive sharing fails while any other handle to the file is open.
  HANDLE file = OpenForReading(path, 0);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return false;
}

}  // namespace platform
