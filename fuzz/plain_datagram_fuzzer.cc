// Fuzzes the plain channel from one received datagram on: logging, filing into the records
// tree and the acknowledgement, all inside a private scratch folder.
#include <sys/stat.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/text.h"
#include "server/core/duplicate_filter.h"
#include "server/core/settings.h"
#include "server/receive/plain_receiver.h"
#include "server/storage/call_type.h"
#include "server/storage/record_store.h"

namespace {

namespace fs = std::filesystem;
using pelmora::fuzz::FixedClock;
using pelmora::fuzz::ScratchFolder;

// A longer datagram fails the receive in the real loop and never reaches the handler.
constexpr size_t kDatagramCapacity = 4096;
// How often the files made so far are checked and then removed, so the disk does not fill.
constexpr uint64_t kSweepInterval = 1000;
const platform::SocketAddress kSender{0xC0A80114, 5000};  // 192.168.1.20:5000

struct timespec ModificationTime(const fs::path& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) pelmora::fuzz::Fail(__FILE__, __LINE__, "stat");
  return st.st_mtim;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The executable's folder sits one level down in the scratch folder: whatever a datagram
// could make one level above it lands where nothing else ever changes.
struct Fixture {
  Fixture() : scratch("plain"), exe(scratch.path() / "exe") {
    fs::create_directory(exe);
    settings.ExeFolderA = platform::WideToAnsi(exe.wstring());
    settings.AreaCode = L"0755";
    // The default special-number list, so that special numbers are classified too.
    FUZZ_CHECK(pelmora::EnsureSpecialNumberFile(
        platform::DefaultFileSystem(),
        platform::JoinPath(exe.wstring(), pelmora::kSpecialNumberFileName)));
    scratch_stamp = ModificationTime(scratch.path());
  }

  FixedClock clock;
  ScratchFolder scratch;
  fs::path exe;
  pelmora::ServerSettings settings;
  pelmora::DuplicateFilter duplicates{clock};
  struct timespec scratch_stamp {};
  uint64_t inputs = 0;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void Stray(const fs::path& path) {
  std::fprintf(stderr, "unexpected path: %s\n", path.c_str());
  pelmora::fuzz::Fail(__FILE__, __LINE__, "a datagram made a path outside its layout");
}

// Every path below the executable's folder must be one the layout allows: the log, the
// special-number list, and rec/<device>/{new,old}/<day file>.
void CheckTree(const fs::path& exe) {
  static const std::regex kDevice("[A-Za-z0-9-]{1,17}");
  static const std::regex kNewDayFile("CDR_20[0-9]{2}_[0-9]{2}_[0-9]{2}\\.(txt|csv)");
  static const std::regex kOldDayFile("CDR_20[0-9]{2}_[0-9]{2}_[0-9]{2}\\.txt");
  for (const fs::directory_entry& entry : fs::directory_iterator(exe)) {
    const std::string name = entry.path().filename().string();
    if (name == "tele.ini" && entry.is_regular_file()) continue;
    if (name == "log" && entry.is_directory()) {
      for (const fs::directory_entry& log : fs::directory_iterator(entry.path())) {
        if (log.path().filename() != "20171101.log" || !log.is_regular_file()) Stray(log.path());
      }
      continue;
    }
    if (name != "rec" || !entry.is_directory()) Stray(entry.path());
    for (const fs::directory_entry& device : fs::directory_iterator(entry.path())) {
      const std::string device_name = device.path().filename().string();
      if (!device.is_directory() || !std::regex_match(device_name, kDevice)) {
        Stray(device.path());
      }
      for (const fs::directory_entry& layout : fs::directory_iterator(device.path())) {
        const std::string layout_name = layout.path().filename().string();
        if (!layout.is_directory() || (layout_name != "new" && layout_name != "old")) {
          Stray(layout.path());
        }
        const std::regex& day_file = layout_name == "new" ? kNewDayFile : kOldDayFile;
        for (const fs::directory_entry& file : fs::directory_iterator(layout.path())) {
          if (!file.is_regular_file() ||
              !std::regex_match(file.path().filename().string(), day_file)) {
            Stray(file.path());
          }
        }
      }
    }
  }
}

void CheckReply(std::string_view text, const std::string& reply) {
  // Only a record is acknowledged, with the text before its first "&" and a zero byte.
  FUZZ_CHECK(text.size() >= 7);
  for (size_t i = 0; i < 7; ++i) {
    FUZZ_CHECK(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))) ==
               "RECORD:"[i]);
  }
  FUZZ_CHECK(!reply.empty() && reply.back() == '\0');
  FUZZ_CHECK(reply.find('\0') == reply.size() - 1);
  FUZZ_CHECK(reply.find('&') == std::string::npos);
  const std::string_view acknowledged(reply.data(), reply.size() - 1);
  const size_t ampersand = text.find('&');
  FUZZ_CHECK(acknowledged == (ampersand == std::string_view::npos ? std::string_view()
                                                                  : text.substr(0, ampersand)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kDatagramCapacity) return 0;
  Fixture& fixture = TheFixture();
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const std::string_view text = datagram.substr(0, datagram.find('\0'));

  // A fresh store and an empty duplicate table for every input: a crash must not depend on
  // the inputs before it. The files they leave behind only decide whether headers are written.
  pelmora::RecordStore store(fixture.settings, fixture.exe.wstring(), fixture.clock,
                             platform::DefaultFileSystem());
  fixture.duplicates.Reset();
  pelmora::PlainReceiver receiver(store, fixture.duplicates);

  std::string reply = "stale";
  if (receiver.HandleDatagram(datagram, kSender, &reply)) {
    CheckReply(text, reply);
    // A gateway that missed the acknowledgement sends the same record again: as long as its
    // key fits the table, the copy is not filed but answered as the record was (when that
    // reply fits a slot).
    const std::string key = pelmora::PlainRecordKey(text, "192.168.1.20:5000");
    if (!key.empty() && key.size() < pelmora::DuplicateFilter::kKeyCapacity) {
      std::string again = "stale";
      bool copy = false;
      const bool answered = receiver.HandleDatagram(datagram, kSender, &again, &copy);
      if (reply.size() <= pelmora::DuplicateFilter::kReplyCapacity) {
        FUZZ_CHECK(answered && copy && again == reply);
      } else {
        FUZZ_CHECK(!answered && !copy);
      }
    }
  }

  // One stat per input: any entry made or removed beside the executable's folder shows.
  FUZZ_CHECK(SameTime(ModificationTime(fixture.scratch.path()), fixture.scratch_stamp));
  ++fixture.inputs;
  if (fixture.inputs == 1 || fixture.inputs % kSweepInterval == 0) CheckTree(fixture.exe);
  if (fixture.inputs % kSweepInterval == 0) {
    fs::remove_all(fixture.exe / "rec");
    fs::remove_all(fixture.exe / "log");
  }
  return 0;
}
