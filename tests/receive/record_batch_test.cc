// The batch rules both channels share, through a channel step of the test's own: copies,
// acknowledgements withheld from what is not on disk, and what a copy of such a record gets.
#include "server/receive/record_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

// A datagram as the test's channel sees it: not a record, or a record with a key (empty:
// none) and the reply it is due (none: "-").
struct Datagram {
  bool record = true;
  std::string key;
  std::string reply;
};

// Files each record as one event-log entry, in a part of its own.
class TestStep : public RecordBatch::ChannelStep {
 public:
  TestStep(RecordStore& store, const std::vector<Datagram>& datagrams)
      : store_(store), datagrams_(datagrams) {}

  bool Recognise(size_t index) override { return datagrams_[index].record; }
  std::string Key(size_t index) override { return datagrams_[index].key; }
  void File(size_t index, RecordBatch::Filed* filed) override {
    filed_.push_back(index);
    filed->BeginPart(store_);
    store_.StoreTextA("filed " + std::to_string(index));
    if (datagrams_[index].reply == "-") return;
    filed->answered = true;
    filed->reply = datagrams_[index].reply;
  }

  std::vector<size_t> filed_;

 private:
  RecordStore& store_;
  const std::vector<Datagram>& datagrams_;
};

class RecordBatchTest : public ::testing::Test {
 protected:
  RecordBatchTest() { settings_.ExeFolderA = platform::WideToAnsi(folder_.wide()); }

  // Handles `datagrams` as one batch; returns per datagram its reply ("<none>" when none is
  // sent, a "copy " in front for a copy's) and in `*filed` the datagrams filed.
  std::vector<std::string> Handle(const std::vector<Datagram>& datagrams,
                                  std::vector<size_t>* filed = nullptr) {
    TestStep step(store_, datagrams);
    std::vector<RecordBatch::Reply> replies;
    batch_.Handle(datagrams.size(), step, &replies);
    std::vector<std::string> shown;
    for (const RecordBatch::Reply& reply : replies) {
      shown.push_back(!reply.send ? "<none>" : (reply.copy ? "copy " : "") + reply.text);
    }
    if (filed != nullptr) *filed = step.filed_;
    return shown;
  }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  testing::FaultFileSystem files_;
  RecordStore store_{settings_, folder_.wide(), clock_, files_};
  DuplicateFilter duplicates_{clock_};
  RecordBatch batch_{store_, duplicates_, Channel::kPlain, forward::RecordChannel::kPlain};
};

TEST_F(RecordBatchTest, CopiesAreAnsweredAsTheirRecordAndFiledNever) {
  struct Case {
    const char* what;
    std::vector<Datagram> datagrams;
    std::vector<std::string> replies;
    std::vector<size_t> filed;
  } cases[] = {
      {"not a record", {{false, "", ""}}, {"<none>"}, {}},
      {"a copy in the same batch",
       {{true, "k1", "A"}, {true, "k2", "B"}, {true, "k1", "C"}},
       {"A", "B", "copy A"},
       {0, 1}},
      {"records without a key are never copies",
       {{true, "", "A"}, {true, "", "B"}},
       {"A", "B"},
       {0, 1}},
      {"a record due no reply: nor is its copy",
       {{true, "k3", "-"}, {true, "k3", "X"}},
       {"<none>", "<none>"},
       {0}},
      {"a copy of a record of an earlier batch", {{true, "k1", "Z"}}, {"copy A"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> filed;
    EXPECT_EQ(Handle(c.datagrams, &filed), c.replies);
    EXPECT_EQ(filed, c.filed);
  }
}

// A record that is neither in its files nor in the log is not acknowledged, nor is its copy
// in the same batch; its key is forgotten, so that the gateway's next copy is filed anew.
TEST_F(RecordBatchTest, ARecordNotOnDiskIsNotAcknowledgedAndItsCopyFiledAnew) {
  files_.Fail({testing::FaultFileSystem::Call::kWrite, 1, true, L".log"});
  std::vector<size_t> filed;
  EXPECT_EQ(Handle({{true, "k1", "A"}, {true, "k1", "A"}}, &filed),
            (std::vector<std::string>{"<none>", "<none>"}));
  EXPECT_EQ(filed, std::vector<size_t>{0});
  files_.Heal();
  EXPECT_EQ(Handle({{true, "k1", "A"}, {true, "k1", "A"}}, &filed),
            (std::vector<std::string>{"A", "copy A"}));
  EXPECT_EQ(filed, std::vector<size_t>{0});
  EXPECT_EQ(Handle({{true, "k1", "B"}}, &filed), std::vector<std::string>{"copy A"});
  EXPECT_TRUE(filed.empty());
}

}  // namespace
}  // namespace pelmora
