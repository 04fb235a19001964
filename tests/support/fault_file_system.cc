// The fault-injecting file system: every call goes to the real one unless an armed fault
// strikes it.
#include "tests/support/fault_file_system.h"

#include <utility>

namespace pelmora::testing {
namespace {

using platform::FileResult;

// The words are copied into the result, so it stays valid after the armed fault it came from is
// cleared or moved.
FileResult Failure(const FaultFileSystem::Fault& fault) { return {fault.status, fault.text}; }

// A file of the real file system whose writes the faults can strike.
class FaultFile : public platform::WritableFile {
 public:
  // Takes over `real` but only refers to `files`, so the FaultFileSystem must outlive each file it
  // opened. `path` is the one given at opening: after a rename, faults still match this file by
  // its old path.
  FaultFile(FaultFileSystem& files, std::wstring path, std::unique_ptr<platform::WritableFile> real)
      : files_(files), path_(std::move(path)), real_(std::move(real)) {}

  int64_t Size() const override { return real_->Size(); }
  // A struck write leaves the file as it was, as a failed write of the real one does.
  FileResult Write(std::string_view bytes) override {
    // Asked anew at each write, so a fault armed or healed while the file is open takes effect
    // from the next write on.
    if (const auto* fault = files_.Strike(FaultFileSystem::Call::kWrite, path_)) {
      return Failure(*fault);
    }
    files_.CountWritten(bytes.size());
    return real_->Write(bytes);
  }
  // Cutting back, flushing and closing never ask Strike: they neither fail by a fault nor move its
  // count, not even one of kind kAny.
  FileResult CutBack(int64_t length) override { return real_->CutBack(length); }
  FileResult Flush() override { return real_->Flush(); }
  FileResult Close() override { return real_->Close(); }

 private:
  FaultFileSystem& files_;
  const std::wstring path_;
  std::unique_ptr<platform::WritableFile> real_;
};

// A file of the real file system open for update, whose reads and writes the faults can
// strike. A struck write writes nothing, so a fault armed "from the Nth write on" leaves the
// file as a crash after the N-1st write would.
class FaultUpdatableFile : public platform::UpdatableFile {
 public:
  FaultUpdatableFile(FaultFileSystem& files, std::wstring path,
                     std::unique_ptr<platform::UpdatableFile> real)
      : files_(files), path_(std::move(path)), real_(std::move(real)) {}

  int64_t Size() const override { return real_->Size(); }
  // A struck read returns before the real file is asked and leaves `*bytes` as the caller had it,
  // unlike ReadWholeFile, which clears it first.
  FileResult ReadAt(int64_t offset, size_t length, std::string* bytes) override {
    if (const auto* fault = files_.Strike(FaultFileSystem::Call::kRead, path_)) {
      return Failure(*fault);
    }
    return real_->ReadAt(offset, length, bytes);
  }
  FileResult WriteAt(int64_t offset, std::string_view bytes) override {
    if (const auto* fault = files_.Strike(FaultFileSystem::Call::kWrite, path_)) {
      return Failure(*fault);
    }
    files_.CountWritten(bytes.size());
    return real_->WriteAt(offset, bytes);
  }
  FileResult Flush() override { return real_->Flush(); }

