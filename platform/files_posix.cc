// POSIX files and folders behind platform/files.h: the system calls of SystemFileSystem.
// Paths are converted to UTF-8.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {

const wchar_t kPathSeparator = L'/';

namespace {

std::string Native(const std::wstring& path) { return WideToAnsi(path); }

bool IsFolderPath(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last part of `path`.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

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

// A failure with the system's error `code`; a path through a file names nothing.
FileResult Failure(int code) {
  const FileStatus status = code == ENOENT || code == ENOTDIR ? FileStatus::kNotFound
                            : code == EEXIST                  ? FileStatus::kExists
                                                              : FileStatus::kIoError;
  return {status, SystemErrorText(code)};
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

// True when the open file `fd` is a file with another name besides the one it was opened
// by (see files.h). A folder's links are its subfolders: they do not count.
bool HasOtherLinks(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

// Opens a file as OpenInTree does; below a root, a file with another link is closed again
// and refused (`*refused` set, -1 returned).
int OpenFileInTree(const std::string& path, const std::string& root, int flags, bool* refused,
                   mode_t mode = 0) {
  *refused = false;
  const int fd = OpenInTree(path, root, flags, mode);
  if (fd < 0 || root.empty() || !HasOtherLinks(fd)) return fd;
  close(fd);
  *refused = true;
  return -1;
}

FileResult HardLinkRefused() { return {FileStatus::kIoError, kHardLinkRefused}; }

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

// A file open for writing; every write appends.
class PosixFile : public WritableFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) close(fd_);
  }

  int64_t Size() const override {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  FileResult Write(std::string_view bytes) override {
    if (fd_ < 0) return {FileStatus::kIoError, "file not open"};
    // Every write appends at the end, so what a failed call left behind is the last
    // `written` bytes of the file: they are cut off again. Nothing is asked of the file
    // system while the writes succeed.
    size_t written = 0;
    if (WriteAll(fd_, bytes, &written)) return {};
    FileResult failed{FileStatus::kIoError, errno != 0 ? std::string(std::strerror(errno))
                                                       : std::string("nothing was written")};
    const int64_t size = Size();
    if (written > 0 && size >= static_cast<int64_t>(written)) {
      int ignored = ftruncate(fd_, static_cast<off_t>(size - static_cast<int64_t>(written)));
      (void)ignored;
    }
    return failed;
  }

  FileResult CutBack(int64_t length) override {
    if (fd_ < 0) return {FileStatus::kIoError, "file not open"};
    const int64_t size = Size();
    if (length < 0 || size < length) return {FileStatus::kIoError, "no such length"};
    return ftruncate(fd_, static_cast<off_t>(length)) == 0 ? FileResult{} : Failure(errno);
  }

  FileResult Flush() override {
    if (fd_ < 0) return {FileStatus::kIoError, "file not open"};
    return fsync(fd_) == 0 ? FileResult{} : Failure(errno);
  }

  FileResult Close() override {
    if (fd_ < 0) return {FileStatus::kIoError, "file not open"};
    const int fd = std::exchange(fd_, -1);
    return close(fd) == 0 ? FileResult{} : Failure(errno);
  }

 private:
  int fd_;
};

// A file open for reading and writing at offsets.
class PosixUpdatableFile : public UpdatableFile {
 public:
  explicit PosixUpdatableFile(int fd) : fd_(fd) {}
  ~PosixUpdatableFile() override { close(fd_); }

  int64_t Size() const override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  FileResult ReadAt(int64_t offset, size_t length, std::string* bytes) override {
    bytes->assign(length, '\0');
    size_t done = 0;
    while (done < length) {
      const ssize_t n = pread(fd_, bytes->data() + done, length - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failure(errno);
      if (n == 0) return {FileStatus::kIoError, "the file ends before the bytes read"};
      done += static_cast<size_t>(n);
    }
    return {};
  }

  FileResult WriteAt(int64_t offset, std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failure(n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // The data and what reading it needs (the length), not the times: a commit flushes twice.
  FileResult Flush() override { return fdatasync(fd_) == 0 ? FileResult{} : Failure(errno); }

 private:
  int fd_;
};

}  // namespace

std::wstring ExecutablePath() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return std::wstring();
  path.resize(static_cast<size_t>(n));
  return AnsiToWide(path);
}

FileResult SystemFileSystem::OpenForAppend(const std::wstring& path, const std::wstring& root,
                                           std::unique_ptr<WritableFile>* file) {
  file->reset();
  bool refused = false;
  const int fd =
      OpenFileInTree(Native(path), Native(root), O_WRONLY | O_CREAT | O_APPEND, &refused, 0666);
  if (refused) return HardLinkRefused();
  if (fd < 0) return Failure(errno);
  *file = std::make_unique<PosixFile>(fd);
  return {};
}

FileResult SystemFileSystem::OpenForUpdate(const std::wstring& path, const std::wstring& root,
                                           std::unique_ptr<UpdatableFile>* file) {
  file->reset();
  bool refused = false;
  const int fd = OpenFileInTree(Native(path), Native(root), O_RDWR, &refused);
  if (refused) return HardLinkRefused();
  if (fd < 0) return Failure(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Failure(EISDIR);
  }
  *file = std::make_unique<PosixUpdatableFile>(fd);
  return {};
}

FileResult SystemFileSystem::CreateNewFile(const std::wstring& path, const std::wstring& like,
                                           const std::wstring& root,
                                           std::unique_ptr<WritableFile>* file) {
  file->reset();
  const std::string native = Native(path);
  const std::string name = NameOf(native);
  // Everything happens inside the file's folder, opened once: what the names below mean
  // cannot change in between.
  const int folder = OpenFolderOf(native, Native(root));
  if (folder < 0) return Failure(errno);
  // The permissions of the file beside it go to the new one. Below a root, a link in its
  // place is refused; elsewhere (the launcher's Pelmora.ini) the link's target lends its mode.
  struct stat old {};
  const bool has_old = !like.empty() && fstatat(folder, NameOf(Native(like)).c_str(), &old,
                                                root.empty() ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  if (has_old && S_ISLNK(old.st_mode)) {
    close(folder);
    return {FileStatus::kIoError, kLinkRefused};
  }
  const int fd =
      openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int code = errno;
    close(folder);
    return Failure(code);
  }
  if (has_old && fchmod(fd, old.st_mode & 07777) != 0) {
    const int code = errno;
    close(fd);
    unlinkat(folder, name.c_str(), 0);
    close(folder);
    return Failure(code);
  }
  close(folder);
  *file = std::make_unique<PosixFile>(fd);
  return {};
}

FileResult SystemFileSystem::ReadWholeFile(const std::wstring& path, const std::wstring& root,
                                           std::string* bytes) {
  bytes->clear();
  bool refused = false;
  int fd = OpenFileInTree(Native(path), Native(root), O_RDONLY, &refused);
  if (refused) return HardLinkRefused();
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int code = fd < 0 ? errno : EISDIR;
    if (fd >= 0) close(fd);
    return Failure(code);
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
      bytes->clear();
      return Failure(errno);
    }
    if (n == 0) break;
    bytes->append(chunk, static_cast<size_t>(n));
  }
  return {};
}

FileResult SystemFileSystem::ReadFileTail(const std::wstring& path, const std::wstring& root,
                                          size_t max_bytes, std::string* bytes, int64_t* start) {
  bytes->clear();
  *start = 0;
  bool refused = false;
  int fd = OpenFileInTree(Native(path), Native(root), O_RDONLY, &refused);
  if (refused) return HardLinkRefused();
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int code = fd < 0 ? errno : EISDIR;
    if (fd >= 0) close(fd);
    return Failure(code);
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  const auto size = static_cast<uint64_t>(st.st_size);
  const off_t offset = size > max_bytes ? static_cast<off_t>(size - max_bytes) : 0;
  bytes->resize(max_bytes < size ? max_bytes : static_cast<size_t>(size));
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n =
        pread(fd, bytes->data() + got, bytes->size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes->clear();
      return Failure(errno);
    }
    if (n == 0) break;  // the file was cut meanwhile
    got += static_cast<size_t>(n);
  }
  bytes->resize(got);
  *start = offset;
  return {};
}

