// The configuration dialog's Save writes Pelmora.ini anew, so it must carry the lines it does
// not edit, the passphrase's, the status endpoint's and the central store's, over exactly as
// the server will read them again.
#include "launcher/logic/configuration_form.h"

#include <cwctype>
#include <utility>

#include "launcher/logic/area_code.h"
#include "launcher/logic/exe_folder.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tarvolin {
namespace {

// The server reads Pelmora.ini in pieces of at most 259 bytes (a 260-byte buffer) and
// handles every piece as a line of its own.
constexpr size_t kServerPieceBuffer = 260;

bool IsBoxWhiteSpace(wchar_t c) { return c == L' ' || (c >= 9 && c <= 13); }

// The kinds of line that a Save carries over.
enum class Kept { kNone, kCryptKey, kHttp, kHttpToken, kStore, kSite, kOutboxMax, kAlert };

// True when `text` begins with `key` followed by "=", with only blanks between them.
bool BeginsWithKeyAndEquals(std::wstring_view text, std::wstring_view key) {
  if (!text.starts_with(key)) return false;
  size_t i = key.size();
  while (i < text.size() && text[i] == L' ') ++i;
  return i < text.size() && text[i] == L'=';
}

// Which kept line the server takes `piece` for. The server converts the piece from the ANSI
// code page, removes leading white space, folds the blanks around every "=" and then tests
// its keys TYPE, PATH, ENCRYPT, AREACODE and CRYPTKEY in this order. None of the first four
// is a beginning of "CRYPTKEY", and "CRYPTKEY" holds no "=", so neither the folding nor the
// order can change the answer for that key: the test below is the same. HTTPTOKEN is tested
// before HTTP, which begins it; the blanks before their "=" are the ones the folding removes.
// STORE, SITE and OUTBOXMAX are recognised the same way as HTTP: none of them begins another.
Kept KeptKind(std::string_view piece) {
  piece = piece.substr(0, piece.find('\0'));
  const std::wstring text = platform::AnsiToWide(piece);
  size_t start = 0;
  while (start < text.size() && std::iswspace(text[start])) ++start;
  const std::wstring_view line = std::wstring_view(text).substr(start);
  if (line.starts_with(L"CRYPTKEY")) return Kept::kCryptKey;
  if (BeginsWithKeyAndEquals(line, L"HTTPTOKEN")) return Kept::kHttpToken;
  if (BeginsWithKeyAndEquals(line, L"HTTP")) return Kept::kHttp;
  if (BeginsWithKeyAndEquals(line, L"STORE")) return Kept::kStore;
  if (BeginsWithKeyAndEquals(line, L"SITE")) return Kept::kSite;
  if (BeginsWithKeyAndEquals(line, L"OUTBOXMAX")) return Kept::kOutboxMax;
  if (line.starts_with(L"ALERT") || line.starts_with(L"SILENT")) {
    size_t key = 0;
    while (key < line.size() && line[key] >= L'A' && line[key] <= L'Z') ++key;
    if (BeginsWithKeyAndEquals(line, line.substr(0, key))) return Kept::kAlert;
  }
  return Kept::kNone;
}

std::optional<std::string>* Slot(KeptLines* lines, Kept kind) {
  switch (kind) {
    case Kept::kCryptKey:
      return &lines->cryptkey;
    case Kept::kHttp:
      return &lines->http;
    case Kept::kHttpToken:
      return &lines->http_token;
    case Kept::kStore:
      return &lines->store;
    case Kept::kSite:
      return &lines->site;
    case Kept::kOutboxMax:
      return &lines->outbox_max;
    case Kept::kNone:
    case Kept::kAlert:
      break;
  }
  return nullptr;
}

// Keeps `line` of `kind`: the last line of a key replaces an earlier one.
void Keep(KeptLines* lines, Kept kind, std::string line) {
  if (kind != Kept::kAlert) {
    *Slot(lines, kind) = std::move(line);
    return;
  }
  const size_t start = line.find_first_not_of(" \t\r\n\v\f");
  size_t end = start;
  while (end < line.size() && line[end] >= 'A' && line[end] <= 'Z') ++end;
  const std::string key = line.substr(start, end - start);
  for (auto& [kept_key, kept_line] : lines->alerts) {
    if (kept_key == key) {
      platform::WipeMemory(kept_line.data(), kept_line.size());
      kept_line = std::move(line);
      return;
    }
  }
  lines->alerts.emplace_back(key, std::move(line));
}

}  // namespace

