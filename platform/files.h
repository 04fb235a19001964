// Files and folders as the server uses them: the file system, an interface injected like the
// clock so that tests can make any call fail, and the routines written once over it
// (whole-file replacement, text-mode reading and writing, folder paths, path joining).
//
// Paths are wide text. Every call opens and closes what it needs; nothing stays open
// between calls except the WritableFile objects below.
//
// Trees of our own: where a call takes a `root`, `path` lies inside that folder, and no
// folder or file of `path` below the root may be a symbolic link (on Windows, a reparse
// point: a symbolic link or a junction). Such a path is refused as an I/O error with
// kLinkRefused as its text, so that nothing planted in the records tree or the event log's
// folder can send a write outside it. Likewise a file below the root that has more than one
// link (a hard link: the same file under another name, perhaps outside the tree) is not
// opened, with kHardLinkRefused as its text. The root itself is the operator's choice and
// may be a link. An empty root puts no such limit on `path`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Who besides the file's owner may read the file at `path` (a link followed), in words for
// the event log; empty when nobody else may, or when the file cannot be examined (a missing
// file holds nothing to read). POSIX: "group", "others" or "group, others", by the file's
// permission bits (an access list's extra entries show in the group bits). Windows: those of
// Users, Everyone and Authenticated Users to whom an allowing entry of the file's access list
// grants the reading of its data (a file without an access list: "Everyone"); Administrators
// and SYSTEM may read every file anyway.
std::string OtherReadersOf(const std::wstring& path);
// How the operator makes the file at `path` readable by its owner only (the account that
// runs this process, with Administrators and SYSTEM on Windows): a command to run.
std::string OwnerOnlyCommand(const std::wstring& path);

// The space of the disk (file system) that holds `path`: what this process may still use and
// the whole size, in bytes. False when it cannot be read (both are then 0).
bool DiskSpace(const std::wstring& path, uint64_t* available, uint64_t* total);

// The text of a path refused because a link stands in it.
inline constexpr char kLinkRefused[] = "a symbolic link in the path is refused";
// The text of a file refused because it has more than one link.
inline constexpr char kHardLinkRefused[] = "a file with more than one link is refused";

// How a call on the file system ended.
enum class FileStatus {
  kOk,
  kNotFound,  // the file or folder, or a folder on its way, is not there
  kExists,    // something stands where a new file or folder was to be made
  kIoError,   // anything else: no right, no space, a link refused, a folder for a file...
};

// The outcome of a call on the file system: its status and, for a failure, the reason in
// the system's words (ANSI code page), as the event log quotes it.
struct FileResult {
  FileStatus status = FileStatus::kOk;
  std::string text;

  bool ok() const { return status == FileStatus::kOk; }
};

// A file open for writing, closed when the object goes. Every write goes to the end of the
// file, whoever else writes to it.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // The file's length in bytes (the position at its end); -1 when unknown.
  virtual int64_t Size() const = 0;
  // Appends `bytes` in one write. On failure the file is cut back to its length before the
  // call, so that a full disk leaves no torn line.
  virtual FileResult Write(std::string_view bytes) = 0;
  // Cuts the file back to its first `length` bytes: lines written and then taken back. Fails
  // when `length` is negative or beyond the file's end.
  virtual FileResult CutBack(int64_t length) = 0;
  // Returns once what was written is on the disk.
  virtual FileResult Flush() = 0;
  // Closes the file; a failure can mean that written bytes did not reach the disk. Writes
  // after it fail.
  virtual FileResult Close() = 0;
};

// A file open for reading and writing in place, closed when the object goes: what a file
// that is changed a few sectors at a time needs (the month's workbook).
class UpdatableFile {
 public:
  virtual ~UpdatableFile() = default;
  // The file's length in bytes; -1 when unknown.
  virtual int64_t Size() const = 0;
  // Reads `length` bytes from `offset` into `*bytes`; fails (an I/O error) when the file
  // ends before.
  virtual FileResult ReadAt(int64_t offset, size_t length, std::string* bytes) = 0;
  // Writes `bytes` at `offset`, the file growing when that lies at or beyond its end. A
  // failed call may have written part of them.
  virtual FileResult WriteAt(int64_t offset, std::string_view bytes) = 0;
  // Returns once what was written is on the disk.
  virtual FileResult Flush() = 0;
};

struct FolderEntry {
  std::wstring name;
  bool is_folder = false;
};