FileResult SystemFileSystem::Rename(const std::wstring& from, const std::wstring& to,
                                    const std::wstring& root) {
  const std::string native = Native(to);
  const int folder = OpenFolderOf(native, Native(root));
  if (folder < 0) return Failure(errno);
  if (renameat(folder, NameOf(Native(from)).c_str(), folder, NameOf(native).c_str()) != 0) {
    const int code = errno;
    close(folder);
    return Failure(code);
  }
  // The rename itself lasts only once the folder is on the disk too.
  fsync(folder);
  close(folder);
  return {};
}

FileResult SystemFileSystem::Remove(const std::wstring& path, const std::wstring& root) {
  const std::string native = Native(path);
  const int folder = OpenFolderOf(native, Native(root));
  if (folder < 0) return Failure(errno);
  const bool removed = unlinkat(folder, NameOf(native).c_str(), 0) == 0;
  const int code = errno;
  close(folder);
  return removed ? FileResult{} : Failure(code);
}

FileResult SystemFileSystem::MakeFolder(const std::wstring& path, const std::wstring& root) {
  const std::string native = Native(path);
  if (root.empty()) return mkdir(native.c_str(), 0777) == 0 ? FileResult{} : Failure(errno);
  // Below a root, inside the parent opened without following a link.
  const std::string name = NameOf(native);
  if (name == "." || name == "..") return Failure(EXDEV);
  const int folder = OpenFolderOf(native, Native(root));
  if (folder < 0) return Failure(errno);
  const bool made = mkdirat(folder, name.c_str(), 0777) == 0;
  const int code = errno;
  close(folder);
  return made ? FileResult{} : Failure(code);
}

