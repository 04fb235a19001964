// Win32 files and folders behind platform/files.h: the system calls of SystemFileSystem,
// through the wide calls so that any folder name works whatever the ANSI code page.
#include <windows.h>
// <windows.h> names ReplaceFileW so; our ReplaceFile is another routine.
#undef ReplaceFile
#include <aclapi.h>
#include <sddl.h>

#include <climits>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {

const wchar_t kPathSeparator = L'\\';

namespace {

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A file read now and then while its writer replaces it by renaming a new one over it (the
// server's status file, read by the launcher): the rename must not fail while it is open.
constexpr DWORD kShareAll = kShareReadWrite | FILE_SHARE_DELETE;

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

// A failure with the system's error `code`.
FileResult Failure(DWORD code) {
  const FileStatus status =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileStatus::kNotFound
      : code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS  ? FileStatus::kExists
                                                                   : FileStatus::kIoError;
  return {status, SystemErrorText(code)};
}

FileResult LinkRefused() { return {FileStatus::kIoError, kLinkRefused}; }
FileResult HardLinkRefused() { return {FileStatus::kIoError, kHardLinkRefused}; }

// True when below a (non-empty) root the open file `file` has another name besides the one
// it was opened by (see files.h).
bool HasOtherLinks(HANDLE file, const std::wstring& root) {
  BY_HANDLE_FILE_INFORMATION info{};
  return !root.empty() && GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks > 1;
}

bool IsFolderPath(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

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

// Writes all of `bytes` at the end of the file as it is at each write, whoever else writes
// to it.
bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    OVERLAPPED end{};
    end.Offset = end.OffsetHigh = 0xFFFFFFFF;
    if (!WriteFile(file, bytes.data(), chunk, &written, &end) || written == 0) {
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

// A file open for writing; every write appends.
class Win32File : public WritableFile {
 public:
  explicit Win32File(HANDLE file) : file_(file) {}
  ~Win32File() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

  int64_t Size() const override {
    LARGE_INTEGER size{};
    if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
  }

  FileResult Write(std::string_view bytes) override {
    if (file_ == INVALID_HANDLE_VALUE) return {FileStatus::kIoError, "file not open"};
    const int64_t before = Size();
    if (WriteAll(file_, bytes)) return {};
    FileResult failed{FileStatus::kIoError, SystemErrorText(GetLastError())};
    LARGE_INTEGER length{};
    length.QuadPart = before;
    if (before >= 0 && SetFilePointerEx(file_, length, nullptr, FILE_BEGIN)) SetEndOfFile(file_);
    return failed;
  }

  FileResult CutBack(int64_t length) override {
    if (file_ == INVALID_HANDLE_VALUE) return {FileStatus::kIoError, "file not open"};
    const int64_t size = Size();
    if (length < 0 || size < length) return {FileStatus::kIoError, "no such length"};
    LARGE_INTEGER position{};
    position.QuadPart = length;
    if (!SetFilePointerEx(file_, position, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) {
      return Failure(GetLastError());
    }
    return {};
  }

  FileResult Flush() override {
    if (file_ == INVALID_HANDLE_VALUE) return {FileStatus::kIoError, "file not open"};
    return FlushFileBuffers(file_) ? FileResult{} : Failure(GetLastError());
  }

  FileResult Close() override {
    if (file_ == INVALID_HANDLE_VALUE) return {FileStatus::kIoError, "file not open"};
    return CloseHandle(std::exchange(file_, INVALID_HANDLE_VALUE)) ? FileResult{}
                                                                   : Failure(GetLastError());
  }

 private:
  HANDLE file_;
};

// A file open for reading and writing at offsets.
class Win32UpdatableFile : public UpdatableFile {
 public:
  explicit Win32UpdatableFile(HANDLE file) : file_(file) {}
  ~Win32UpdatableFile() override { CloseHandle(file_); }

  int64_t Size() const override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file_, &size)) return -1;
    return static_cast<int64_t>(size.QuadPart);
  }

  FileResult ReadAt(int64_t offset, size_t length, std::string* bytes) override {
    bytes->assign(length, '\0');
    size_t done = 0;
    while (done < length) {
      const uint64_t at = static_cast<uint64_t>(offset) + done;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      const DWORD chunk =
          length - done > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length - done);
      DWORD got = 0;
      if (!ReadFile(file_, bytes->data() + done, chunk, &got, &where)) {
        return Failure(GetLastError());
      }
      if (got == 0) return {FileStatus::kIoError, "the file ends before the bytes read"};
      done += got;
    }
    return {};
  }

  FileResult WriteAt(int64_t offset, std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const uint64_t at = static_cast<uint64_t>(offset) + done;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      const DWORD chunk =
          bytes.size() - done > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size() - done);
      DWORD written = 0;
      if (!WriteFile(file_, bytes.data() + done, chunk, &written, &where) || written == 0) {
        return Failure(GetLastError());
      }
      done += written;
    }
    return {};
  }

  FileResult Flush() override {
    return FlushFileBuffers(file_) ? FileResult{} : Failure(GetLastError());
  }

 private:
  HANDLE file_;
};

}  // namespace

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