AreaCodeCheck CheckAreaCode(std::wstring_view box_text) {
  AreaCodeCheck check;
  for (wchar_t c : box_text) {
    if (!IsBoxWhiteSpace(c)) check.digits.push_back(c);
  }
  if (check.digits.empty()) {
    check.message = kAreaCodeEmptyMessage;
  } else if (check.digits.size() < kAreaCodeMinLength || check.digits.size() > kAreaCodeMaxLength) {
    check.message = kAreaCodeLengthMessage;
  } else {
    for (wchar_t c : check.digits) {
      if (c < L'0' || c > L'9') {
        check.message = kAreaCodeDigitsMessage;
        break;
      }
    }
  }
  return check;
}

bool ReadKeptLines(platform::FileSystem& files, const std::wstring& config_path, KeptLines* lines) {
  *lines = KeptLines();
  platform::TextFileReader reader(files);
  if (!reader.Open(config_path)) return !files.PathExists(config_path);
  // A recognised piece is kept together with the pieces that follow it up to the line end,
  // so that a long line is written back whole and the server reads the same pieces again.
  Kept kind = Kept::kNone;
  std::string current;
  std::string piece;
  while (!reader.AtEnd()) {
    if (!reader.ReadLine(kServerPieceBuffer, &piece)) break;
    if (kind != Kept::kNone) {
      current.append(piece);
    } else if ((kind = KeptKind(piece)) != Kept::kNone) {
      current = piece;
    }
    if (kind != Kept::kNone && current.back() == '\n') {
      current.pop_back();
      Keep(lines, kind, std::move(current));
      current.clear();
      kind = Kept::kNone;
    }
  }
  if (kind != Kept::kNone) Keep(lines, kind, std::move(current));
  // The reader wipes the file's text when it goes; the last piece read goes with it.
  platform::WipeMemory(piece.data(), piece.size());
  return true;
}

bool ReadCryptKeyLine(platform::FileSystem& files, const std::wstring& config_path,
                      std::optional<std::string>* line) {
  KeptLines lines;
  const bool read = ReadKeptLines(files, config_path, &lines);
  *line = std::move(lines.cryptkey);
  return read;
}

std::string ConfigFileText(std::wstring_view digits, int encryptFlag, const KeptLines& kept) {
  std::string text = "AREACODE=" + platform::WideToAnsi(digits) + "\r\n";
  text += "ENCRYPT=" + std::to_string(encryptFlag) + "\r\n";
  for (const std::optional<std::string>* line :
       {&kept.cryptkey, &kept.http, &kept.http_token, &kept.store, &kept.site, &kept.outbox_max}) {
    if (line->has_value()) text += **line + "\r\n";
  }
  for (const auto& [key, line] : kept.alerts) text += line + "\r\n";
  return text;
}

ConfigurationForm::ConfigurationForm(std::wstring exe_folder, platform::FileSystem& files,
                                     MessageBoxes& boxes, ServerControl& server)
    : exe_folder_(std::move(exe_folder)), files_(files), boxes_(boxes), server_(server) {}

std::wstring ConfigurationForm::OpenAreaCodeText() {
  std::wstring text;
  if (!ReadAreaCodeText(files_, ConfigFilePath(exe_folder_), &text))
    boxes_.Show(kFolderAccessError);
  return text;
}

bool ConfigurationForm::SaveConfiguration(std::wstring_view box_text,
                                          const std::function<void()>& close_with_ok) {
  const AreaCodeCheck check = CheckAreaCode(box_text);
  if (check.message != nullptr) {
    boxes_.Show(check.message);
    return false;
  }
  if (!WriteConfigFile(check.digits)) boxes_.Show(kFolderAccessError);
  close_with_ok();
  server_.RestartServer();
  return true;
}

bool ConfigurationForm::WriteConfigFile(std::wstring_view digits) {
  const std::wstring path = ConfigFilePath(exe_folder_);
  KeptLines kept;
  if (!ReadKeptLines(files_, path, &kept)) return false;
  // Written beside and then moved into place: a failed write or a power cut half way
  // leaves the old file, passphrase and all, instead of an empty or partial one.
  return platform::ReplaceFile(files_, path, ConfigFileText(digits, encryptFlag_, kept)).ok();
}

}  // namespace tarvolin
