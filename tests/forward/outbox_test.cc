// The outbox: records read back in order after a restart, a torn last entry left behind
// without losing what follows, the sent mark, cutting back across a crash at any step, the
// size limit, and the receive loop appending while the forwarder reads and marks.
#include "server/forward/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora::forward {
namespace {

namespace fs = std::filesystem;
using testing::FaultFileSystem;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;
using Status = OutboxResult::Status;

constexpr size_t kAll = 1000000;

// A record's text as a test writes it: any bytes, the number in it.
std::string Text(uint64_t sequence) {
  return "call " + std::to_string(sequence) + std::string("\0\r\n\xff", 4);
}

OutboxEntry Entry(uint64_t sequence, RecordKind kind = RecordKind::kSegmentLine) {
  return {sequence, kind, Text(sequence)};
}

std::vector<OutboxEntry> Entries(uint64_t first, uint64_t last) {
  std::vector<OutboxEntry> entries;
  for (uint64_t sequence = first; sequence <= last; ++sequence) {
    entries.push_back(Entry(sequence));
  }
  return entries;
}

std::vector<OutboxEntry> ReadAll(Outbox& outbox) {
  std::vector<OutboxEntry> entries;
  EXPECT_TRUE(outbox.ReadFrom(0, kAll, kAll, &entries).ok());
  return entries;
}

// The segment files, oldest first.
std::vector<fs::path> Segments(const TempFolder& folder) {
  std::vector<fs::path> segments;
  for (const auto& item : fs::directory_iterator(folder.path() / "outbox")) {
    const std::string name = item.path().filename().string();
    if (name.size() == 20 && name.find_first_not_of("0123456789") == std::string::npos) {
      segments.push_back(item.path());
    }
  }
  std::sort(segments.begin(), segments.end());
  return segments;
}

class OutboxTest : public ::testing::Test {
 protected:
  // Records `first` .. `last`, one append each.
  void AppendRange(Outbox& outbox, uint64_t first, uint64_t last) {
    for (uint64_t sequence = first; sequence <= last; ++sequence) {
      const OutboxResult result = outbox.Append(RecordKind::kSegmentLine, Text(sequence));
      ASSERT_TRUE(result.ok()) << result.text;
      ASSERT_EQ(result.sequence, sequence);
    }
  }

  TempFolder folder_;
  FaultFileSystem files_;
  // Small segments, so that a few records span several.
  OutboxOptions small_{.max_bytes = 0, .segment_bytes = 64};
};

// The bytes of one entry, written out by hand (CRC-32C from an independent bitwise
// implementation), and the checksum's published check value.
TEST(OutboxEntryTest, FramingAndChecksum) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  // The iSCSI test vectors (32 bytes: eight at a time, no rest), and a checksum carried on.
  std::string ascending(32, '\0');
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<char>(i);
  EXPECT_EQ(Crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(std::string(32, '\xFF')), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(ascending), 0x46DD794Eu);
  EXPECT_EQ(Crc32c(std::string_view(ascending).substr(13), Crc32c(ascending.substr(0, 13))),
            0x46DD794Eu);
  const struct {
    uint64_t sequence;
    RecordKind kind;
    std::string text;
    std::string bytes;
  } cases[] = {
      {1, RecordKind::kCombinedCall, "ab",
       std::string("\x02\0\0\0\x01\0\0\0\0\0\0\0\x02"
                   "ab\x3a\xd5\xce\x57",
                   19)},
      {0x0102030405060708, RecordKind::kWorkbookRecord, "",
       std::string("\0\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01\x03\x5f\x9c\xa8\x1b", 17)},
  };
  for (const auto& c : cases) {
    std::string bytes;
    EncodeEntry(c.sequence, c.kind, c.text, &bytes);
    EXPECT_EQ(bytes, c.bytes);
    OutboxEntry entry;
    size_t used = 0;
    ASSERT_EQ(DecodeEntry(bytes + "more", &entry, &used), DecodeStatus::kEntry);
    EXPECT_EQ(entry, (OutboxEntry{c.sequence, c.kind, c.text}));
    EXPECT_EQ(used, c.bytes.size());
  }
}

