// The targets' queues and threads.
#include "server/alert/sender.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace pelmora::alert {
namespace {

// Queues each alert once per configured target and lets a thread per target deliver it. Send
// appends under the target's mutex and wakes its thread; Run copies the front message, delivers it
// through the shared transport without the lock, and removes it once it is sent or given up. A
// failed message stays at the front during its wait, which keeps the order. Stop sets a flag that
// ends waits and cancels deliveries, then joins the threads.
constexpr int kFirstWaitSeconds = 5;
constexpr int kLongestWaitSeconds = 600;

}  // namespace

// The mutex guards the queue and next_number. `stopping` is atomic as well, because the cancel
// callback reads it during a delivery, when the mutex isn't held.
struct Sender::Target {
  bool mail = false;
  std::string shown;  // the URL as the log may show it
  struct Waiting {
    Message message;
    platform::Seconds queued = 0;
    // Identifies the message, so Run can tell after a delivery whether the front is still the one
    // it copied.
    uint64_t number = 0;
  };
  uint64_t next_number = 0;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Waiting> queue;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// Attempt 2 waits 5 s, attempt 3 10 s, attempt 8 320 s; attempt 9 would reach 640 and is capped at
// 600. The loop stops once past the cap, so a high attempt number can't overflow.
int RetryWaitSeconds(int attempt) {
  int wait = kFirstWaitSeconds;
  for (int i = 2; i < attempt && wait < kLongestWaitSeconds; ++i) wait *= 2;
  return std::min(wait, kLongestWaitSeconds);
}

Sender::Sender(const AlertSettings& settings, std::unique_ptr<Transport> transport,
               SenderOptions options, const platform::Clock& clock,
               std::function<void(const std::string&)> log)
    : settings_(settings),
      transport_(std::move(transport)),
      options_(std::move(options)),
      clock_(clock),
      log_(std::move(log)) {
  if (settings_.webhook.has_value()) {
    auto target = std::make_unique<Target>();
    target->shown = "webhook " + ShownUrl(settings_.webhook->url);
    targets_.push_back(std::move(target));
  }
  if (settings_.mail.has_value()) {
    auto target = std::make_unique<Target>();
    target->mail = true;
    target->shown = "mail " + ShownUrl(settings_.mail->url);
    targets_.push_back(std::move(target));
  }
  // Threads start last, when the members they use are set. Both may call the transport and the log
  // at the same time, so these must allow that.
  for (auto& target : targets_) {
    Target* t = target.get();
    t->thread = std::thread([this, t] { Run(*t); });
  }
}

Sender::~Sender() { Stop(); }

// Tells all targets before joining any, so their deliveries wind down side by side. A second call
// finds nothing to join, so the destructor may follow an explicit Stop. Messages still queued are
// not delivered.
void Sender::Stop() {
  for (auto& target : targets_) {
    {
      // Setting the flag under the mutex keeps it from slipping in between a thread's check and
      // its wait, where the wake-up would be lost.
      std::lock_guard lock(target->mutex);
      target->stopping = true;
    }
    target->wake.notify_all();
  }
  for (auto& target : targets_) {
    if (target->thread.joinable()) target->thread.join();
  }
}

void Sender::Send(const Message& message) {
  for (auto& target : targets_) {
    std::string dropped;
    {
      std::lock_guard lock(target->mutex);
      if (target->queue.size() >= options_.most_waiting) {
        // Copied before the pop destroys it, and logged after the lock is released, so a slow log
        // doesn't hold up the target's thread.
        dropped = target->queue.front().message.condition;
        target->queue.pop_front();
      }
      target->queue.push_back({message, clock_.Now(), ++target->next_number});
    }
    target->wake.notify_all();
    if (!dropped.empty()) {
      log_("alert " + dropped + " to " + target->shown + " given up: more than " +
           std::to_string(options_.most_waiting) + " alerts wait for it");
    }
  }
}

// A target exists only if its setting has a value, so the dereferences below hold. The body is
// built anew for each attempt, and a mail's Date is that attempt's time while its text keeps the
// alert's own.
bool Sender::Deliver(Target& target, const Message& message, std::string* error) {
  const std::function<bool()> cancelled = [&target] { return target.stopping.load(); };
  if (!target.mail) {
    const Webhook& webhook = *settings_.webhook;
    return transport_->Post(webhook.url, WebhookBody(message, webhook.kind, options_.site),
                            options_.ca_file, cancelled, error);
  }
  const Mail& mail = *settings_.mail;
  return transport_->SendMail(mail.url, mail.from, mail.to,
                              MailText(message, options_.site, mail.from, mail.to, clock_.Now()),
                              options_.ca_file, cancelled, error);
}

void Sender::Run(Target& target) {
  int attempt = 1;
  std::unique_lock lock(target.mutex);
  while (!target.stopping) {
    if (target.queue.empty()) {
      target.wake.wait(lock, [&target] { return target.stopping || !target.queue.empty(); });
      continue;
    }
    // A copy, not a reference: Send may drop the front while the lock is released for the
    // delivery.
    const Target::Waiting waiting = target.queue.front();
    lock.unlock();
    std::string error;
    const bool sent = Deliver(target, waiting.message, &error);
    const std::string what = "alert " + waiting.message.condition + " " + waiting.message.state +
                             (waiting.message.device.empty() ? "" : " " + waiting.message.device);
    // A delivery cut short by Stop is neither logged as a failure nor retried; one that succeeded
    // still gets its log line.
    if (target.stopping && !sent) break;
    int wait_seconds = 0;
    bool done = true;
    if (sent) {
      log_(what + " sent to " + target.shown);
    } else if (clock_.Now() - waiting.queued >= options_.give_up_after) {
      log_(what + " not sent to " + target.shown + " (" + error + "): given up after " +
           std::to_string(attempt) + " attempts");
    } else {
      // Counts the coming attempt, so the first failure gives 2 and a wait of 5 s.
      ++attempt;
      wait_seconds = RetryWaitSeconds(attempt);
      log_(what + " not sent to " + target.shown + " (" + error + "): trying again in " +
           std::to_string(wait_seconds) + " s");
      done = false;
    }
    lock.lock();
    if (done) {
      // Send may have given this one up meanwhile (a full queue): then the front is another.
      if (!target.queue.empty() && target.queue.front().number == waiting.number) {
        target.queue.pop_front();
      }
      attempt = 1;
    } else {
      const auto wait = std::chrono::milliseconds(
          static_cast<int64_t>(wait_seconds * 1000 * options_.wait_scale));
      // Only stopping ends this wait early. A new message wakes the thread, but the predicate
      // sends it back to waiting, so fresh alerts don't shorten the retry interval.
      target.wake.wait_for(lock, wait, [&target] { return target.stopping.load(); });
    }
  }
}

}  // namespace pelmora::alert
