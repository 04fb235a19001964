#include "server/alert/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelmora::alert {
namespace {

class AtomicClock : public platform::Clock {
 public:
  platform::Seconds Now() const override { return now.load(); }
  std::atomic<platform::Seconds> now{1714564800};
};

// Fails the first `failures` posts, then takes them; with `hang` it blocks until cancelled.
class FakeTransport : public Transport {
 public:
  bool Post(const std::string&, const std::string& json, const std::string&,
            const std::function<bool()>& cancelled, std::string* error) override {
    std::unique_lock lock(mutex);
    ++attempts;
    if (hang) {
      changed.notify_all();
      lock.unlock();
      while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      *error = "cancelled";
      return false;
    }
    if (failures > 0) {
      --failures;
      *error = "connection refused";
      changed.notify_all();
      return false;
    }
    bodies.push_back(json);
    changed.notify_all();
    return true;
  }
  bool SendMail(const std::string&, const std::string&, const std::vector<std::string>&,
                const std::string&, const std::string&, const std::function<bool()>&,
                std::string* error) override {
    *error = "no mail here";
    return false;
  }
  // Waits (at most ten seconds) until `bodies` holds `count`.
  bool WaitForBodies(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return bodies.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  int failures = 0;
  int attempts = 0;
  bool hang = false;
  std::vector<std::string> bodies;
};

AlertSettings WebhookOnly() {
  AlertSettings settings;
  settings.webhook = Webhook{"https://hook.example/send?key=S3CRET", WebhookKind::kJson};
  return settings;
}

Message Named(const std::string& condition) {
  Message m;
  m.condition = condition;
  m.state = "raised";
  m.text = condition;
  return m;
}

TEST(SenderTest, RetryWaitsDoubleUpToTenMinutes) {
  const std::pair<int, int> cases[] = {{2, 5}, {3, 10}, {4, 20}, {8, 320}, {9, 600}, {40, 600}};
  for (const auto& [attempt, seconds] : cases) EXPECT_EQ(RetryWaitSeconds(attempt), seconds);
}

TEST(SenderTest, FailedDeliveriesAreTriedAgainInOrderAndLogged) {
  auto owned = std::make_unique<FakeTransport>();
  FakeTransport& transport = *owned;
  transport.failures = 2;
  AtomicClock clock;
  std::mutex log_mutex;
  std::vector<std::string> log;
  SenderOptions options;
  options.wait_scale = 0.001;  // 5 ms, 10 ms
  Sender sender(WebhookOnly(), std::move(owned), options, clock, [&](const std::string& line) {
    std::lock_guard lock(log_mutex);
    log.push_back(line);
  });
  sender.Send(Named("disk_low"));
  sender.Send(Named("store_unreachable"));
  ASSERT_TRUE(transport.WaitForBodies(2));
  sender.Stop();
  EXPECT_NE(transport.bodies[0].find("disk_low"), std::string::npos);
  EXPECT_NE(transport.bodies[1].find("store_unreachable"), std::string::npos);
  EXPECT_EQ(transport.attempts, 4);
  const std::vector<std::string> expected = {
      "alert disk_low raised not sent to webhook https://hook.example/... (connection refused): "
      "trying again in 5 s",
      "alert disk_low raised not sent to webhook https://hook.example/... (connection refused): "
      "trying again in 10 s",
      "alert disk_low raised sent to webhook https://hook.example/...",
      "alert store_unreachable raised sent to webhook https://hook.example/...",
  };
  EXPECT_EQ(log, expected);
}

TEST(SenderTest, AHangingTargetNeitherBlocksTheCallerNorTheStop) {
  auto owned = std::make_unique<FakeTransport>();
  owned->hang = true;
  AtomicClock clock;
  Sender sender(WebhookOnly(), std::move(owned), SenderOptions{}, clock, [](const std::string&) {});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) sender.Send(Named("gateway_silent"));
  sender.Stop();
  // Within a second: handing over never waits for the target, and a stop cancels it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(SenderTest, MessagesThatWaitTooLongAreGivenUp) {
  auto owned = std::make_unique<FakeTransport>();
  FakeTransport& transport = *owned;
  transport.failures = 1;
  AtomicClock clock;
  std::mutex log_mutex;
  std::vector<std::string> log;
  SenderOptions options;
  options.give_up_after = 0;  // the first failure is the last
  Sender sender(WebhookOnly(), std::move(owned), options, clock, [&](const std::string& line) {
    std::lock_guard lock(log_mutex);
    log.push_back(line);
  });
  sender.Send(Named("disk_low"));
  sender.Send(Named("outbox_filling"));
  ASSERT_TRUE(transport.WaitForBodies(1));
  sender.Stop();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            "alert disk_low raised not sent to webhook https://hook.example/... (connection "
            "refused): given up after 1 attempts");
  EXPECT_NE(transport.bodies[0].find("outbox_filling"), std::string::npos);
}

}  // namespace
}  // namespace pelmora::alert