TEST_F(OutboxTest, RecordsComeBackInOrderAfterARestart) {
  {
    Outbox outbox(files_, folder_.wide(), small_);
    ASSERT_TRUE(outbox.Open().ok());
    EXPECT_EQ(outbox.next_sequence(), 1u);
    AppendRange(outbox, 1, 3);
    const std::string texts[] = {Text(4), Text(5), Text(6)};
    const OutboxRecord batch[] = {{RecordKind::kCombinedCall, texts[0]},
                                  {RecordKind::kWorkbookRecord, texts[1]},
                                  {RecordKind::kSegmentLine, texts[2]}};
    const OutboxResult appended = outbox.AppendBatch(batch);
    ASSERT_TRUE(appended.ok()) << appended.text;
    EXPECT_EQ(appended.sequence, 4u);
    AppendRange(outbox, 7, 12);
  }
  EXPECT_GT(Segments(folder_).size(), 2u);

  Outbox outbox(files_, folder_.wide(), small_);
  ASSERT_TRUE(outbox.Open().ok());
  EXPECT_EQ(outbox.next_sequence(), 13u);
  std::vector<OutboxEntry> expected = Entries(1, 12);
  expected[3].kind = RecordKind::kCombinedCall;
  expected[4].kind = RecordKind::kWorkbookRecord;
  EXPECT_EQ(ReadAll(outbox), expected);
  AppendRange(outbox, 13, 13);
  EXPECT_EQ(ReadAll(outbox).back(), Entry(13));
}

// A read stops at the count or the bytes asked for, but always gives one entry, and starts
// anywhere, in any segment; the forwarder reading on a few at a time gets each once.
TEST_F(OutboxTest, ReadFromStopsWhereAsked) {
  Outbox outbox(files_, folder_.wide(), small_);
  ASSERT_TRUE(outbox.Open().ok());
  AppendRange(outbox, 1, 20);
  const size_t two = Text(9).size() + Text(10).size();
  const struct {
    uint64_t from;
    size_t max_entries, max_bytes;
    uint64_t first, last;
  } cases[] = {
      {1, 5, kAll, 1, 5},       {9, 3, kAll, 9, 11}, {9, kAll, two, 9, 10},
      {9, kAll, two - 1, 9, 9}, {9, kAll, 1, 9, 9},  {18, kAll, kAll, 18, 20},
      {21, kAll, kAll, 21, 20},
  };
  for (const auto& c : cases) {
    std::vector<OutboxEntry> entries;
    ASSERT_TRUE(outbox.ReadFrom(c.from, c.max_entries, c.max_bytes, &entries).ok());
    EXPECT_EQ(entries, Entries(c.first, c.last)) << "from " << c.from;
  }

  for (const OutboxOptions& options : {small_, OutboxOptions{}}) {
    TempFolder folder;
    Outbox outbox(files_, folder.wide(), options);
    ASSERT_TRUE(outbox.Open().ok());
    std::vector<OutboxEntry> received, entries;
    for (uint64_t sequence = 1; sequence <= 20; sequence += 4) {
      AppendRange(outbox, sequence, sequence + 3);
      for (int read = 0; read < 3; ++read) {
        const uint64_t from = received.empty() ? 1 : received.back().sequence + 1;
        ASSERT_TRUE(outbox.ReadFrom(from, 3, kAll, &entries).ok());
        received.insert(received.end(), entries.begin(), entries.end());
      }
    }
    EXPECT_EQ(received, Entries(1, 20));
  }
}

