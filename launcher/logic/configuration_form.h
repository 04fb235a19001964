// The configuration dialog's work without its window: what the area-code box shows when it
// opens, the encryption choice, and the Save button's checks, file and server restart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/logic/message_boxes.h"
#include "launcher/logic/server_control.h"
#include "platform/files.h"

namespace tarvolin {

inline constexpr wchar_t kFolderAccessError[] = L"文件夹访问错误!";
inline constexpr wchar_t kAreaCodeEmptyMessage[] = L"本地区号不能为空!";
inline constexpr wchar_t kAreaCodeLengthMessage[] = L"本地区号输入错误!";
inline constexpr wchar_t kAreaCodeDigitsMessage[] = L"本地区号必须为数字!";

// An area code of 3 to 7 ASCII digits.
inline constexpr size_t kAreaCodeMinLength = 3;
inline constexpr size_t kAreaCodeMaxLength = 7;

struct AreaCodeCheck {
  // The box's text without any white space.
  std::wstring digits;
  // Why it cannot be saved (one of the messages above), or nullptr when it can.
  const wchar_t* message = nullptr;
};

// Removes the space and the characters 9 to 13 (tab, LF, VT, FF, CR) wherever they stand;
// other characters, the full-width space among them, stay. Then checks, in this order:
// something is left, 3 to 7 characters, only the ASCII digits 0 to 9 (full-width digits and
// every other character are not digits).
AreaCodeCheck CheckAreaCode(std::wstring_view box_text);

// The lines of Pelmora.ini that a Save carries over as they stand, without their line ends:
// the passphrase's, the status endpoint's address and token, and the settings for forwarding
// records to the central store.
struct KeptLines {
  // The CRYPTKEY line: after leading white space the line begins with "CRYPTKEY", as the
  // server recognises it.
  std::optional<std::string> cryptkey;
  // The HTTP line ("HTTP=ADDRESS:PORT") and the HTTPTOKEN line ("HTTPTOKEN=secret"): after
  // leading white space the line begins with the key, then "=" with only blanks between
  // them (the server folds blanks around "="). A key followed by anything else, such as
  // HTTPS=, is no line of ours and is not kept.
  std::optional<std::string> http;
  std::optional<std::string> http_token;
  // The central store's lines, recognised like HTTP (STORES= or SITENAME= are not ours):
  // STORE ("STORE=postgresql://user:password@host:port/db", a connection URI that may hold
  // a password), SITE (the office's name) and OUTBOXMAX (the outbox's limit in megabytes).
  std::optional<std::string> store;
  std::optional<std::string> site;
  std::optional<std::string> outbox_max;
  // The alert lines (ALERTURL, ALERTMAIL, SILENTMINUTES...: a key of capital letters that
  // begins with ALERT or SILENT, then "="), each key's last line, in the order the keys first
  // stand in the file. ALERTMAIL may hold a password and ALERTURL a token.
  std::vector<std::pair<std::string, std::string>> alerts;  // key, line
};

// The lines of the file at `config_path` that a Save keeps. Each is kept exactly as it
// stands in the file, without its line end (as text mode reads it, so a stray CR before the
// CR LF stays), with whatever follows the server's 259-byte reading piece on the same line.
// When several lines have the same key, the last one is kept: it is the one the server uses.
// Returns false when a file is there but cannot be read, so that a Save does not drop a
// passphrase, a token or a store password it could not see; a missing file gives true and
// no lines.
bool ReadKeptLines(platform::FileSystem& files, const std::wstring& config_path, KeptLines* lines);

// The CRYPTKEY line alone (ReadKeptLines).
bool ReadCryptKeyLine(platform::FileSystem& files, const std::wstring& config_path,
                      std::optional<std::string>* line);

// What a Save writes, byte for byte: "AREACODE=<digits>\r\nENCRYPT=<flag>\r\n", then each
// kept line that there is, followed by "\r\n", in the order CRYPTKEY, HTTP, HTTPTOKEN, STORE,
// SITE, OUTBOXMAX, then the alert lines.
std::string ConfigFileText(std::wstring_view digits, int encryptFlag, const KeptLines& kept);

// One opening of the configuration dialog. The passphrase of a kept CRYPTKEY line, the token
// of a kept HTTPTOKEN line and the password in a kept STORE line pass through to the file and
// are never shown or logged.
class ConfigurationForm {
 public:
  ConfigurationForm(std::wstring exe_folder, platform::FileSystem& files, MessageBoxes& boxes,
                    ServerControl& server);

  // The text of the area-code box when the dialog opens (it may end in a line break, which
  // a Save removes). Shows kFolderAccessError and gives empty text when Pelmora.ini cannot
  // be read. The file's ENCRYPT line is not read: the dialog always opens with "是".
  std::wstring OpenAreaCodeText();

  // The radio buttons: "是" (1001) gives 1, "否" (1002) gives 0. It starts as 1.
  void SetEncryptFlag(int flag) { encryptFlag_ = flag != 0 ? 1 : 0; }
  int encryptFlag() const { return encryptFlag_; }

  // The Save button with the box's current text. When a check fails, shows its message and
  // returns false: the dialog stays open and nothing else happens. Otherwise puts the new
  // Pelmora.ini in place in one step (the file is always the whole old one or the whole new
  // one; kFolderAccessError when that fails), calls `close_with_ok` to end the dialog with
  // the OK result, restarts the server (also when the file could not be written) and
  // returns true.
  bool SaveConfiguration(std::wstring_view box_text, const std::function<void()>& close_with_ok);

 private:
  // Writes the new file; false when it could not (the old file is then as it was).
  bool WriteConfigFile(std::wstring_view digits);

  const std::wstring exe_folder_;
  platform::FileSystem& files_;
  MessageBoxes& boxes_;
  ServerControl& server_;
  int encryptFlag_ = 1;
};

}  // namespace tarvolin
