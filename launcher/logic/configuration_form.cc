// The configuration dialog's Save writes Pelmora.ini anew, so it must carry the one line it
// does not edit, the passphrase's, over exactly as the server will read it again.
#include "launcher/logic/configuration_form.h"

#include <cwctype>
#include <utility>

#include "launcher/logic/area_code.h"
#include "launcher/logic/exe_folder.h"
#include "platform/text.h"

namespace tarvolin {
namespace {

// The server reads Pelmora.ini in pieces of at most 259 bytes (a 260-byte buffer) and
// handles every piece as a line of its own.
constexpr size_t kServerPieceBuffer = 260;

bool IsBoxWhiteSpace(wchar_t c) { return c == L' ' || (c >= 9 && c <= 13); }

// True when the server takes `piece` for a CRYPTKEY line. The server converts the piece
// from the ANSI code page, removes leading white space, folds the blanks around every "="
// and then tests the keys TYPE, PATH, ENCRYPT, AREACODE and CRYPTKEY in this order. None of
// the first four is a beginning of "CRYPTKEY", and "CRYPTKEY" holds no "=", so neither the
// folding nor the order can change the answer for this key: the test below is the same.
bool IsCryptKeyPiece(std::string_view piece) {
  piece = piece.substr(0, piece.find('\0'));
  const std::wstring text = platform::AnsiToWide(piece);
  size_t start = 0;
  while (start < text.size() && std::iswspace(text[start])) ++start;
  return std::wstring_view(text).substr(start).starts_with(L"CRYPTKEY");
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

bool ReadCryptKeyLine(platform::FileSystem& files, const std::wstring& config_path,
                      std::optional<std::string>* line) {
  line->reset();
  platform::TextFileReader reader(files);
  if (!reader.Open(config_path)) return !files.PathExists(config_path);
  // A recognised piece is kept together with the pieces that follow it up to the line end,
  // so that a long line is written back whole and the server reads the same pieces again.
  std::optional<std::string> current;
  std::string piece;
  while (!reader.AtEnd()) {
    if (!reader.ReadLine(kServerPieceBuffer, &piece)) break;
    if (current.has_value()) {
      current->append(piece);
    } else if (IsCryptKeyPiece(piece)) {
      current = piece;
    }
    if (current.has_value() && current->back() == '\n') {
      current->pop_back();
      *line = std::move(current);
      current.reset();
    }
  }
  if (current.has_value()) *line = std::move(current);
  return true;
}

std::string ConfigFileText(std::wstring_view digits, int encryptFlag,
                           const std::optional<std::string>& cryptkey_line) {
  std::string text = "AREACODE=" + platform::WideToAnsi(digits) + "\r\n";
  text += "ENCRYPT=" + std::to_string(encryptFlag) + "\r\n";
  if (cryptkey_line.has_value()) text += *cryptkey_line + "\r\n";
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
  std::optional<std::string> cryptkey_line;
  if (!ReadCryptKeyLine(files_, path, &cryptkey_line)) return false;
  // Written beside and then moved into place: a failed write or a power cut half way
  // leaves the old file, passphrase and all, instead of an empty or partial one.
  return platform::ReplaceFile(files_, path, ConfigFileText(digits, encryptFlag_, cryptkey_line))
      .ok();
}

}  // namespace tarvolin