// A power cut while an entry was written leaves it cut short, or with bytes that were never
// written (zeros, or anything): the whole entries before it are read, the torn one never, and
// its number (it may have been acknowledged) is lost, not given to another record: the
// records appended after the restart come after every number the torn bytes may have held,
// and stay readable across the next restart too.
TEST_F(OutboxTest, ATornLastEntryKeepsItsNumber) {
  const struct {
    const char* name;
    size_t keep;  // bytes of the third entry kept (its length: entry_bytes)
    std::string tail;
    uint64_t whole, next;
  } cases[] = {
      {"cut in the header", 5, "", 2, 4},
      {"cut in the text", 15, "", 2, 4},
      {"cut before the checksum's last byte", 0, "-1", 2, 4},
      {"whole, checksum wrong", 0, "flip", 2, 4},
      // 40 bytes that no header tells apart: as many entries as they can hold, 17 bytes each.
      {"zeros after it", 0, std::string(40, '\0'), 3, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    {
      Outbox outbox(files_, folder.wide());
      ASSERT_TRUE(outbox.Open().ok());
      AppendRange(outbox, 1, 3);
    }
    const fs::path segment = Segments(folder).back();
    std::string bytes = ReadFileBytes(segment);
    const size_t entry_bytes = kEntryOverheadBytes + Text(3).size();
    const size_t third = bytes.size() - entry_bytes;
    if (c.keep != 0) {
      bytes.resize(third + c.keep);
    } else if (c.tail == "-1") {
      bytes.pop_back();
    } else if (c.tail == "flip") {
      bytes[third + 14] ^= 0x20;
    } else {
      bytes += c.tail;
    }
    WriteFileBytes(segment, bytes);

    const std::vector<OutboxLoss> lost = {{c.whole + 1, c.next - 1, Text(c.whole)}};
    for (int restart = 0; restart < 2; ++restart) {
      Outbox outbox(files_, folder.wide());
      ASSERT_TRUE(outbox.Open().ok());
      std::vector<OutboxEntry> entries;
      std::vector<OutboxLoss> losses;
      if (restart == 0) {
        ASSERT_EQ(outbox.next_sequence(), c.next);
        ASSERT_TRUE(outbox.ReadFrom(1, kAll, kAll, &entries, &losses).ok());
        EXPECT_EQ(entries, Entries(1, c.whole));
        EXPECT_EQ(losses, lost);
        AppendRange(outbox, c.next, c.next + 1);
      }
      ASSERT_TRUE(outbox.ReadFrom(1, kAll, kAll, &entries, &losses).ok());
      std::vector<OutboxEntry> expected = Entries(1, c.whole);
      expected.push_back(Entry(c.next));
      expected.push_back(Entry(c.next + 1));
      EXPECT_EQ(entries, expected);
      EXPECT_EQ(losses, lost);
      EXPECT_EQ(outbox.next_sequence(), c.next + 2);
    }
  }
}

// A segment that holds no whole entry at all keeps the number in its name from being given
// again.
TEST_F(OutboxTest, ASegmentWithNothingWholeKeepsItsNumber) {
  {
    Outbox outbox(files_, folder_.wide(), small_);
    ASSERT_TRUE(outbox.Open().ok());
    AppendRange(outbox, 1, 6);
  }
  const std::vector<fs::path> before = Segments(folder_);
  ASSERT_GE(before.size(), 2u);
  const uint64_t first = std::stoull(before.back().filename().string());
  WriteFileBytes(before.back(), ReadFileBytes(before.back()).substr(0, 7));
  for (int restart = 0; restart < 2; ++restart) {
    Outbox outbox(files_, folder_.wide(), small_);
    ASSERT_TRUE(outbox.Open().ok());
    EXPECT_EQ(outbox.next_sequence(), first + 1 + restart);
    AppendRange(outbox, first + 1 + restart, first + 1 + restart);
    std::vector<OutboxEntry> entries;
    std::vector<OutboxLoss> losses;
    ASSERT_TRUE(outbox.ReadFrom(1, kAll, kAll, &entries, &losses).ok());
    std::vector<OutboxEntry> expected = Entries(1, first - 1);
    for (int added = 0; added <= restart; ++added) expected.push_back(Entry(first + 1 + added));
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(losses, (std::vector<OutboxLoss>{{first, first, Text(first - 1)}}));
  }
}

// One byte changed on the disk, in an entry of an older or the newest segment, in its middle
// or its last entry, read by the running outbox or after a restart: the reader passes over
// that entry alone, says its number is lost (with the text of the entry before it), and goes
// on; numbers never go back.
TEST_F(OutboxTest, ADamagedEntryIsPassedOverAndItsNumberLost) {
  constexpr uint64_t kLast = 12;
  const size_t entry_bytes = kEntryOverheadBytes + Text(1).size();  // 27 for 1 .. 9
  // Segments of 64 bytes hold 3 entries each: 1-3, 4-6, 7-9, 10-12 (newest).
  const struct {
    const char* name;
    uint64_t damaged;
    size_t byte;  // within the entry
  } cases[] = {
      {"older segment, middle entry, its text", 5, 15},
      {"older segment, last entry, its length", 6, 0},
      {"older segment, first entry, its number", 4, 5},
      {"older segment, last entry, its checksum", 9, entry_bytes - 1},
      {"newest segment, middle entry", 11, 14},
      {"newest segment, last entry", 12, 20},
  };
  for (const auto& c : cases) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restart ? ", after a restart" : ""));
      TempFolder folder;
      auto outbox = std::make_unique<Outbox>(files_, folder.wide(), small_);
      ASSERT_TRUE(outbox->Open().ok());
      AppendRange(*outbox, 1, kLast);
      ASSERT_EQ(Segments(folder).size(), 4u);
      const fs::path segment = Segments(folder)[(c.damaged - 1) / 3];
      std::string bytes = ReadFileBytes(segment);
      bytes[((c.damaged - 1) % 3) * entry_bytes + c.byte] ^= 0x01;
      WriteFileBytes(segment, bytes);
      if (restart) {
        outbox = std::make_unique<Outbox>(files_, folder.wide(), small_);
        ASSERT_TRUE(outbox->Open().ok());
      }
      EXPECT_EQ(outbox->next_sequence(), kLast + 1);
      std::vector<OutboxEntry> entries, expected;
      std::vector<OutboxLoss> losses;
      for (uint64_t sequence = 1; sequence <= kLast; ++sequence) {
        if (sequence != c.damaged) expected.push_back(Entry(sequence));
      }
      ASSERT_TRUE(outbox->ReadFrom(1, kAll, kAll, &entries, &losses).ok());
      EXPECT_EQ(entries, expected);
      EXPECT_EQ(losses, (std::vector<OutboxLoss>{{c.damaged, c.damaged, Text(c.damaged - 1)}}));
      // Read on a few at a time from the mark, as the forwarder does: each entry once, and
      // the loss once, before the entry that follows it.
      std::vector<OutboxEntry> received;
      std::vector<OutboxLoss> lost;
      for (int round = 0; round < 20 && outbox->sent_up_to() < kLast; ++round) {
        ASSERT_TRUE(outbox->ReadFrom(0, 2, kAll, &entries, &losses).ok());
        received.insert(received.end(), entries.begin(), entries.end());
        lost.insert(lost.end(), losses.begin(), losses.end());
        uint64_t last = entries.empty() ? 0 : entries.back().sequence;
        if (!losses.empty()) last = std::max(last, losses.back().last);
        ASSERT_TRUE(outbox->MarkSent(last).ok());
      }
      EXPECT_EQ(received, expected);
      EXPECT_EQ(lost.size(), 1u);
      // Appended after the damage and after a restart: new numbers, readable.
      AppendRange(*outbox, kLast + 1, kLast + 1);
      outbox = std::make_unique<Outbox>(files_, folder.wide(), small_);
      ASSERT_TRUE(outbox->Open().ok());
      EXPECT_EQ(outbox->next_sequence(), kLast + 2);
      EXPECT_EQ(ReadAll(*outbox), Entries(kLast + 1, kLast + 1));
    }
  }
}

