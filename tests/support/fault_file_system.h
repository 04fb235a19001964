// A file system for tests that does what the real one does (the files land in the test's
// temporary folder) until a call the test chose fails: the Nth open, write, rename, folder
// creation, read or removal, or every call from the Nth on, with the status and the
// system's words the test gives. So failures that would need a full disk, a read-only
// mount, missing rights or a crash run on every platform, under Wine too, and for any user.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"

namespace pelmora::testing {

class FaultFileSystem : public platform::FileSystem {
 public:
  enum class Call {
    kOpen,        // OpenForAppend, CreateNewFile, OpenForUpdate
    kWrite,       // WritableFile::Write, UpdatableFile::WriteAt
    kRename,      // Rename
    kMakeFolder,  // MakeFolder
    kRead,        // ReadWholeFile, ReadFileTail, UpdatableFile::ReadAt
    kRemove,      // Remove
    // Any call of the kinds above: with `and_later`, the machine stopping at that call, for
    // a crash at each step of a sequence of calls.
    kAny,
  };

  struct Fault {
    Call call = Call::kOpen;
    // The Nth call of that kind fails, counting from 1 from when the fault is armed...
    int nth = 1;
    // ... and with `and_later` every call after it too (a full disk, a read-only tree).
    bool and_later = false;
    // Only calls on a path that contains this text count; empty: every call counts.
    std::wstring path_part;
    platform::FileStatus status = platform::FileStatus::kIoError;
    std::string text = "injected failure";
  };

  // Works on `real`, which must outlive this object.
  explicit FaultFileSystem(platform::FileSystem& real = platform::DefaultFileSystem());

  // Arms `fault` beside the faults armed already; the first one that strikes decides.
  void Fail(Fault fault);
  // Disarms every fault: from now on each call is the real one's.
  void Heal();

  platform::FileResult OpenForAppend(const std::wstring& path, const std::wstring& root,
                                     std::unique_ptr<platform::WritableFile>* file) override;
  platform::FileResult CreateNewFile(const std::wstring& path, const std::wstring& like,
                                     const std::wstring& root,
                                     std::unique_ptr<platform::WritableFile>* file) override;
  platform::FileResult OpenForUpdate(const std::wstring& path, const std::wstring& root,
                                     std::unique_ptr<platform::UpdatableFile>* file) override;
  platform::FileResult ReadWholeFile(const std::wstring& path, const std::wstring& root,
                                     std::string* bytes) override;
  platform::FileResult ReadFileTail(const std::wstring& path, const std::wstring& root,
                                    size_t max_bytes, std::string* bytes, int64_t* start) override;
  platform::FileResult Rename(const std::wstring& from, const std::wstring& to,
                              const std::wstring& root) override;
  platform::FileResult Remove(const std::wstring& path, const std::wstring& root) override;
  platform::FileResult MakeFolder(const std::wstring& path, const std::wstring& root) override;
  platform::FileResult FindFolder(const std::wstring& path, const std::wstring& root) override;
  platform::FileResult ListFolder(const std::wstring& folder,
                                  std::vector<platform::FolderEntry>* entries) override;
  bool PathExists(const std::wstring& path) override;
  bool FileHeldByOtherProgram(const std::wstring& path) override;

  // Bytes written through files this object opened (Write and WriteAt that went through).
  int64_t bytes_written() const { return bytes_written_; }
  void CountWritten(size_t bytes) { bytes_written_ += static_cast<int64_t>(bytes); }

  // The fault that strikes the call `call` on `path`, counting the call; nullptr when it
  // goes through. (Used by the files this object opens.)
  const Fault* Strike(Call call, const std::wstring& path);

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
  };

  // Wraps a file the real file system opened so that its writes can fail too.
  platform::FileResult Opened(const std::wstring& path, platform::FileResult result,
                              std::unique_ptr<platform::WritableFile>* file);

  platform::FileSystem& real_;
  std::vector<Armed> armed_;
  int64_t bytes_written_ = 0;
};

}  // namespace pelmora::testing