FileResult SystemFileSystem::OpenForAppend(const std::wstring& path, const std::wstring& root,
                                           std::unique_ptr<WritableFile>* file) {
  file->reset();
  if (LinkBelowRoot(path, root)) return LinkRefused();
  // Write access rather than append-only, so that a failed write can be cut off again;
  // every write still goes to the end of the file.
  HANDLE opened = CreateFileW(path.c_str(), GENERIC_WRITE, kShareReadWrite, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return Failure(GetLastError());
  if (HasOtherLinks(opened, root)) {
    CloseHandle(opened);
    return HardLinkRefused();
  }
  *file = std::make_unique<Win32File>(opened);
  return {};
}

FileResult SystemFileSystem::OpenForUpdate(const std::wstring& path, const std::wstring& root,
                                           std::unique_ptr<UpdatableFile>* file) {
  file->reset();
  if (LinkBelowRoot(path, root)) return LinkRefused();
  if (IsFolderPath(path)) return Failure(ERROR_ACCESS_DENIED);
  // Readers may look at the file meanwhile; nobody else may write it.
  HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return Failure(GetLastError());
  if (HasOtherLinks(opened, root)) {
    CloseHandle(opened);
    return HardLinkRefused();
  }
  *file = std::make_unique<Win32UpdatableFile>(opened);
  return {};
}

FileResult SystemFileSystem::CreateNewFile(const std::wstring& path, const std::wstring& like,
                                           const std::wstring& root,
                                           std::unique_ptr<WritableFile>* file) {
  file->reset();
  // A Windows file takes the rights of its folder, so `like` lends nothing; a link in its
  // place below a root is refused all the same.
  if (LinkBelowRoot(like.empty() ? path : like, root)) return LinkRefused();
  // Made here, never opened if it is there (a link included); nobody else may open it
  // before it is complete.
  HANDLE made = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (made == INVALID_HANDLE_VALUE) return Failure(GetLastError());
  *file = std::make_unique<Win32File>(made);
  return {};
}

FileResult SystemFileSystem::ReadWholeFile(const std::wstring& path, const std::wstring& root,
                                           std::string* bytes) {
  bytes->clear();
  if (LinkBelowRoot(path, root)) return LinkRefused();
  HANDLE file = OpenForReading(path, kShareReadWrite);
  if (file == INVALID_HANDLE_VALUE) return Failure(GetLastError());
  if (HasOtherLinks(file, root)) {
    CloseHandle(file);
    return HardLinkRefused();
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
  if (ReadToEnd(file, bytes)) return {};
  bytes->clear();
  return Failure(GetLastError());
}

FileResult SystemFileSystem::ReadFileTail(const std::wstring& path, const std::wstring& root,
                                          size_t max_bytes, std::string* bytes, int64_t* start) {
  bytes->clear();
  *start = 0;
  if (LinkBelowRoot(path, root)) return LinkRefused();
  HANDLE file = OpenForReading(path, kShareAll);
  if (file == INVALID_HANDLE_VALUE) return Failure(GetLastError());
  if (HasOtherLinks(file, root)) {
    CloseHandle(file);
    return HardLinkRefused();
  }
  struct Closer {
    HANDLE file;
    ~Closer() { CloseHandle(file); }
  } closer{file};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return Failure(GetLastError());
  const auto length = static_cast<uint64_t>(size.QuadPart);
  LARGE_INTEGER offset{};
  offset.QuadPart = length > max_bytes ? static_cast<LONGLONG>(length - max_bytes) : 0;
  if (!SetFilePointerEx(file, offset, nullptr, FILE_BEGIN)) return Failure(GetLastError());
  bytes->resize(max_bytes < length ? max_bytes : static_cast<size_t>(length));
  size_t got = 0;
  while (got < bytes->size()) {
    const size_t left = bytes->size() - got;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD read = 0;
    if (!ReadFile(file, bytes->data() + got, chunk, &read, nullptr)) {
      const DWORD code = GetLastError();
      bytes->clear();
      return Failure(code);
    }
    if (read == 0) break;  // the file was cut meanwhile
    got += read;
  }
  bytes->resize(got);
  *start = offset.QuadPart;
  return {};
}

FileResult SystemFileSystem::Rename(const std::wstring& from, const std::wstring& to,
                                    const std::wstring& root) {
  if (LinkBelowRoot(to, root)) return LinkRefused();
  // Write-through: the call returns only once the move itself is on the disk.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return Failure(GetLastError());
}

FileResult SystemFileSystem::Remove(const std::wstring& path, const std::wstring& root) {
  if (LinkBelowRoot(path, root)) return LinkRefused();
  return DeleteFileW(path.c_str()) ? FileResult{} : Failure(GetLastError());
}

FileResult SystemFileSystem::MakeFolder(const std::wstring& path, const std::wstring& root) {
  if (LinkBelowRoot(path, root)) return LinkRefused();
  return CreateDirectoryW(path.c_str(), nullptr) ? FileResult{} : Failure(GetLastError());
}

FileResult SystemFileSystem::FindFolder(const std::wstring& path, const std::wstring& root) {
  if (LinkBelowRoot(path, root)) return LinkRefused();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Failure(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  return {FileStatus::kExists, SystemErrorText(ERROR_DIRECTORY)};
}

FileResult SystemFileSystem::ListFolder(const std::wstring& folder,
                                        std::vector<FolderEntry>* entries) {
  entries->clear();
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(JoinPath(folder, L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // An empty drive root has not even "." in it.
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND && IsFolderPath(folder)) return {};
    return Failure(code);
  }
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries->push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return {};
}

bool SystemFileSystem::PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool SystemFileSystem::FileHeldByOtherProgram(const std::wstring& path) {
  if (!PathExists(path)) return false;
  // Exclusive sharing fails while any other handle to the file is open.
  HANDLE file = OpenForReading(path, 0);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return false;
}

namespace {

// The groups whose reading of a file means that any local account may read it.
struct WideGroup {
  WELL_KNOWN_SID_TYPE type;
  const char* name;
  const char* sid;
};
constexpr WideGroup kWideGroups[] = {
    {WinBuiltinUsersSid, "Users", "S-1-5-32-545"},
    {WinWorldSid, "Everyone", "S-1-1-0"},
    {WinAuthenticatedUserSid, "Authenticated Users", "S-1-5-11"},
};
// What reads a file's data, as an access entry may grant it.
constexpr ACCESS_MASK kReadsData = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

bool IsGroup(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// The text form ("S-1-5-21-...") of the account that runs this process; empty when unknown.
std::string OwnAccountSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  std::string text;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    char* sid_text = nullptr;
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text)) {
      text = sid_text;
      LocalFree(sid_text);
    }
  }
  CloseHandle(token);
  return text;
}

}  // namespace