TEST_F(OutboxTest, TheSentMarkSurvivesARestart) {
  {
    Outbox outbox(files_, folder_.wide());
    ASSERT_TRUE(outbox.Open().ok());
    AppendRange(outbox, 1, 5);
    ASSERT_TRUE(outbox.MarkSent(3).ok());
    EXPECT_TRUE(outbox.MarkSent(2).ok());  // behind the mark: nothing changes
    EXPECT_EQ(outbox.MarkSent(6).status, Status::kFailed);
  }
  EXPECT_EQ(ReadFileBytes(folder_.path() / "outbox" / "sent"), "3\r\n");
  Outbox outbox(files_, folder_.wide());
  ASSERT_TRUE(outbox.Open().ok());
  EXPECT_EQ(outbox.sent_up_to(), 3u);
  EXPECT_EQ(ReadAll(outbox), Entries(4, 5));
  std::vector<OutboxEntry> entries;
  ASSERT_TRUE(outbox.ReadFrom(2, kAll, kAll, &entries).ok());
  EXPECT_EQ(entries, Entries(4, 5));
}

// A mark that cannot be understood stops the outbox: forwarding from a guess would resend or
// skip records.
TEST_F(OutboxTest, ADamagedMarkStopsTheOutbox) {
  fs::create_directories(folder_.path() / "outbox");
  for (const char* mark : {"", "12", "x1\r\n", "99999999999999999999999\r\n"}) {
    WriteFileBytes(folder_.path() / "outbox" / "sent", mark);
    Outbox outbox(files_, folder_.wide());
    EXPECT_EQ(outbox.Open().status, Status::kFailed) << mark;
    EXPECT_EQ(outbox.Append(RecordKind::kSegmentLine, "x").status, Status::kFailed);
  }
}

