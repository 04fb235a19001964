// iconv behind platform/text.h. wchar_t is UTF-32 here.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "platform/text.h"

namespace platform {
namespace {

// One conversion direction, opened once per thread and reused (iconv_open is costly).
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `size` bytes; a unit that cannot be converted becomes `replacement` and the
  // conversion goes on after one source unit of `unit` bytes.
  std::string Run(const char* data, size_t size, size_t unit, std::string_view replacement) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    out.resize(size * 2 + 16);
    char* in = const_cast<char*>(data);
    size_t in_left = size;
    char* dst = out.data();
    size_t dst_left = out.size();
    while (in_left > 0) {
      if (iconv(cd_, &in, &in_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        size_t used = static_cast<size_t>(dst - out.data());
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      // EILSEQ or EINVAL: replace one source unit and go on.
      size_t skip = in_left < unit ? in_left : unit;
      in += skip;
      in_left -= skip;
      while (dst_left < replacement.size()) {
        size_t used = static_cast<size_t>(dst - out.data());
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
      }
      for (char c : replacement) *dst++ = c, --dst_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(static_cast<size_t>(dst - out.data()));
    return out;
  }

 private:
  iconv_t cd_;
};

// Record texts are nearly always ASCII, which every one of our encodings keeps as it is:
// those skip iconv.
template <class From, class To>
bool WidenOrNarrowAscii(std::basic_string_view<From> text, std::basic_string<To>* out) {
  for (From c : text) {
    if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<From>>(c)) >= 0x80) return false;
  }
  out->assign(text.begin(), text.end());
  return true;
}

// Wide text to an 8-bit encoding: ASCII is copied as it is, and only the runs of other
// characters go through iconv (every target here is stateless, so the runs convert as the
// whole text would). Paths and record lines are ASCII but for a call-type word.
std::string FromWide(Converter& converter, std::wstring_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && static_cast<uint32_t>(text[end]) < 0x80) ++end;
    if (end > i) {
      const size_t at = out.size();
      out.resize(at + (end - i));
      char* ascii = out.data() + at;
      for (size_t k = i; k < end; ++k) *ascii++ = static_cast<char>(text[k]);
      i = end;
    }
    while (end < text.size() && static_cast<uint32_t>(text[end]) >= 0x80) ++end;
    if (end > i) {
      out += converter.Run(reinterpret_cast<const char*>(text.data() + i),
                           (end - i) * sizeof(wchar_t), sizeof(wchar_t), "?");
      i = end;
    }
  }
  return out;
}

std::wstring ToWide(Converter& converter, std::string_view text) {
  std::wstring ascii;
  if (WidenOrNarrowAscii(text, &ascii)) return ascii;
  const wchar_t replacement = L'?';
  std::string bytes = converter.Run(
      text.data(), text.size(), 1,
      std::string_view(reinterpret_cast<const char*>(&replacement), sizeof replacement));
  std::wstring result(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(result.data(), bytes.data(), result.size() * sizeof(wchar_t));
  return result;
}

}  // namespace

std::string WideToGbk(std::wstring_view text) {
  thread_local Converter converter("CP936", "WCHAR_T");
  return FromWide(converter, text);
}

std::wstring GbkToWide(std::string_view text) {
  thread_local Converter converter("WCHAR_T", "CP936");
  return ToWide(converter, text);
}

std::string WideToAnsi(std::wstring_view text) {
  thread_local Converter converter("UTF-8", "WCHAR_T");
  return FromWide(converter, text);
}

std::wstring AnsiToWide(std::string_view text) {
  thread_local Converter converter("WCHAR_T", "UTF-8");
  return ToWide(converter, text);
}

std::string WideToOem(std::wstring_view text) { return WideToAnsi(text); }

}  // namespace platform
