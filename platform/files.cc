// What both platforms share of platform/files.h: paths, folder paths, whole-file
// replacement and text mode, written once over the FileSystem calls.
#include "platform/files.h"

#include "platform/process.h"

namespace platform {
namespace {

// Windows takes '/' as a separator too; on POSIX both are '/'.
bool IsSeparator(wchar_t c) { return c == kPathSeparator || c == L'/'; }

// Where the first folder that could be made begins: after a leading separator, and on
// Windows after a drive ("C:" or "C:\") or after the server and share of a UNC path
// ("\\server\share\").
size_t RootLength(std::wstring_view path) {
  if (path.empty()) return 0;
  const bool windows_paths = kPathSeparator == L'\\';
  if (windows_paths && path.size() >= 2 && path[1] == L':') {
    return path.size() > 2 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (windows_paths && path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t at = 2;
    for (int part = 0; part < 2 && at < path.size(); ++part) {
      while (at < path.size() && !IsSeparator(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  return IsSeparator(path[0]) ? 1 : 0;
}

// Makes the one level `level` unless a folder is there; a file there is kExists.
FileResult MakeLevel(FileSystem& files, const std::wstring& level, const std::wstring& root) {
  FileResult found = files.FindFolder(level, root);
  if (found.status != FileStatus::kNotFound) return found;
  FileResult made = files.MakeFolder(level, root);
  // Someone else may have made it in the meantime.
  if (made.status == FileStatus::kExists && files.FindFolder(level, root).ok()) return {};
  return made;
}

std::wstring FreshName(const std::wstring& path, int attempt) {
  return path + L".new" + (attempt > 0 ? std::to_wstring(attempt) : std::wstring());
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

FileSystem& DefaultFileSystem() {
  static SystemFileSystem files;
  return files;
}

FileResult MakeFolderPath(FileSystem& files, const std::wstring& path, const std::wstring& root) {
  size_t first = RootLength(path);
  if (!root.empty()) {
    // The root as the operator named it; below it, each level on its own.
    if (FileResult made = MakeFolderPath(files, root); !made.ok()) return made;
    first = root.size();
  }
  // Nearly always the whole path is there already: one look settles it.
  FileResult whole = files.FindFolder(path, root);
  if (whole.status != FileStatus::kNotFound) return whole;
  // Make each missing level in turn; levels that exist as folders are passed by, as
  // MakeSureDirectoryPathExists does.
  for (size_t end = first + 1; end < path.size(); ++end) {
    if (!IsSeparator(path[end]) || IsSeparator(path[end - 1])) continue;
    if (FileResult made = MakeLevel(files, path.substr(0, end), root); !made.ok()) return made;
  }
  if (FileResult made = MakeLevel(files, path, root); !made.ok()) return made;
  // A drive that is not there, or a link put in place in the meantime.
  return files.FindFolder(path, root);
}

FileResult ReplaceFile(FileSystem& files, const std::wstring& path, std::string_view bytes,
                       const std::wstring& root) {
  // A fresh name that nothing stands on: the file is made there, never opened.
  std::unique_ptr<WritableFile> file;
  std::wstring fresh;
  FileResult result;
  for (int attempt = 0; attempt < kFreshNames; ++attempt) {
    fresh = FreshName(path, attempt);
    result = files.CreateNewFile(fresh, path, root, &file);
    if (result.status != FileStatus::kExists) break;
  }
  if (!result.ok()) return result;
  result = file->Write(bytes);
  if (result.ok()) result = file->Flush();
  FileResult closed = file->Close();
  if (result.ok()) result = std::move(closed);
  if (result.ok()) result = files.Rename(fresh, path, root);
  if (!result.ok()) files.Remove(fresh, root);
  return result;
}

FileResult WriteTextFile(FileSystem& files, const std::wstring& path, std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  return ReplaceFile(files, path, bytes);
}

TextFileReader::TextFileReader(FileSystem& files) : files_(files) {}

TextFileReader::~TextFileReader() { Wipe(); }

bool TextFileReader::Open(const std::wstring& path) {
  std::string raw;
  FileResult read = files_.ReadWholeFile(path, {}, &raw);
  if (!read.ok()) return false;
  Wipe();
  // Each CR LF becomes LF, as text mode does. Unlike the C runtime's text mode on Windows,
  // a Ctrl-Z byte is text like any other.
  buffer_.reserve(raw.size());
  const size_t first = std::string_view(raw).starts_with(kUtf8ByteOrderMark)
                           ? std::string_view(kUtf8ByteOrderMark).size()
                           : 0;
  for (size_t i = first; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    buffer_.push_back(raw[i]);
  }
  WipeMemory(raw.data(), raw.size());
  open_ = true;
  at_end_ = false;
  return true;
}

void TextFileReader::Wipe() {
  WipeMemory(buffer_.data(), buffer_.size());
  buffer_.clear();
  position_ = 0;
}

bool TextFileReader::ReadLine(size_t capacity, std::string* line) {
  line->clear();
  if (!open_ || capacity < 2) return false;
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

}  // namespace platform
