// Files and folders as the server uses them: append-and-close writes, text-mode reads,
// folder creation and listing, and the running executable's path.
//
// Paths are wide text. Every call opens and closes what it needs; nothing stays open
// between calls except inside the RAII classes below.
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

// Creates one folder; its parent must exist. False when it could not be made, also when
// something already exists under that name.
bool MakeFolder(const std::wstring& path);

// Error code of MakeFolderPath when something that is not a folder stands in the way
// (Windows' ERROR_ALREADY_EXISTS).
constexpr int kErrorAlreadyExists = 183;

// Creates `path` and every missing parent. True when the folder exists afterwards. On
// failure `*error` gets kErrorAlreadyExists when a file stands where a folder should be,
// another non-zero code otherwise.
bool MakeFolderPath(const std::wstring& path, int* error);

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
  bool Open(const std::wstring& path);
  // The file's length in bytes (the position at its end); -1 when unknown.
  int64_t Size() const;
  // Appends `bytes` in one write. False when not all of it was written.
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

}  // namespace platform
