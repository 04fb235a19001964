// Files and folders as the server uses them: append-and-close writes, text-mode reads,
// folder creation and listing, and the running executable's path.
//
// Paths are wide text. Every call opens and closes what it needs; nothing stays open
// between calls except inside the RAII classes below.
//
// Trees of our own: where a call takes a `root`, `path` lies inside that folder, and no
// folder or file of `path` below the root may be a symbolic link (on Windows, a reparse
// point: a symbolic link or a junction). Such a path is refused as a file that cannot be
// opened, with kLinkRefused as the reason, so that nothing planted in the records tree or
// the event log's folder can send a write outside it. The root itself is the operator's
// choice and may be a link. An empty root puts no such limit on `path`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The separator between path parts ('\\' on Windows, '/' on POSIX).
extern const wchar_t kPathSeparator;

// `folder` + separator + `name`.
std::wstring JoinPath(std::wstring_view folder, std::wstring_view name);
// Everything before the last separator of `path` (empty when there is none).
std::wstring FolderOf(std::wstring_view path);

// The full path of the running executable.
std::wstring ExecutablePath();

// True when anything (file or folder) exists under `path`.
bool PathExists(const std::wstring& path);

// The reason given for a path refused because a link stands in it.
inline constexpr char kLinkRefused[] = "a symbolic link in the path is refused";
// Error code of MakeFolderPath for such a path.
constexpr int kErrorLinkRefused = 1921;  // Windows' ERROR_CANT_RESOLVE_FILENAME

// Creates one folder; its parent must exist. False when it could not be made, also when
// something already exists under that name.
bool MakeFolder(const std::wstring& path);

// Error code of MakeFolderPath when something that is not a folder stands in the way
// (Windows' ERROR_ALREADY_EXISTS).
constexpr int kErrorAlreadyExists = 183;

// Creates `path` and every missing parent. True when the folder exists afterwards. On
// failure `*error` gets kErrorAlreadyExists when a file stands where a folder should be,
// kErrorLinkRefused for a link below `root`, another non-zero code otherwise.
bool MakeFolderPath(const std::wstring& path, int* error, const std::wstring& root = {});

struct FolderEntry {
  std::wstring name;
  bool is_folder = false;
};
// Lists the entries of `folder`, "." and ".." left out. False when it cannot be read.
bool ListFolder(const std::wstring& folder, std::vector<FolderEntry>* entries);

// Creates an empty file (truncating one that is there). False when it cannot be made.
bool CreateEmptyFile(const std::wstring& path);

// A file opened for appending bytes as they are, without newline translation.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it when missing. False on failure; ErrorText()
  // then says why.
  bool Open(const std::wstring& path, const std::wstring& root = {});
  // The file's length in bytes (the position at its end); -1 when unknown.
  int64_t Size() const;
  // Appends `bytes` in one write. False when not all of it was written; the file is then
  // cut back to its length before the call, so that a full disk leaves no torn line.
  bool Write(std::string_view bytes);
  void Close();
  // The reason of the last failure, in the system's words.
  const std::string& ErrorText() const { return error_; }

 private:
  intptr_t handle_ = -1;
  std::string error_;
};

// A file read in text mode: CR LF arrives as LF.
class TextFileReader {
 public:
  TextFileReader() = default;
  ~TextFileReader();
  TextFileReader(const TextFileReader&) = delete;
  TextFileReader& operator=(const TextFileReader&) = delete;

  bool Open(const std::wstring& path);
  // Reads the next line as fgets does: at most `capacity` - 1 bytes, the LF kept when it
  // fits; a longer line comes in several reads. Returns false (and an empty `line`) when
  // the end of the file was already reached.
  bool ReadLine(size_t capacity, std::string* line);
  // True once a read has met the end of the file.
  bool AtEnd() const { return at_end_; }
  // Overwrites what was read (a file that holds a secret leaves no copy in memory).
  void Wipe();

 private:
  bool Fill();

  intptr_t handle_ = -1;
  std::string buffer_;
  size_t position_ = 0;
  bool eof_seen_ = false;
  bool at_end_ = false;
};

// Creates (or truncates) `path` and writes `text` in text mode: every LF becomes CR LF.
bool WriteTextFile(const std::wstring& path, std::string_view text);

// Reads the whole file at `path` into `*bytes`, as it is. False when it cannot be opened or
// read (also when `path` is a folder); `*error` then says why in the system's words and
// `*bytes` is empty. A file too large for the memory at hand throws std::bad_alloc, the file
// being closed all the same.
bool ReadWholeFile(const std::wstring& path, std::string* bytes, std::string* error,
                   const std::wstring& root = {});

// Puts `bytes` in place of the file at `path`, creating it when missing, so that `path`
// names the whole old file or the whole new one at every moment, even across a crash or a
// power cut: the bytes go to a new file beside it, made for this call alone under a fresh
// name (`path` + ".new", or ".new1" ... when that is taken: nothing that stands there
// already is opened), which is flushed to the disk and then replaces the old file in one
// step, with the old file's permissions. On failure the old file is as it was, the new one
// is removed, and `*error` says why.
inline constexpr int kFreshNames = 100;
bool ReplaceFile(const std::wstring& path, std::string_view bytes, std::string* error,
                 const std::wstring& root = {});

// True when another program holds the file at `path` open for editing, so that a new
// version must not be put in its place. Windows: opening it with exclusive sharing fails
// with a sharing violation. POSIX has no such locks; there the lock file that a
// spreadsheet program keeps beside the file (".~lock.NAME#", LibreOffice) is the sign,
// which a crashed program can leave behind. False for a missing file.
bool FileHeldByOtherProgram(const std::wstring& path);

}  // namespace platform
