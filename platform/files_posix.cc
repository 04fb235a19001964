// POSIX files and folders behind platform/files.h. Paths are converted to UTF-8.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool MakeFolderPath(const std::wstring& path, int* error) {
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

bool AppendFile::Open(const std::wstring& path) {
  Close();
  int fd = open(Native(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = std::strerror(errno);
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

bool ReadWholeFile(const std::wstring& path, std::string* bytes, std::string* error) {
  bytes->clear();
  int fd = open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    *error = std::strerror(fd < 0 ? errno : EISDIR);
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

bool ReplaceFile(const std::wstring& path, std::string_view bytes, std::string* error) {
  const std::string native = Native(path);
  const std::string fresh = native + ".new";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat old {};
  bool ok = (stat(native.c_str(), &old) != 0 || fchmod(fd, old.st_mode & 07777) == 0) &&
            WriteAll(fd, bytes) && fsync(fd) == 0;
  if (!ok) *error = std::strerror(errno);
  if (close(fd) != 0 && ok) {
    ok = false;
    *error = std::strerror(errno);
  }
  if (ok && rename(fresh.c_str(), native.c_str()) != 0) {
    ok = false;
    *error = std::strerror(errno);
  }
  if (!ok) {
    unlink(fresh.c_str());
    return false;
  }
  // The rename itself lasts only once the folder is on the disk too.
  int folder = open(Native(FolderOf(path).empty() ? L"." : FolderOf(path)).c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

bool FileHeldByOtherProgram(const std::wstring& path) {
  size_t cut = path.rfind(kPathSeparator);
  std::wstring folder = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
  std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  return PathExists(path) && PathExists(folder + L".~lock." + name + L"#");
}

}  // namespace platform
