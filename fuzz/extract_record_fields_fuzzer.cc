// Fuzzes the 8-bit field extractor of the plain channel: its values end up in fixed-width
// columns and, for MAC, in a folder name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/core/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const pelmora::RecordFieldsA fields = pelmora::ExtractRecordFields(text);

  for (int i = 0; i < pelmora::kFieldMac; ++i) {
    const auto field = static_cast<pelmora::FieldA>(i);
    const std::string& value = fields[field];
    FUZZ_CHECK(!pelmora::FieldNameA(field).empty());
    FUZZ_CHECK(fields.too_long[i] == (value.size() >= pelmora::FieldCapacityA(field)));
    FUZZ_CHECK(value.find('&') == std::string::npos);
    // The value is taken from the text, never made up or cut: it is followed by its "&".
    if (!value.empty()) FUZZ_CHECK(text.find(value + "&") != std::string_view::npos);
  }

  const std::string& mac = fields[pelmora::kFieldMac];
  FUZZ_CHECK(!fields.too_long[pelmora::kFieldMac]);
  FUZZ_CHECK(mac.size() <= 17);
  FUZZ_CHECK(mac.find(':') == std::string::npos);
  const size_t found = text.find("MAC=");
  if (found == std::string_view::npos) {
    FUZZ_CHECK(mac.empty());
  } else {
    std::string expected(text.substr(found + 4, 17));
    for (char& c : expected) c = c == ':' ? '-' : c;
    FUZZ_CHECK(mac == expected);
  }
  return 0;
}