// Records that were sent but that a power cut took from the disk before it flushed them do
// not give their numbers to new records.
TEST_F(OutboxTest, NumbersContinueAfterTheMark) {
  {
    Outbox outbox(files_, folder_.wide());
    ASSERT_TRUE(outbox.Open().ok());
    AppendRange(outbox, 1, 4);
    ASSERT_TRUE(outbox.MarkSent(4).ok());
  }
  const fs::path segment = Segments(folder_).back();
  WriteFileBytes(segment, ReadFileBytes(segment).substr(0, 2 * (kEntryOverheadBytes + 6 + 4)));
  Outbox outbox(files_, folder_.wide());
  ASSERT_TRUE(outbox.Open().ok());
  EXPECT_EQ(outbox.next_sequence(), 5u);
  AppendRange(outbox, 5, 6);
  EXPECT_EQ(ReadAll(outbox), Entries(5, 6));
}

TEST_F(OutboxTest, CuttingBackKeepsWhatIsNotSent) {
  {
    Outbox outbox(files_, folder_.wide(), small_);
    ASSERT_TRUE(outbox.Open().ok());
    AppendRange(outbox, 1, 12);
    const size_t segments = Segments(folder_).size();
    const uint64_t bytes = outbox.size_bytes();
    ASSERT_TRUE(outbox.MarkSent(7).ok());
    EXPECT_LT(Segments(folder_).size(), segments);
    EXPECT_LT(outbox.size_bytes(), bytes);
    EXPECT_EQ(ReadAll(outbox), Entries(8, 12));
    // Everything sent: the newest segment stays, to be appended to.
    ASSERT_TRUE(outbox.MarkSent(12).ok());
    EXPECT_EQ(Segments(folder_).size(), 1u);
    AppendRange(outbox, 13, 14);
  }
  Outbox outbox(files_, folder_.wide(), small_);
  ASSERT_TRUE(outbox.Open().ok());
  EXPECT_EQ(ReadAll(outbox), Entries(13, 14));
}

// The machine stops at each file call of marking and cutting back in turn (every call from
// that one on fails, as nothing after a crash reaches the disk). After the restart the
// mark is the old or the new one, every record above it is there exactly once, in order,
// and the outbox goes on.
TEST_F(OutboxTest, ACrashAtAnyStepOfCuttingBackLosesNothing) {
  bool finished = false;
  for (int nth = 1; nth <= 40 && !finished; ++nth) {
    SCOPED_TRACE("crash at call " + std::to_string(nth));
    TempFolder folder;
    FaultFileSystem files;
    {
      Outbox outbox(files, folder.wide(), small_);
      ASSERT_TRUE(outbox.Open().ok());
      AppendRange(outbox, 1, 12);
      ASSERT_TRUE(outbox.MarkSent(2).ok());
      const size_t segments = Segments(folder).size();
      FaultFileSystem::Fault crash;
      crash.call = FaultFileSystem::Call::kAny;
      crash.nth = nth;
      crash.and_later = true;
      files.Fail(crash);
      const bool marked = outbox.MarkSent(9).ok();
      // Once the mark and every removal went through, no call failed: the last step.
      finished = marked && Segments(folder).size() < segments &&
                 outbox.Append(RecordKind::kSegmentLine, "x").ok();
    }
    files.Heal();
    Outbox outbox(files, folder.wide(), small_);
    ASSERT_TRUE(outbox.Open().ok());
    const uint64_t sent = outbox.sent_up_to();
    ASSERT_TRUE(sent == 2 || sent == 9) << sent;
    std::vector<OutboxEntry> expected = Entries(sent + 1, 12);
    if (finished) expected.push_back({13, RecordKind::kSegmentLine, "x"});
    EXPECT_EQ(ReadAll(outbox), expected);
    const uint64_t next = expected.back().sequence + 1;
    AppendRange(outbox, next, next);
    ASSERT_TRUE(outbox.MarkSent(next).ok());
    EXPECT_EQ(Segments(folder).size(), 1u);
  }
  EXPECT_TRUE(finished);
}