 private:
  FaultFileSystem& files_;
  const std::wstring path_;
  std::unique_ptr<platform::UpdatableFile> real_;
};

}  // namespace

FaultFileSystem::FaultFileSystem(platform::FileSystem& real) : real_(real) {}

// The count starts at 0 here, so calls made before the arming don't matter to `nth`.
void FaultFileSystem::Fail(Fault fault) { armed_.push_back({std::move(fault), 0}); }

void FaultFileSystem::Heal() { armed_.clear(); }

// The result points into `armed_`: the next Fail may move the elements and Heal destroys them, so
// callers turn it into a FileResult at once.
const FaultFileSystem::Fault* FaultFileSystem::Strike(Call call, const std::wstring& path) {
  const Fault* struck = nullptr;
  for (Armed& armed : armed_) {
    const Fault& fault = armed.fault;
    if ((fault.call != call && fault.call != Call::kAny) ||
        path.find(fault.path_part) == std::wstring::npos) {
      continue;
    }
    // Counted for every matching fault, even when an earlier one has already struck, so the loop
    // must not stop at the first hit. A kAny fault has one count for all kinds: with `nth` 3, an
    // open, a write and a rename on matching paths make the rename fail.
    ++armed.seen;
    // With `nth` 2, the matching calls 1, 2, 3 give pass, fail, pass; with `and_later` they give
    // pass, fail, fail.
    const bool strikes = armed.seen == fault.nth || (fault.and_later && armed.seen > fault.nth);
    if (strikes && struck == nullptr) struck = &fault;
  }
  return struck;
}

FileResult FaultFileSystem::Opened(const std::wstring& path, FileResult result,
                                   std::unique_ptr<platform::WritableFile>* file) {
  // The real file moves out of `*file` into the wrapper, which then takes its place, so the
  // caller's later writes pass through Strike. After a failed open there may be nothing to wrap,
  // and `*file` stays as the real call left it.
  if (result.ok()) *file = std::make_unique<FaultFile>(*this, path, std::move(*file));
  return result;
}

FileResult FaultFileSystem::OpenForAppend(const std::wstring& path, const std::wstring& root,
                                          std::unique_ptr<platform::WritableFile>* file) {
  // Emptied before the fault is looked up, so a struck open can't leave the caller with a file
  // from an earlier call.
  file->reset();
  if (const Fault* fault = Strike(Call::kOpen, path)) return Failure(*fault);
  return Opened(path, real_.OpenForAppend(path, root, file), file);
}

FileResult FaultFileSystem::CreateNewFile(const std::wstring& path, const std::wstring& like,
                                          const std::wstring& root,
                                          std::unique_ptr<platform::WritableFile>* file) {
  file->reset();
  // Shares the kOpen count with OpenForAppend and OpenForUpdate: an append followed by a creation
  // are calls 1 and 2 for a fault that matches both paths.
  if (const Fault* fault = Strike(Call::kOpen, path)) return Failure(*fault);
  return Opened(path, real_.CreateNewFile(path, like, root, file), file);
}

FileResult FaultFileSystem::ReadWholeFile(const std::wstring& path, const std::wstring& root,
                                          std::string* bytes) {
  bytes->clear();
  if (const Fault* fault = Strike(Call::kRead, path)) return Failure(*fault);
  return real_.ReadWholeFile(path, root, bytes);
}

FileResult FaultFileSystem::ReadFileTail(const std::wstring& path, const std::wstring& root,
                                         size_t max_bytes, std::string* bytes, int64_t* start) {
  // Both outputs are set before the strike, so an injected failure leaves no bytes and a start of
  // 0.
  bytes->clear();
  *start = 0;
  if (const Fault* fault = Strike(Call::kRead, path)) return Failure(*fault);
  return real_.ReadFileTail(path, root, max_bytes, bytes, start);
}

FileResult FaultFileSystem::Rename(const std::wstring& from, const std::wstring& to,
                                   const std::wstring& root) {
  // Matched against the new name only: a fault whose `path_part` is found just in `from` neither
  // strikes nor counts this call.
  if (const Fault* fault = Strike(Call::kRename, to)) return Failure(*fault);
  return real_.Rename(from, to, root);
}

FileResult FaultFileSystem::Remove(const std::wstring& path, const std::wstring& root) {
  if (const Fault* fault = Strike(Call::kRemove, path)) return Failure(*fault);
  return real_.Remove(path, root);
}

FileResult FaultFileSystem::MakeFolder(const std::wstring& path, const std::wstring& root) {
  if (const Fault* fault = Strike(Call::kMakeFolder, path)) return Failure(*fault);
  return real_.MakeFolder(path, root);
}

// The lookups from here to FileHeldByOtherProgram bypass the faults, so a test can still inspect
// the folder while an `and_later` fault is in force.
FileResult FaultFileSystem::FindFolder(const std::wstring& path, const std::wstring& root) {
  return real_.FindFolder(path, root);
}

FileResult FaultFileSystem::ListFolder(const std::wstring& folder,
                                       std::vector<platform::FolderEntry>* entries) {
  return real_.ListFolder(folder, entries);
}

bool FaultFileSystem::PathExists(const std::wstring& path) { return real_.PathExists(path); }

bool FaultFileSystem::FileHeldByOtherProgram(const std::wstring& path) {
  return real_.FileHeldByOtherProgram(path);
}

FileResult FaultFileSystem::OpenForUpdate(const std::wstring& path, const std::wstring& root,
                                          std::unique_ptr<platform::UpdatableFile>* file) {
  file->reset();
  if (const Fault* fault = Strike(Call::kOpen, path)) return Failure(*fault);
  // Opened wraps only a WritableFile, so the wrapping is done here. The local keeps the unwrapped
  // file from the caller: `*file` is either empty or a FaultUpdatableFile.
  std::unique_ptr<platform::UpdatableFile> real;
  FileResult result = real_.OpenForUpdate(path, root, &real);
  if (result.ok()) *file = std::make_unique<FaultUpdatableFile>(*this, path, std::move(real));
  return result;
}

}  // namespace pelmora::testing
