// Fuzzes the wide message decoder and the line splitter with GBK bytes, as the encrypted
// channel hands them over once decrypted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/text.h"
#include "server/core/message.h"

namespace {

bool IsSubstring(std::wstring_view part, std::wstring_view whole) {
  return whole.find(part) != std::wstring_view::npos;
}

void CheckDecode(std::wstring_view text) {
  pelmora::FieldMap map;
  map.Set(L"SENTINEL", L"kept");
  const int result = pelmora::DecodeMessage(text, &map);
  if (text.empty()) {
    // An empty text must not wipe what the caller had.
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(map.size() == 1 && map.Get(L"SENTINEL") == L"kept");
    return;
  }
  FUZZ_CHECK(result == 0);
  if (!IsSubstring(L"SENTINEL", text)) FUZZ_CHECK(!map.Has(L"SENTINEL"));

  if (map.Has(L"HEAD")) {
    // A key named HEAD in the text lands in the same slot as the head itself.
    const std::wstring head = map.Get(L"HEAD") + L":";
    FUZZ_CHECK(text.substr(0, head.size()) == head || IsSubstring(L"HEAD=", text));
  }
  // Each pair needs its own "=", and one more entry may be the head.
  size_t equals = 0;
  for (wchar_t c : text) equals += c == L'=' ? 1 : 0;
  FUZZ_CHECK(map.size() <= equals + 1);

  static const wchar_t* const kKeys[] = {L"ID",       L"RID",   L"CALL",   L"ACCOUNT", L"TYPE",
                                         L"CPN",      L"CDPN",  L"COUNT",  L"TIME-S",  L"TIME-E",
                                         L"DURATION", L"ROUTE", L"TRUNKN", L"MAC",     L"HEAD"};
  for (const wchar_t* key : kKeys) {
    if (!map.Has(key)) continue;
    const std::wstring& value = map.Get(key);
    FUZZ_CHECK(value.find(L'&') == std::wstring::npos || std::wstring_view(key) == L"HEAD");
    FUZZ_CHECK(IsSubstring(value, text));
    if (std::wstring_view(key) != L"HEAD") {
      FUZZ_CHECK(IsSubstring(std::wstring(key) + L"=" + value, text));
    }
  }
}

void CheckSplit(std::wstring_view text) {
  std::vector<std::wstring> items = {L"left over"};
  const int count = pelmora::SplitText(text, L"\n", &items);
  FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) == items.size());
  // Joining the items again gives the text back, less a separator at its very end.
  std::wstring joined;
  for (size_t i = 0; i < items.size(); ++i) {
    FUZZ_CHECK(items[i].find(L'\n') == std::wstring::npos);
    if (i > 0) joined.push_back(L'\n');
    joined.append(items[i]);
  }
  if (!text.empty() && text.back() == L'\n') joined.push_back(L'\n');
  FUZZ_CHECK(joined == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text =
      platform::GbkToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckDecode(text);
  CheckSplit(text);
  return 0;
}
