// Fuzzes the encrypted channel from one deciphered datagram on: every line logged and
// filed, the reply for the highest line ID, the combined record, all inside a scratch folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/core/settings.h"
#include "server/receive/encrypted_receiver.h"
#include "server/storage/call_type.h"
#include "server/storage/record_store.h"

namespace {

namespace fs = std::filesystem;
using pelmora::fuzz::FixedClock;
using pelmora::fuzz::ScratchFolder;

// The largest datagram the endpoint takes.
constexpr size_t kDatagramCapacity = 32768;
constexpr uint64_t kSweepInterval = 500;

struct Fixture {
  Fixture() : scratch("encrypted"), exe(scratch.path() / "exe") {
    fs::create_directory(exe);
    settings.ExeFolderA = platform::WideToAnsi(exe.wstring());
    settings.AreaCode = L"0755";
    FUZZ_CHECK(pelmora::EnsureSpecialNumberFile(
        platform::DefaultFileSystem(),
        platform::JoinPath(exe.wstring(), pelmora::kSpecialNumberFileName)));
  }

  FixedClock clock;
  ScratchFolder scratch;
  fs::path exe;
  pelmora::ServerSettings settings;
  pelmora::DuplicateFilter duplicates{clock};
  uint64_t inputs = 0;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Every file the server made lies where the records tree and the log allow.
void CheckTree(const fs::path& exe) {
  static const std::regex kAllowed(
      "tele\\.ini|log/20171101\\.log|"
      "rec/(err/)?[A-Za-z0-9-]{1,17}/(new|old)/CDR_20[0-9]{2}_[0-9]{2}_[0-9]{2}\\.(txt|csv)");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(exe)) {
    if (entry.is_directory()) continue;
    const std::string relative = fs::relative(entry.path(), exe).generic_string();
    if (!std::regex_match(relative, kAllowed)) {
      std::fprintf(stderr, "unexpected path: %s\n", relative.c_str());
      pelmora::fuzz::Fail(__FILE__, __LINE__, "a datagram made a path outside its layout");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kDatagramCapacity) return 0;
  Fixture& fixture = TheFixture();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The endpoint hands over the text before the first zero byte, read as GBK.
  const std::wstring text = platform::GbkToWide(bytes.substr(0, bytes.find('\0')));

  pelmora::RecordStore store(fixture.settings, fixture.exe.wstring(), fixture.clock,
                             platform::DefaultFileSystem());
  fixture.duplicates.Reset();
  pelmora::EncryptedReceiver receiver(store, fixture.duplicates);
  int replies = 0;
  receiver.HandleText(text, L"192.168.1.20", 5000, [&](const std::wstring& reply) {
    ++replies;
    // The reply names an ID that one of the lines carried.
    FUZZ_CHECK(reply.rfind(L"RECORD:ID=", 0) == 0);
    FUZZ_CHECK(text.find(L"ID=" + reply.substr(10)) != std::wstring::npos);
    return true;
  });
  FUZZ_CHECK(replies <= 1);

  ++fixture.inputs;
  if (fixture.inputs == 1 || fixture.inputs % kSweepInterval == 0) {
    CheckTree(fixture.exe);
    fs::remove_all(fixture.exe / "rec");
    fs::remove_all(fixture.exe / "log");
  }
  return 0;
}
