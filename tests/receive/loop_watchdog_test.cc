// The receive loop's watchdog pings, on a clock the test moves.
#include "server/receive/loop_watchdog.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmora {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Records when the loop pinged.
class FakeNotifier : public platform::ServiceNotifier {
 public:
  explicit FakeNotifier(std::chrono::microseconds interval) : interval_(interval) {}
  void Ready(std::string_view) override {}
  void Stopping() override {}
  void Alive() override { pings.push_back(now); }
  std::chrono::microseconds WatchdogInterval() const override { return interval_; }

  LoopWatchdog::Clock::time_point now;
  std::vector<LoopWatchdog::Clock::time_point> pings;

 private:
  std::chrono::microseconds interval_;
};

// Runs a loop that goes round every `step` for `span`; the pings the watchdog sent.
std::vector<LoopWatchdog::Clock::time_point> RunLoop(FakeNotifier& notifier,
                                                     LoopWatchdog::Clock::duration step,
                                                     LoopWatchdog::Clock::duration span) {
  const LoopWatchdog::Clock::time_point start{};
  LoopWatchdog watchdog(&notifier, start);
  for (auto t = start; t <= start + span; t += step) {
    notifier.now = t;
    watchdog.WentRound(t);
  }
  return notifier.pings;
}

TEST(LoopWatchdogTest, PingsAtHalfTheIntervalHoweverOftenTheLoopGoesRound) {
  struct Case {
    const char* loop;
    LoopWatchdog::Clock::duration step;
  };
  // Idle on the receive time-out, and busy with a batch every tenth of a millisecond: the
  // busy loop sends no more pings than the idle one.
  for (const Case& c : {Case{"idle", milliseconds(200)}, Case{"busy", microseconds(100)}}) {
    SCOPED_TRACE(c.loop);
    FakeNotifier notifier(seconds(2));
    const auto pings = RunLoop(notifier, c.step, seconds(20));
    // None sooner than half the interval after the last, none later than a turn after it.
    ASSERT_EQ(pings.size(), 20u);
    auto last = LoopWatchdog::Clock::time_point{};
    for (const auto ping : pings) {
      EXPECT_GE(ping - last, seconds(1));
      EXPECT_LE(ping - last, seconds(1) + c.step);
      last = ping;
    }
  }
}

TEST(LoopWatchdogTest, NoWatchdogNoPings) {
  FakeNotifier notifier(microseconds(0));
  EXPECT_TRUE(RunLoop(notifier, milliseconds(200), seconds(20)).empty());
  LoopWatchdog nobody(nullptr);
  nobody.WentRound();
}

}  // namespace
}  // namespace pelmora
