// Eight gateways send while the disk under the server fills and empties again: every record
// that was acknowledged is in each of its files once, or the event log names the file that
// lacks it and holds its text; no file holds a record's line twice.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "server/receive/encrypted_receiver.h"
#include "server/receive/plain_receiver.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;

constexpr int kGateways = 8;
constexpr int kCallsEach = 40;

// A call of gateway `g`: its RID is the same length for every call, so that no RID is part
// of another.
std::string Rid(int g, int call, int segment) {
  return "7" + std::to_string(g) + std::to_string(100 + call) + "-" + std::to_string(segment);
}
std::string Mac(int g) { return "02:00:00:00:00:0" + std::to_string(g); }
std::wstring Device(int g) { return L"02-00-00-00-00-0" + std::to_wstring(g); }

std::string PlainRecord(int g, int call) {
  return "RECORD:ID=" + std::to_string(call + 1) + "&RID=" + Rid(g, call, 1) +
         "&ACCOUNT=8001&TYPE=OU&CPN=8001&CDPN=075512345678&TIME-S=171101080509&DURATION=65" +
         "&ROUTE=IP&TRUNKN=1&MAC=" + Mac(g);
}
std::string EncryptedLine(int g, int call, int segment) {
  return "RECORD:ID=" + std::to_string(2 * call + segment) + "&RID=" + Rid(g, call, segment) +
         "&ACCOUNT=8001&CPN=8001&CDPN=075512345678&TYPE=OU&ROUTE=IP&TIME-S=171101080509" +
         "&DURATION=65&TRUNKN=T1&MAC=" + Mac(g);
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class DiskFullTest : public ::testing::TestWithParam<bool> {
 protected:
  DiskFullTest() {
    settings_.AreaCode = L"0755";
    settings_.ExeFolderA = platform::WideToAnsi(folder_.wide());
    EnsureSpecialNumberFile(files_, store_.SpecialNumberFile());
  }
  bool encrypted() const { return GetParam(); }

  // Handles one batch of the calls in `sending` (gateway, call); returns the calls that got
  // their reply.
  std::vector<std::pair<int, int>> Batch(const std::vector<std::pair<int, int>>& sending) {
    std::vector<std::pair<int, int>> answered;
    if (encrypted()) {
      std::vector<IncomingText> batch;
      for (const auto& [g, call] : sending) {
        batch.push_back(
            {platform::AnsiToWide(EncryptedLine(g, call, 1) + "\n" + EncryptedLine(g, call, 2)),
             L"192.168.1." + std::to_wstring(20 + g), 5000});
      }
      std::vector<OutgoingText> replies;
      encrypted_.HandleBatch(batch, &replies);
      for (const auto& reply : replies) {
        const auto& [g, call] = sending[reply.index];
        EXPECT_EQ(reply.text, L"RECORD:ID=" + std::to_wstring(2 * call + 2));
        answered.push_back(sending[reply.index]);
      }
    } else {
      std::vector<std::string> texts;
      std::vector<PlainDatagram> batch;
      for (const auto& [g, call] : sending) texts.push_back(PlainRecord(g, call));
      for (size_t i = 0; i < sending.size(); ++i) {
        batch.push_back({texts[i], {0xC0A80114u + static_cast<uint32_t>(sending[i].first), 5000}});
      }
      std::vector<PlainReply> replies;
      plain_.HandleBatch(batch.data(), batch.size(), &replies);
      for (size_t i = 0; i < sending.size(); ++i) {
        if (!replies[i].send) continue;
        EXPECT_EQ(replies[i].text, "RECORD:ID=" + std::to_string(sending[i].second + 1) + '\0');
        answered.push_back(sending[i]);
      }
    }
    return answered;
  }

  fs::path DayFile(int g, const char* layout, const char* extension) {
    return folder_.path() / "rec" / Device(g) / layout /
           (std::string("CDR_2017_11_01") + extension);
  }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  testing::FaultFileSystem files_;
  RecordStore store_{settings_, folder_.wide(), clock_, files_};
  DuplicateFilter duplicates_{clock_};
  PlainReceiver plain_{store_, duplicates_};
  EncryptedReceiver encrypted_{store_, duplicates_};
};

TEST_P(DiskFullTest, AcknowledgedRecordsAreInEveryFileOnceOrNamedInTheLog) {
  std::mt19937 random(1809);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  // Each gateway sends its calls in order and resends one that got no reply, as a gateway
  // does; two calls may be on their way at once.
  std::vector<int> next(kGateways, 0);
  std::vector<std::vector<int>> waiting(kGateways);
  int acknowledged = 0;
  int withheld = 0;
  const wchar_t* parts[] = {L"", L"new", L"old", L".csv", L".log", L".txt"};
  ::testing::internal::CaptureStderr();
  for (int round = 0; acknowledged < kGateways * kCallsEach; ++round) {
    ASSERT_LT(round, 2000) << "the calls are never all acknowledged";
    // The disk fills at some write or open of this batch, for some files or all, and
    // often stays full; now and then it empties again.
    if (chance(35)) files_.Heal();
    if (round < 150 && chance(60)) {
      files_.Fail({chance(70) ? testing::FaultFileSystem::Call::kWrite
                              : testing::FaultFileSystem::Call::kOpen,
                   1 + static_cast<int>(random() % 8), chance(70),
                   chance(50) ? L"" : parts[random() % std::size(parts)],
                   platform::FileStatus::kIoError, "No space left on device"});
    }
    if (round >= 150) files_.Heal();
    std::vector<std::pair<int, int>> sending;
    for (int g = 0; g < kGateways; ++g) {
      while (waiting[g].size() < 2 && next[g] < kCallsEach) waiting[g].push_back(next[g]++);
      for (int call : waiting[g]) sending.emplace_back(g, call);
    }
    const auto answered = Batch(sending);
    withheld += static_cast<int>(sending.size() - answered.size());
    for (const auto& [g, call] : answered) {
      auto& calls = waiting[g];
      calls.erase(std::find(calls.begin(), calls.end(), call));
      ++acknowledged;
    }
    clock_.Advance(1);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_GT(withheld, 0) << "the disk was never full enough to withhold a reply";

  const std::string log = ReadFileBytes(folder_.path() / "log" / "20171101.log");
  int named_in_log = 0;
  // The record with `rid` is in `file` once, or a log line names the file and has the text.
  auto check = [&](const fs::path& file, const std::string& content, const std::string& rid) {
    const size_t lines = Count(content, rid + " ") + Count(content, rid + ",");
    EXPECT_LE(lines, 1u) << rid << " twice in " << file;
    if (lines == 1) return;
    const std::string named = "record not written to " + file.string() + ":";
    bool found = false;
    for (size_t at = log.find(named); at != std::string::npos && !found;
         at = log.find(named, at + 1)) {
      const std::string entry = log.substr(at, log.find("\r\n", at) - at);
      found = entry.find("RID=" + rid + "&") != std::string::npos;
    }
    EXPECT_TRUE(found) << rid << " neither in " << file << " nor named in the log";
    ++named_in_log;
  };
  for (int g = 0; g < kGateways; ++g) {
    const fs::path new_txt = DayFile(g, "new", ".txt");
    const fs::path csv = DayFile(g, "new", ".csv");
    const fs::path old_txt = DayFile(g, "old", ".txt");
    const std::string new_bytes = ReadFileBytes(new_txt);
    const std::string csv_bytes = ReadFileBytes(csv);
    const std::string old_bytes = ReadFileBytes(old_txt);
    for (int call = 0; call < kCallsEach; ++call) {
      // Plain: the record in all three files; encrypted: each line in the old layout's file,
      // the combined record (the first line's RID) in the new layout's two.
      check(new_txt, new_bytes, Rid(g, call, 1));
      check(csv, csv_bytes, Rid(g, call, 1));
      check(old_txt, old_bytes, Rid(g, call, 1));
      if (encrypted()) check(old_txt, old_bytes, Rid(g, call, 2));
    }
  }
  // Not a goal, but the run is meant to show both outcomes.
  RecordProperty("named_in_log", named_in_log);
}

INSTANTIATE_TEST_SUITE_P(Channels, DiskFullTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
}  // namespace pelmora
