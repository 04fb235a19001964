// POSIX files and folders behind platform/files.h. Paths are converted to UTF-8.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {

const wchar_t kPathSeparator = L'/';

namespace {

std::string Native(const std::wstring& path) { return WideToAnsi(path); }

bool IsFolderPath(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all of `bytes`. False when a write failed; errno then says why (0 when a write took
// nothing). `*written` gets the number of bytes that went out either way.
bool WriteAll(int fd, std::string_view bytes, size_t* written = nullptr) {
  size_t done = 0;
  bool complete = true;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      complete = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return complete;
}

// The system's words for an error; a link refused below a root says so plainly.
std::string SystemErrorText(int code) {
  return code == ELOOP ? std::string(kLinkRefused) : std::string(std::strerror(code));
}

// Keeps errno across a close.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// What of `path` lies below `root`, without the separator between them. False (errno
// EXDEV) when `path` is not inside `root`.
bool BelowRoot(const std::string& path, const std::string& root, std::string* relative) {
  const bool inside = path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
                      (path[root.size()] == '/' || root.back() == '/');
  if (!inside) {
    errno = EXDEV;
    return false;
  }
  *relative = path.substr(root.size());
  while (!relative->empty() && relative->front() == '/') relative->erase(0, 1);
  return !relative->empty() || (errno = EXDEV, false);
}

// Opens the folder `name` in the open folder `dir` without following a link: a link there
// fails with ELOOP (O_DIRECTORY alone would call it ENOTDIR, as for a file).
int OpenFolderAt(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 && errno == ENOTDIR && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  }
  return fd;
}

// Opens `relative` below the open folder `dir` without following any link: a link in the
// way fails with ELOOP. One call where the kernel resolves beneath a folder by itself
// (openat2), otherwise one level at a time.
int OpenBelow(int dir, const std::string& relative, int flags, mode_t mode) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
#endif
  int current = dir;
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash - start);
    int next = -1;
    if (part == "." || part == "..") {
      errno = EXDEV;
    } else if (slash == std::string::npos) {
      next = openat(current, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } else if (part.empty()) {
      start = slash + 1;
      continue;
    } else {
      next = OpenFolderAt(current, part.c_str());
    }
    if (current != dir) CloseKeepingErrno(current);
    if (next < 0 || slash == std::string::npos) return next;
    current = next;
    start = slash + 1;
  }
}

// Opens `path`, which lies below `root`, following no link below it (see files.h); an
// empty root opens `path` as it is.
int OpenInTree(const std::string& path, const std::string& root, int flags, mode_t mode = 0) {
  if (root.empty()) return open(path.c_str(), flags | O_CLOEXEC, mode);
  std::string relative;
  if (!BelowRoot(path, root, &relative)) return -1;
  const int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const int fd = OpenBelow(dir, relative, flags, mode);
  CloseKeepingErrno(dir);
  return fd;
}

