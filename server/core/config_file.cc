// The Pelmora.ini reader. Its rules are old and operators' files rely on them: keys are
// tested by prefix in a fixed order, the character after a key is skipped unseen, blanks
// around every "=" vanish, and AREACODE drops the last character it takes.
#include "server/core/config_file.h"

#include <cwctype>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "server/core/folders.h"
#include "server/core/format_text.h"

namespace pelmora {
namespace {

// A line is read into a 260-byte buffer: longer lines come in parts of 259 bytes, and
// every part is handled as a line of its own.
constexpr size_t kLineBuffer = 260;

void RemoveAll(std::wstring* line, std::wstring_view pair, wchar_t keep) {
  for (size_t at = line->find(pair); at != std::wstring::npos; at = line->find(pair, at)) {
    line->replace(at, 2, 1, keep);
    if (at > 0) --at;
  }
}

std::wstring WithoutLineEnd(std::wstring_view value) {
  if (!value.empty() && value.back() == L'\n') value.remove_suffix(1);
  return std::wstring(value);
}

std::wstring After(const std::wstring& line, size_t count) {
  return line.size() > count ? line.substr(count) : std::wstring();
}

void ApplyPath(platform::FileSystem& files, std::wstring value, const platform::Clock& clock,
               ServerSettings* settings) {
  settings->CdrPath = std::move(value);
  settings->UnusablePath.clear();
  // A PATH that cannot hold folders (it cannot be made, or a file stands there) is not
  // used: the records go under rec, and start-up says so.
  if (!EnsureFolderPath(files, settings->CdrPath)) {
    settings->UnusablePath = std::move(settings->CdrPath);
    settings->CdrPath.clear();
  }
  if (!settings->CdrPath.empty()) MakeTodaysDayFiles(files, settings->CdrPath, clock);
}

// `text` without the blanks at either end.
std::wstring TrimBlanks(std::wstring text) {
  while (!text.empty() && std::iswspace(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::iswspace(text[start])) ++start;
  return text.substr(start);
}

// KEY=value with a key of capital letters: kept for the alerter, which knows the keys.
void ApplyAlertLine(const std::wstring& text, ServerSettings* settings) {
  const size_t equals = text.find(L'=');
  if (equals == std::wstring::npos) return;
  for (size_t i = 0; i < equals; ++i) {
    if (text[i] < L'A' || text[i] > L'Z') return;
  }
  std::wstring value = TrimBlanks(WithoutLineEnd(After(text, equals + 1)));
  std::string& kept = settings->AlertLines[platform::WideToAnsi(text.substr(0, equals))];
  platform::WipeMemory(kept.data(), kept.size());
  kept = platform::WideToAnsi(value);
  platform::WipeMemory(value.data(), value.size() * sizeof(wchar_t));
}

}  // namespace

void ApplyConfigLine(platform::FileSystem& files, std::string_view line,
                     const platform::Clock& clock, ServerSettings* settings) {
  // The line is a C string: a zero byte ends it.
  line = line.substr(0, line.find('\0'));
  std::wstring text = platform::AnsiToWide(line);
  size_t start = 0;
  while (start < text.size() && std::iswspace(text[start])) ++start;
  text.erase(0, start);
  RemoveAll(&text, L" =", L'=');
  RemoveAll(&text, L"= ", L'=');

  auto begins = [&text](std::wstring_view key) { return text.compare(0, key.size(), key) == 0; };
  if (begins(L"TYPE")) {
    settings->TypeFilter = After(text, 5);
  } else if (begins(L"PATH")) {
    ApplyPath(files, WithoutLineEnd(After(text, 5)), clock, settings);
  } else if (begins(L"ENCRYPT")) {
    if (text.size() >= 9 && text[8] == L'0') settings->Encrypt = 0;
  } else if (begins(L"AREACODE")) {
    std::wstring taken = After(text, 9).substr(0, 8);
    if (!taken.empty()) taken.pop_back();
    settings->AreaCode = std::move(taken);
  } else if (begins(L"CRYPTKEY")) {
    settings->Passphrase = WithoutLineEnd(After(text, 9));
  } else if (begins(L"HTTPTOKEN=")) {
    settings->HttpToken = platform::WideToAnsi(TrimBlanks(WithoutLineEnd(After(text, 10))));
  } else if (begins(L"HTTP=")) {
    settings->HttpAddress = TrimBlanks(WithoutLineEnd(After(text, 5)));
  } else if (begins(L"STORE=")) {
    std::wstring value = TrimBlanks(WithoutLineEnd(After(text, 6)));
    settings->Store = platform::WideToAnsi(value);
    platform::WipeMemory(value.data(), value.size() * sizeof(wchar_t));
  } else if (begins(L"SITE=")) {
    settings->Site = TrimBlanks(WithoutLineEnd(After(text, 5)));
  } else if (begins(L"OUTBOXMAX=")) {
    settings->OutboxMax = TrimBlanks(WithoutLineEnd(After(text, 10)));
  } else if (begins(L"ALERT") || begins(L"SILENT")) {
    ApplyAlertLine(text, settings);
  }
  // The line may hold the passphrase: it leaves no copy behind.
  platform::WipeMemory(text.data(), text.size() * sizeof(wchar_t));
}

bool ReadConfigFile(platform::FileSystem& files, const std::wstring& path,
                    const platform::Clock& clock, ServerSettings* settings) {
  platform::TextFileReader reader(files);
  if (!reader.Open(path)) return false;
  std::string line;
  while (!reader.AtEnd()) {
    reader.ReadLine(kLineBuffer, &line);
    if (!line.empty()) ApplyConfigLine(files, line, clock, settings);
  }
  platform::WipeMemory(line.data(), line.size());
  reader.Wipe();
  return true;
}

void MakeTodaysDayFiles(platform::FileSystem& files, const std::wstring& cdr_path,
                        const platform::Clock& clock) {
  platform::CivilTime today;
  if (!platform::ToLocalTime(clock.Now(), &today)) return;
  const std::wstring name =
      FormatText(L"CDR_%4d_%02d_%02d.txt", {today.year, today.month, today.day});
  std::vector<platform::FolderEntry> entries;
  if (!files.ListFolder(cdr_path, &entries).ok()) return;
  for (const platform::FolderEntry& entry : entries) {
    if (!entry.is_folder) continue;
    // Made only where nothing stands: a day file there already keeps its records. The tree
    // below PATH is ours: a device folder that is a link to elsewhere gets nothing.
    std::unique_ptr<platform::WritableFile> day_file;
    if (files
            .CreateNewFile(platform::JoinPath(platform::JoinPath(cdr_path, entry.name), name), {},
                           cdr_path, &day_file)
            .ok()) {
      day_file->Close();
    }
  }
}

}  // namespace pelmora