bool DiskSpace(const std::wstring& path, uint64_t* available, uint64_t* total) {
  *available = *total = 0;
  ULARGE_INTEGER caller_free, size;
  if (!GetDiskFreeSpaceExW(path.c_str(), &caller_free, &size, nullptr)) return false;
  *available = caller_free.QuadPart;
  *total = size.QuadPart;
  return true;
}

std::string OtherReadersOf(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::string();
  }
  constexpr size_t kGroups = sizeof kWideGroups / sizeof kWideGroups[0];
  bool allowed[kGroups] = {}, denied[kGroups] = {};
  if (dacl == nullptr) {
    // No access list at all: everybody may do everything.
    allowed[1] = true;
  } else {
    // In order, as the system checks them: a denial before an allowance takes the read
    // away (one for Everyone from every group).
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) continue;
      const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
      if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      ACCESS_MASK mask = 0;
      PSID sid = nullptr;
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        mask = ace->Mask;
        sid = &ace->SidStart;
      } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
        auto* ace = static_cast<ACCESS_DENIED_ACE*>(entry);
        mask = ace->Mask;
        sid = &ace->SidStart;
      } else {
        continue;
      }
      if ((mask & kReadsData) == 0) continue;
      const bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
      for (size_t g = 0; g < kGroups; ++g) {
        const bool everyone = kWideGroups[g].type != WinWorldSid && IsGroup(sid, WinWorldSid);
        if (!IsGroup(sid, kWideGroups[g].type) && !(everyone && !allows)) continue;
        if (allows && !denied[g]) allowed[g] = true;
        if (!allows && !allowed[g]) denied[g] = true;
      }
    }
  }
  LocalFree(descriptor);
  std::string readers;
  for (size_t g = 0; g < kGroups; ++g) {
    if (!allowed[g]) continue;
    if (!readers.empty()) readers += ", ";
    readers += kWideGroups[g].name;
  }
  return readers;
}

std::string OwnerOnlyCommand(const std::wstring& path) {
  // Without inherited entries; full control for Administrators and SYSTEM, reading for this
  // account; the wide groups' own entries removed. Group SIDs, since their names are
  // translated on a Chinese Windows.
  // Appended piece by piece: GCC 12 at -O3 takes a literal before a string for an overlap.
  std::string quoted = "\"";
  quoted += WideToAnsi(path);
  quoted += '"';
  std::string command = "icacls ";
  command += quoted;
  command += " /inheritance:r /grant:r *S-1-5-32-544:F *S-1-5-18:F";
  const std::string self = OwnAccountSid();
  if (!self.empty()) {
    command += " *";
    command += self;
    command += ":R";
  }
  command += " && icacls ";
  command += quoted;
  command += " /remove:g";
  for (const WideGroup& group : kWideGroups) {
    command += " *";
    command += group.sid;
  }
  return command;
}

}  // namespace platform
