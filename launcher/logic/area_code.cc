// Both readings look for the first piece that holds "AREACODE=" and take what follows it.
#include "launcher/logic/area_code.h"

#include <functional>
#include <string_view>

#include "platform/text.h"

namespace tarvolin {
namespace {

constexpr std::string_view kAreaCodeKey = "AREACODE=";
// Pieces are read into a zeroed 256-byte buffer: at most 255 bytes each.
constexpr size_t kPieceBuffer = 256;

// Calls `accept` with what follows "AREACODE=" in each piece that contains it, until it
// returns true. False when the file cannot be opened.
bool ScanAreaCodeLines(platform::FileSystem& files, const std::wstring& config_path,
                       const std::function<bool(std::string_view rest)>& accept) {
  platform::TextFileReader reader(files);
  if (!reader.Open(config_path)) return false;
  std::string piece;
  while (!reader.AtEnd()) {
    if (!reader.ReadLine(kPieceBuffer, &piece)) break;
    std::string_view text(piece);
    text = text.substr(0, text.find('\0'));
    const size_t at = text.find(kAreaCodeKey);
    if (at == std::string_view::npos) continue;
    if (accept(text.substr(at + kAreaCodeKey.size()))) break;
  }
  return true;
}

}  // namespace

StartAction AreaCodeStartAction(platform::FileSystem& files, const std::wstring& config_path) {
  bool counted = false;
  const bool opened = ScanAreaCodeLines(files, config_path, [&counted](std::string_view rest) {
    counted = rest.size() > 2;
    return counted;
  });
  if (!opened || counted) return StartAction::kStartServer;
  return StartAction::kOpenConfiguration;
}

bool ReadAreaCodeText(platform::FileSystem& files, const std::wstring& config_path,
                      std::wstring* text) {
  text->clear();
  return ScanAreaCodeLines(files, config_path, [text](std::string_view rest) {
    *text = platform::AnsiToWide(rest);
    return true;
  });
}

}  // namespace tarvolin
