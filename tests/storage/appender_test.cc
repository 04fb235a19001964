// Appending per batch: each file opened, written and closed once per batch, lines in the
// order they came, a header only in front of a file's first line, and a write that fails
// at the batch's end reported for each record it held, in the event log written after.
#include "server/storage/appender.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;

// Counts the opens, writes and closes that reach the files, and how many are open at once.
class CountingFileSystem : public testing::FaultFileSystem {
 public:
  struct Counts {
    int opens = 0, writes = 0, closes = 0, most_open = 0, open_now = 0;
  };

  platform::FileResult OpenForAppend(const std::wstring& path, const std::wstring& root,
                                     std::unique_ptr<platform::WritableFile>* file) override {
    platform::FileResult result = FaultFileSystem::OpenForAppend(path, root, file);
    if (!result.ok()) return result;
    ++counts_.opens;
    counts_.most_open = std::max(counts_.most_open, ++counts_.open_now);
    *file = std::make_unique<Counted>(std::move(*file), &counts_);
    return result;
  }
  const Counts& counts() const { return counts_; }

 private:
  class Counted : public platform::WritableFile {
   public:
    Counted(std::unique_ptr<platform::WritableFile> file, Counts* counts)
        : file_(std::move(file)), counts_(counts) {}
    ~Counted() override { Close(); }
    int64_t Size() const override { return file_->Size(); }
    platform::FileResult Write(std::string_view bytes) override {
      ++counts_->writes;
      return file_->Write(bytes);
    }
    platform::FileResult CutBack(int64_t length) override { return file_->CutBack(length); }
    platform::FileResult Flush() override { return file_->Flush(); }
    platform::FileResult Close() override {
      if (!closed_) {
        closed_ = true;
        ++counts_->closes;
        --counts_->open_now;
      }
      return file_->Close();
    }

   private:
    std::unique_ptr<platform::WritableFile> file_;
    Counts* counts_;
    bool closed_ = false;
  };

  Counts counts_;
};

class AppenderTest : public ::testing::Test {
 protected:
  // Appends `line` to `name` in the test's folder (a header "H\n" in front of a new file).
  bool Append(const std::string& name, const std::string& line, bool last = false) {
    const std::wstring path = platform::JoinPath(folder_.wide(), platform::AnsiToWide(name));
    return appender_
        .Append(
            folder_.wide(), folder_.wide(), path, [] { return std::string("H\n"); }, line, last)
        .ok();
  }
  std::string Read(const std::string& name) { return ReadFileBytes(folder_.path() / name); }

  testing::TempFolder folder_;
  CountingFileSystem files_;
  Appender appender_{files_};
};

TEST_F(AppenderTest, OutsideABatchEachLineIsWrittenAtOnce) {
  EXPECT_TRUE(Append("a.txt", "1\n"));
  EXPECT_EQ(Read("a.txt"), "H\n1\n");
  EXPECT_TRUE(Append("a.txt", "2\n"));
  EXPECT_EQ(Read("a.txt"), "H\n1\n2\n");
  EXPECT_EQ(files_.counts().writes, 2);
  EXPECT_EQ(files_.counts().open_now, 0);
}

TEST_F(AppenderTest, ABatchWritesEachFileOnceInArrivalOrderWithOneHeader) {
  testing::WriteFileBytes(folder_.path() / "b.txt", "H\nold\n");
  appender_.BeginBatch();
  for (int i = 0; i < 3; ++i) {
    appender_.BeginPart();
    Append("log.txt", "log " + std::to_string(i) + "\n", true);
    Append("a.txt", "a" + std::to_string(i) + "\n");
    Append("b.txt", "b" + std::to_string(i) + "\n");
  }
  // Nothing is written before the batch ends.
  EXPECT_EQ(Read("a.txt"), "");
  EXPECT_EQ(Read("b.txt"), "H\nold\n");
  EXPECT_EQ(files_.counts().writes, 0);
  appender_.EndBatch();

  EXPECT_EQ(Read("a.txt"), "H\na0\na1\na2\n");
  EXPECT_EQ(Read("b.txt"), "H\nold\nb0\nb1\nb2\n");
  EXPECT_EQ(Read("log.txt"), "H\nlog 0\nlog 1\nlog 2\n");
  const CountingFileSystem::Counts& counts = files_.counts();
  EXPECT_EQ(counts.opens, 3);
  EXPECT_EQ(counts.writes, 3);
  EXPECT_EQ(counts.closes, 3);
  EXPECT_EQ(counts.open_now, 0);
  for (size_t part = 0; part < 3; ++part) EXPECT_TRUE(appender_.PartKept(part)) << part;
  // After the batch, lines are written at once again.
  EXPECT_TRUE(Append("a.txt", "a3\n"));
  EXPECT_EQ(Read("a.txt"), "H\na0\na1\na2\na3\n");
}