FileResult SystemFileSystem::FindFolder(const std::wstring& path, const std::wstring& root) {
  const std::string native = Native(path);
  struct stat st {};
  if (root.empty()) {
    if (stat(native.c_str(), &st) != 0) return Failure(errno);
  } else {
    // Opened without following a link; a link at the end is refused too.
    const int fd = OpenInTree(native, Native(root), O_PATH);
    if (fd < 0) return Failure(errno);
    const bool seen = fstat(fd, &st) == 0;
    const int code = errno;
    close(fd);
    if (!seen) return Failure(code);
    if (S_ISLNK(st.st_mode)) return Failure(ELOOP);
  }
  return S_ISDIR(st.st_mode) ? FileResult{}
                             : FileResult{FileStatus::kExists, std::strerror(ENOTDIR)};
}

FileResult SystemFileSystem::ListFolder(const std::wstring& folder,
                                        std::vector<FolderEntry>* entries) {
  entries->clear();
  std::string native = Native(folder);
  DIR* dir = opendir(native.c_str());
  if (dir == nullptr) return Failure(errno);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry item;
    item.name = AnsiToWide(name);
    item.is_folder = IsFolderPath(native + "/" + name);
    entries->push_back(std::move(item));
  }
  closedir(dir);
  return {};
}

bool SystemFileSystem::PathExists(const std::wstring& path) {
  struct stat st {};
  return stat(Native(path).c_str(), &st) == 0;
}

bool SystemFileSystem::FileHeldByOtherProgram(const std::wstring& path) {
  size_t cut = path.rfind(kPathSeparator);
  std::wstring folder = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
  std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  return PathExists(path) && PathExists(folder + L".~lock." + name + L"#");
}

bool DiskSpace(const std::wstring& path, uint64_t* available, uint64_t* total) {
  *available = *total = 0;
  struct statvfs vfs;
  if (::statvfs(WideToAnsi(path).c_str(), &vfs) != 0) return false;
  *available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  *total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return true;
}

std::string OtherReadersOf(const std::wstring& path) {
  struct stat st;
  if (::stat(WideToAnsi(path).c_str(), &st) != 0) return std::string();
  const bool group = (st.st_mode & S_IRGRP) != 0, others = (st.st_mode & S_IROTH) != 0;
  if (group && others) return "group, others";
  if (group) return "group";
  if (others) return "others";
  return std::string();
}

std::string OwnerOnlyCommand(const std::wstring& path) {
  // Quoted for a POSIX shell: a quote inside becomes '\''.
  std::string quoted = "'";
  for (const char c : WideToAnsi(path)) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  // Readable by its owner only, the file must belong to this account, or this process could
  // not read it any more.
  struct stat st;
  const uid_t self = ::geteuid();
  if (::stat(WideToAnsi(path).c_str(), &st) != 0 || st.st_uid == self) {
    return "chmod 600 " + quoted;
  }
  const struct passwd* account = ::getpwuid(self);
  const std::string owner = account != nullptr ? account->pw_name : std::to_string(self);
  return "chown " + owner + " " + quoted + " && chmod 600 " + quoted;
}

}  // namespace platform