// A write that fails takes none of the batch's records and uses up no number; one write
// takes a whole batch.
TEST_F(OutboxTest, AFailedWriteAppendsNothing) {
  Outbox outbox(files_, folder_.wide());
  ASSERT_TRUE(outbox.Open().ok());
  FaultFileSystem::Fault second_write;
  second_write.call = FaultFileSystem::Call::kWrite;
  second_write.nth = 2;
  files_.Fail(second_write);
  const std::string texts[] = {Text(1), Text(2), Text(3)};
  const OutboxRecord batch[] = {{RecordKind::kSegmentLine, texts[0]},
                                {RecordKind::kSegmentLine, texts[1]},
                                {RecordKind::kSegmentLine, texts[2]}};
  ASSERT_TRUE(outbox.AppendBatch(batch).ok());
  const OutboxResult failed = outbox.AppendBatch(batch);
  EXPECT_EQ(failed.status, Status::kFailed);
  EXPECT_NE(failed.text.find("injected failure"), std::string::npos) << failed.text;
  EXPECT_EQ(outbox.next_sequence(), 4u);
  AppendRange(outbox, 4, 5);
  EXPECT_EQ(ReadAll(outbox), Entries(1, 5));
}

// A file system that breaks the promise of a failed write: the write leaves half its bytes.
class HalfWritingFileSystem : public FaultFileSystem {
 public:
  platform::FileResult OpenForAppend(const std::wstring& path, const std::wstring& root,
                                     std::unique_ptr<platform::WritableFile>* file) override {
    platform::FileResult result = FaultFileSystem::OpenForAppend(path, root, file);
    if (result.ok()) *file = std::make_unique<HalfWriting>(std::move(*file), &tear_next_write);
    return result;
  }
  bool tear_next_write = false;

 private:
  class HalfWriting : public platform::WritableFile {
   public:
    HalfWriting(std::unique_ptr<platform::WritableFile> file, bool* tear)
        : file_(std::move(file)), tear_(tear) {}
    int64_t Size() const override { return file_->Size(); }
    platform::FileResult Write(std::string_view bytes) override {
      if (!*tear_) return file_->Write(bytes);
      *tear_ = false;
      file_->Write(bytes.substr(0, bytes.size() / 2));
      return {platform::FileStatus::kIoError, "half written"};
    }
    platform::FileResult CutBack(int64_t length) override { return file_->CutBack(length); }
    platform::FileResult Flush() override { return file_->Flush(); }
    platform::FileResult Close() override { return file_->Close(); }

   private:
    std::unique_ptr<platform::WritableFile> file_;
    bool* tear_;
  };
};

// Should a failed write leave half an entry behind after all, the next record goes to a
// segment of its own, with the number the failed one would have had.
TEST_F(OutboxTest, AHalfWrittenEntryIsLeftBehind) {
  for (const uint64_t before : {0, 2}) {
    SCOPED_TRACE(before);
    TempFolder folder;
    HalfWritingFileSystem files;
    {
      Outbox outbox(files, folder.wide());
      ASSERT_TRUE(outbox.Open().ok());
      AppendRange(outbox, 1, before);
      files.tear_next_write = true;
      EXPECT_EQ(outbox.Append(RecordKind::kSegmentLine, Text(before + 1)).status, Status::kFailed);
      AppendRange(outbox, before + 1, before + 2);
      EXPECT_EQ(ReadAll(outbox), Entries(1, before + 2));
    }
    Outbox outbox(files, folder.wide());
    ASSERT_TRUE(outbox.Open().ok());
    EXPECT_EQ(ReadAll(outbox), Entries(1, before + 2));
    EXPECT_EQ(outbox.next_sequence(), before + 3);
  }
}