// The folder that holds `path` (the root itself when `path` lies directly in it), opened.
int OpenFolderOf(const std::string& path, const std::string& root) {
  const size_t cut = path.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  std::string trimmed_root = root;
  while (trimmed_root.size() > 1 && trimmed_root.back() == '/') trimmed_root.pop_back();
  if (root.empty() || folder == trimmed_root) {
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return OpenInTree(folder, root, O_RDONLY | O_DIRECTORY);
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
  std::string path(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return std::wstring();
  path.resize(static_cast<size_t>(n));
  return AnsiToWide(path);
}

bool PathExists(const std::wstring& path) {
  struct stat st {};
  return stat(Native(path).c_str(), &st) == 0;
}

bool MakeFolder(const std::wstring& path) { return mkdir(Native(path).c_str(), 0777) == 0; }

bool MakeFolderPath(const std::wstring& path, int* error, const std::wstring& root) {
  if (!root.empty()) {
    // The root as the operator named it, links and all; below it, level by level, each one
    // made where it is missing and opened without following a link.
    if (!MakeFolderPath(root, error)) return false;
    const std::string native_root = Native(root);
    std::string relative;
    if (!BelowRoot(Native(path), native_root, &relative)) {
      *error = errno;
      return false;
    }
    int current = open(native_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
      *error = errno;
      return false;
    }
    // Nearly always the whole path is there already: one look settles it.
    const int whole = OpenBelow(current, relative, O_RDONLY | O_DIRECTORY, 0);
    if (whole >= 0) {
      close(whole);
      close(current);
      return true;
    }
    size_t start = 0;
    while (start < relative.size()) {
      size_t slash = relative.find('/', start);
      if (slash == std::string::npos) slash = relative.size();
      const std::string part = relative.substr(start, slash - start);
      start = slash + 1;
      if (part.empty()) continue;
      int next = part == ".." ? (errno = EXDEV, -1) : OpenFolderAt(current, part.c_str());
      if (next < 0 && errno == ENOENT &&
          (mkdirat(current, part.c_str(), 0777) == 0 || errno == EEXIST)) {
        next = OpenFolderAt(current, part.c_str());
      }
      if (next < 0) {
        *error = errno == ELOOP     ? kErrorLinkRefused
                 : errno == ENOTDIR ? kErrorAlreadyExists
                                    : errno;
        close(current);
        return false;
      }
      close(current);
      current = next;
    }
    close(current);
    return true;
  }
  std::string native = Native(path);
  *error = 0;
  if (native.empty()) {
    *error = ENOENT;
    return false;
  }
  // Nearly always the whole path is there already: one look settles it.
  if (IsFolderPath(native)) return true;
  // Make each level in turn; levels that exist as folders are passed by.
  for (size_t end = 1; end <= native.size(); ++end) {
    if (end < native.size() && native[end] != '/') continue;
    if (native[end - 1] == '/') continue;
    std::string level = native.substr(0, end);
    if (mkdir(level.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) {
      *error = errno;
      return false;
    }
    if (!IsFolderPath(level)) {
      *error = kErrorAlreadyExists;
      return false;
    }
  }
  return true;
}

bool ListFolder(const std::wstring& folder, std::vector<FolderEntry>* entries) {
  entries->clear();
  std::string native = Native(folder);
  DIR* dir = opendir(native.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry item;
    item.name = AnsiToWide(name);
    item.is_folder = IsFolderPath(native + "/" + name);
    entries->push_back(std::move(item));
  }
  closedir(dir);
  return true;
}

bool CreateEmptyFile(const std::wstring& path) {
  int fd = open(Native(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  close(fd);
  return true;
}

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(const std::wstring& path, const std::wstring& root) {
  Close();
  int fd = OpenInTree(Native(path), Native(root), O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) {
    error_ = SystemErrorText(errno);
    return false;
  }
  handle_ = fd;
  return true;
}

int64_t AppendFile::Size() const {
  if (handle_ < 0) return -1;
  struct stat st {};
  if (fstat(static_cast<int>(handle_), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool AppendFile::Write(std::string_view bytes) {
  if (handle_ < 0) {
    error_ = "file not open";
    return false;
  }
  // Every write appends at the end, so what a failed call left behind is the last
  // `written` bytes of the file: they are cut off again. Nothing is asked of the file
  // system while the writes succeed.
  const int fd = static_cast<int>(handle_);
  size_t written = 0;
  if (WriteAll(fd, bytes, &written)) return true;
  error_ = errno != 0 ? std::string(std::strerror(errno)) : std::string("nothing was written");
  const int64_t size = Size();
  if (written > 0 && size >= static_cast<int64_t>(written)) {
    int ignored = ftruncate(fd, static_cast<off_t>(size - static_cast<int64_t>(written)));
    (void)ignored;
  }
  return false;
}

void AppendFile::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

TextFileReader::~TextFileReader() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool TextFileReader::Open(const std::wstring& path) {
  int fd = open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = fd;
  buffer_.clear();
  position_ = 0;
  eof_seen_ = false;
  at_end_ = false;
  return true;
}

// Reads the rest of the file and turns each CR LF into LF, as text mode does.
bool TextFileReader::Fill() {
  if (eof_seen_) return false;
  std::string raw;
  char chunk[8192];
  for (;;) {
    ssize_t n = read(static_cast<int>(handle_), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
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
  int fd = open(Native(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  bool ok = WriteAll(fd, bytes);
  return close(fd) == 0 && ok;
}

bool ReadWholeFile(const std::wstring& path, std::string* bytes, std::string* error,
                   const std::wstring& root) {
  bytes->clear();
  int fd = OpenInTree(Native(path), Native(root), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    *error = SystemErrorText(fd < 0 ? errno : EISDIR);
    if (fd >= 0) close(fd);
    return false;
  }
  // Closed however the read ends, also when the bytes do not fit in memory (std::bad_alloc
  // from the string, which the caller handles).
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  bytes->reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      bytes->clear();
      return false;
    }
    if (n == 0) break;
    bytes->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool ReplaceFile(const std::wstring& path, std::string_view bytes, std::string* error,
                 const std::wstring& root) {
  const std::string native = Native(path);
  const std::string name = native.substr(native.rfind('/') + 1);
  // Everything happens inside the file's folder, opened once: what the names below mean
  // cannot change in between.
  const int folder = OpenFolderOf(native, Native(root));
  if (folder < 0) {
    *error = SystemErrorText(errno);
    return false;
  }
  // The old file's permissions go to the new one. Below a root, a link in the file's place
  // is refused; elsewhere (the launcher's Pelmora.ini) the link's target lends its mode.
  struct stat old {};
  const bool confined = !root.empty();
  const bool has_old = fstatat(folder, name.c_str(), &old, confined ? AT_SYMLINK_NOFOLLOW : 0) == 0;
  if (has_old && S_ISLNK(old.st_mode)) {
    *error = kLinkRefused;
    close(folder);
    return false;
  }
  // A fresh name that nothing stands on: the file is made here, never opened.
  std::string fresh;
  int fd = -1;
  for (int attempt = 0; attempt < kFreshNames && fd < 0; ++attempt) {
    fresh = name + ".new" + (attempt > 0 ? std::to_string(attempt) : std::string());
    fd = openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = SystemErrorText(errno);
    close(folder);
    return false;
  }
  bool ok =
      (!has_old || fchmod(fd, old.st_mode & 07777) == 0) && WriteAll(fd, bytes) && fsync(fd) == 0;
  if (!ok) *error = SystemErrorText(errno);
  if (close(fd) != 0 && ok) {
    ok = false;
    *error = SystemErrorText(errno);
  }
  if (ok && renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) {
    ok = false;
    *error = SystemErrorText(errno);
  }
  if (!ok) {
    unlinkat(folder, fresh.c_str(), 0);
    close(folder);
    return false;
  }
  // The rename itself lasts only once the folder is on the disk too.
  fsync(folder);
  close(folder);
  return true;
}

bool FileHeldByOtherProgram(const std::wstring& path) {
  size_t cut = path.rfind(kPathSeparator);
  std::wstring folder = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
  std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  return PathExists(path) && PathExists(folder + L".~lock." + name + L"#");
}

}  // namespace platform