// The file system: only the calls that the system makes differently on each platform.
// Each says what it does on success; on failure it changes nothing on disk and leaves its
// out-parameter empty, unless it says otherwise.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` for appending bytes as they are (no newline translation), creating it when
  // missing. A folder there is an I/O error.
  virtual FileResult OpenForAppend(const std::wstring& path, const std::wstring& root,
                                   std::unique_ptr<WritableFile>* file) = 0;
  // Makes the new file `path` and opens it for writing; nothing else may open it while it is
  // open (Windows). kExists when anything stands there already, a link included: that is
  // never opened. When `like` names a file beside it, the new file gets that file's
  // permissions (POSIX); below a root, a link in `like`'s place is refused.
  virtual FileResult CreateNewFile(const std::wstring& path, const std::wstring& like,
                                   const std::wstring& root,
                                   std::unique_ptr<WritableFile>* file) = 0;
  // Opens the existing file `path` for reading and writing in place (no newline
  // translation). A folder is an I/O error; a missing file kNotFound.
  virtual FileResult OpenForUpdate(const std::wstring& path, const std::wstring& root,
                                   std::unique_ptr<UpdatableFile>* file) = 0;
  // Reads the whole file at `path` into `*bytes`, as it is. A folder is an I/O error. A file
  // too large for the memory at hand throws std::bad_alloc, the file being closed all the
  // same.
  virtual FileResult ReadWholeFile(const std::wstring& path, const std::wstring& root,
                                   std::string* bytes) = 0;
  // Reads the last `max_bytes` bytes of the file at `path` (all of it when it is no longer)
  // into `*bytes`, as they are, and sets `*start` to where they begin in the file (0: the
  // file from its first byte). A file that grows meanwhile gives at most `max_bytes`. A
  // folder is an I/O error; on failure `*start` is 0. Another program may rename a file over
  // it meanwhile (Windows too), and the bytes are then the old file's.
  virtual FileResult ReadFileTail(const std::wstring& path, const std::wstring& root,
                                  size_t max_bytes, std::string* bytes, int64_t* start) = 0;
  // Gives the file `from` the name `to` in the same folder, in one step, replacing a file
  // that `to` names; returns once the new name is on the disk.
  virtual FileResult Rename(const std::wstring& from, const std::wstring& to,
                            const std::wstring& root) = 0;
  // Removes the file `path`.
  virtual FileResult Remove(const std::wstring& path, const std::wstring& root) = 0;
  // Makes the one folder `path`; its parent must exist (kNotFound otherwise). kExists when
  // anything stands there already.
  virtual FileResult MakeFolder(const std::wstring& path, const std::wstring& root) = 0;
  // Ok when `path` is a folder; kNotFound when nothing is there, kExists when something
  // that is not a folder is.
  virtual FileResult FindFolder(const std::wstring& path, const std::wstring& root) = 0;
  // The entries of `folder`, "." and ".." left out.
  virtual FileResult ListFolder(const std::wstring& folder, std::vector<FolderEntry>* entries) = 0;
  // True when anything (file or folder) exists under `path`.
  virtual bool PathExists(const std::wstring& path) = 0;
  // True when another program holds the file at `path` open for editing, so that a new
  // version must not be put in its place. Windows: opening it with exclusive sharing fails
  // with a sharing violation. POSIX has no such locks; there the lock file that a
  // spreadsheet program keeps beside the file (".~lock.NAME#", LibreOffice) is the sign,
  // which a crashed program can leave behind. False for a missing file.
  virtual bool FileHeldByOtherProgram(const std::wstring& path) = 0;
};

// The system's own file system.
class SystemFileSystem : public FileSystem {
 public:
  FileResult OpenForAppend(const std::wstring& path, const std::wstring& root,
                           std::unique_ptr<WritableFile>* file) override;
  FileResult CreateNewFile(const std::wstring& path, const std::wstring& like,
                           const std::wstring& root, std::unique_ptr<WritableFile>* file) override;
  FileResult OpenForUpdate(const std::wstring& path, const std::wstring& root,
                           std::unique_ptr<UpdatableFile>* file) override;
  FileResult ReadWholeFile(const std::wstring& path, const std::wstring& root,
                           std::string* bytes) override;
  FileResult ReadFileTail(const std::wstring& path, const std::wstring& root, size_t max_bytes,
                          std::string* bytes, int64_t* start) override;
  FileResult Rename(const std::wstring& from, const std::wstring& to,
                    const std::wstring& root) override;
  FileResult Remove(const std::wstring& path, const std::wstring& root) override;
  FileResult MakeFolder(const std::wstring& path, const std::wstring& root) override;
  FileResult FindFolder(const std::wstring& path, const std::wstring& root) override;
  FileResult ListFolder(const std::wstring& folder, std::vector<FolderEntry>* entries) override;
  bool PathExists(const std::wstring& path) override;
  bool FileHeldByOtherProgram(const std::wstring& path) override;
};

// One SystemFileSystem for the whole process, for code that is handed no file system.
FileSystem& DefaultFileSystem();

// --- Written once over any file system ---------------------------------------------------

// Creates `path` and every missing parent. Ok when the folder exists afterwards; kExists
// when a file stands where a folder should be. With a root, the root is made as it is named
// (links and all), and no level below it may be a link.
FileResult MakeFolderPath(FileSystem& files, const std::wstring& path,
                          const std::wstring& root = {});

// Puts `bytes` in place of the file at `path`, creating it when missing, so that `path`
// names the whole old file or the whole new one at every moment, even across a crash or a
// power cut: the bytes go to a new file beside it, made for this call alone under a fresh
// name (`path` + ".new", or ".new1" ... when that is taken: nothing that stands there
// already is opened), which is flushed to the disk and then replaces the old file in one
// step, with the old file's permissions. On failure the old file is as it was and the new
// one is removed.
inline constexpr int kFreshNames = 100;
FileResult ReplaceFile(FileSystem& files, const std::wstring& path, std::string_view bytes,
                       const std::wstring& root = {});

// Puts `text` in place of the file at `path` (as ReplaceFile does) in text mode: every LF
// becomes CR LF.
FileResult WriteTextFile(FileSystem& files, const std::wstring& path, std::string_view text);

// What an editor that saves "UTF-8 with signature" puts before the first line.
inline constexpr char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

// A file read in text mode: CR LF arrives as LF. The file is read whole when opened. A
// UTF-8 byte-order mark at its start is passed over: it belongs to no line, and a key at
// the start of the first line is found behind it. The bytes after it are read as they are.
class TextFileReader {
 public:
  // Reads through `files`, which must outlive the reader.
  explicit TextFileReader(FileSystem& files);
  ~TextFileReader();
  TextFileReader(const TextFileReader&) = delete;
  TextFileReader& operator=(const TextFileReader&) = delete;

  // False when the file cannot be read (also when `path` is a folder).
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
  FileSystem& files_;
  bool open_ = false;
  std::string buffer_;
  size_t position_ = 0;
  bool at_end_ = false;
};

}  // namespace platform