// Beyond the limit an append is refused whole and says from which record forwarding must
// resume; once the forwarder has caught up and the outbox is cut back, numbers go on
// without a gap.
TEST_F(OutboxTest, TheLimitRefusesRecordsUntilSpaceIsFree) {
  const uint64_t entry_bytes = kEntryOverheadBytes + Text(1).size();
  Outbox outbox(files_, folder_.wide(), {.max_bytes = 8 * entry_bytes, .segment_bytes = 1 << 20});
  ASSERT_TRUE(outbox.Open().ok());
  AppendRange(outbox, 1, 6);
  ASSERT_TRUE(outbox.MarkSent(1).ok());
  const std::string texts[] = {Text(7), Text(8), Text(9)};
  const OutboxRecord batch[] = {{RecordKind::kSegmentLine, texts[0]},
                                {RecordKind::kSegmentLine, texts[1]},
                                {RecordKind::kSegmentLine, texts[2]}};
  const OutboxResult full = outbox.AppendBatch(batch);
  EXPECT_EQ(full.status, Status::kFull);
  EXPECT_EQ(full.sequence, 7u);
  EXPECT_EQ(full.first_unsent, 2u);
  AppendRange(outbox, 7, 8);
  EXPECT_EQ(outbox.Append(RecordKind::kSegmentLine, Text(9)).status, Status::kFull);
  EXPECT_LE(outbox.size_bytes(), 8 * entry_bytes);

  ASSERT_TRUE(outbox.MarkSent(8).ok());
  AppendRange(outbox, 9, 10);
  EXPECT_EQ(ReadAll(outbox), Entries(9, 10));
}

// The receive loop appends while the forwarder reads, marks and cuts back: every record
// arrives once, in order, whole.
TEST_F(OutboxTest, AppendingWhileTheForwarderReads) {
  constexpr uint64_t kRecords = 3000;  // a multiple of 3
  platform::FileSystem& files = platform::DefaultFileSystem();
  Outbox outbox(files, folder_.wide(), {.max_bytes = 0, .segment_bytes = 4096});
  ASSERT_TRUE(outbox.Open().ok());

  // One record alone, then two in a batch, and so on.
  std::thread receive_loop([&outbox] {
    for (uint64_t sequence = 1; sequence <= kRecords; sequence += 3) {
      const std::string texts[] = {Text(sequence + 1), Text(sequence + 2)};
      const OutboxRecord batch[] = {{RecordKind::kSegmentLine, texts[0]},
                                    {RecordKind::kSegmentLine, texts[1]}};
      if (!outbox.Append(RecordKind::kSegmentLine, Text(sequence)).ok() ||
          !outbox.AppendBatch(batch).ok()) {
        return;
      }
    }
  });
  std::vector<OutboxEntry> received;
  std::vector<OutboxEntry> entries;
  // Bounded: the reader stops once the writer has finished and nothing new came.
  bool writer_done = false;
  for (int round = 0; round < 1000000 && received.size() < kRecords; ++round) {
    const uint64_t from = received.empty() ? 1 : received.back().sequence + 1;
    ASSERT_TRUE(outbox.ReadFrom(from, 50, 4096, &entries).ok());
    if (entries.empty()) {
      if (writer_done) break;
      writer_done = outbox.next_sequence() > kRecords;
      std::this_thread::yield();
      continue;
    }
    received.insert(received.end(), entries.begin(), entries.end());
    if (round % 4 == 0) {
      ASSERT_TRUE(outbox.MarkSent(received.back().sequence).ok());
    }
  }
  receive_loop.join();
  EXPECT_EQ(received, Entries(1, kRecords));
}

}  // namespace
}  // namespace pelmora::forward