// A write that fails when the batch ends (the disk filled) leaves the file as it was; each
// record that had a line in it says so in the event log, written after the record files,
// and is kept only when that log line is written. A record that is not kept leaves no line
// in the files that did take it (its resend would otherwise put a second one there).
TEST_F(AppenderTest, AFailedWriteIsReportedPerRecordAndDecidesWhatIsKept) {
  struct Case {
    const char* name;
    bool log_fails;
    bool kept_a_only, kept_a_and_b, kept_elsewhere, kept_no_lines;
    const char* log;
    const char* b;
  };
  const Case cases[] = {
      {"log written", false, true, true, true, false,
       "H\nlog 0\nlog 1\nlog 3\na.txt failed for 0: full\na.txt failed for 1: full\n", "H\nb1\n"},
      {"log failed too", true, false, false, true, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    files_.Heal();
    files_.Fail({testing::FaultFileSystem::Call::kWrite, 1, true, L"a.txt",
                 platform::FileStatus::kIoError, "full"});
    if (c.log_fails) {
      files_.Fail({testing::FaultFileSystem::Call::kWrite, 1, true, L"log.txt",
                   platform::FileStatus::kIoError, "full"});
    }
    appender_.BeginBatch();
    const size_t a_only = appender_.BeginPart();
    Append("log.txt", "log 0\n", true);
    appender_.OnPartFailure([&](const std::wstring& path, const std::string& error) {
      Append("log.txt", fs::path(path).filename().string() + " failed for 0: " + error + "\n",
             true);
    });
    EXPECT_TRUE(Append("a.txt", "a0\n")) << "the open works; the write comes later";
    const size_t a_and_b = appender_.BeginPart();
    Append("log.txt", "log 1\n", true);
    appender_.OnPartFailure([&](const std::wstring& path, const std::string& error) {
      Append("log.txt", fs::path(path).filename().string() + " failed for 1: " + error + "\n",
             true);
    });
    Append("a.txt", "a1\n");
    Append("b.txt", "b1\n");
    const size_t elsewhere = appender_.BeginPart();
    appender_.KeepPart();
    const size_t no_lines = appender_.BeginPart();
    appender_.BeginPart();
    Append("log.txt", "log 3\n", true);
    appender_.EndBatch();

    EXPECT_EQ(Read("a.txt"), "") << "no torn line";
    EXPECT_EQ(Read("b.txt"), c.b);
    EXPECT_EQ(Read("log.txt"), c.log);
    EXPECT_EQ(appender_.PartKept(a_only), c.kept_a_only);
    EXPECT_EQ(appender_.PartKept(a_and_b), c.kept_a_and_b);
    EXPECT_EQ(appender_.PartKept(elsewhere), c.kept_elsewhere);
    EXPECT_EQ(appender_.PartKept(no_lines), c.kept_no_lines);
    EXPECT_EQ(files_.counts().open_now, 0);
  }
}

// A file that cannot be opened has no line of the record: the record is kept only when the
// event log takes a line with its text in that file's place.
TEST_F(AppenderTest, AnOpenThatFailsKeepsTheRecordOnlyWithItsLogLine) {
  for (const bool covered : {true, false}) {
    SCOPED_TRACE(covered ? "log line written" : "no log line");
    fs::remove_all(folder_.path());
    fs::create_directories(folder_.path());
    files_.Heal();
    files_.Fail({testing::FaultFileSystem::Call::kOpen, 1, true, L"a.txt"});
    appender_.BeginBatch();
    const size_t part = appender_.BeginPart();
    Append("log.txt", "received 0\n", true);
    EXPECT_FALSE(Append("a.txt", "a0\n"));
    if (covered) {
      Appender::Covering covering(appender_);
      Append("log.txt", "a.txt failed for 0\n", true);
    }
    EXPECT_TRUE(Append("b.txt", "b0\n"));
    appender_.EndBatch();
    EXPECT_FALSE(fs::exists(folder_.path() / "a.txt"));
    EXPECT_EQ(Read("b.txt"), covered ? "H\nb0\n" : "");
    EXPECT_EQ(appender_.PartKept(part), covered);
  }
}

// A batch whose records touch more files than it may keep open writes what it holds and
// goes on: the lines stay in order and a file reopened later gets no second header.
TEST_F(AppenderTest, MoreFilesThanTheBoundAreWrittenInRounds) {
  const int kFiles = static_cast<int>(Appender::kMostOpenFiles) + 10;
  appender_.BeginBatch();
  for (int round = 0; round < 2; ++round) {
    for (int f = 0; f < kFiles; ++f) {
      appender_.BeginPart();
      Append("f" + std::to_string(f), std::to_string(round) + "\n");
    }
  }
  appender_.EndBatch();
  EXPECT_LE(files_.counts().most_open, static_cast<int>(Appender::kMostOpenFiles));
  EXPECT_EQ(files_.counts().open_now, 0);
  for (int f = 0; f < kFiles; ++f) EXPECT_EQ(Read("f" + std::to_string(f)), "H\n0\n1\n") << f;
}

}  // namespace
}  // namespace pelmora
