// The send, wait, resend cycle of a single simulated gateway.
#include "tools/gatewaysim/gateway.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>

namespace pelmora::gatewaysim {
namespace {

using Clock = std::chrono::steady_clock;

// Large enough for any UDP datagram, so that no reply is refused for its size before it is
// compared.
constexpr size_t kReceiveBufferBytes = 65536;

class Sender {
 public:
  Sender(const GatewayPlan& plan, const GatewaySettings& settings, const Channel& channel,
         platform::DatagramSocket& socket, Notes& notes)
      : plan_(plan),
        settings_(settings),
        channel_(channel),
        socket_(socket),
        notes_(notes),
        buffer_(kReceiveBufferBytes) {}

  Tally Run() {
    if (settings_.window > 1) return RunWindow();
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < plan_.count; ++i) {
      if (settings_.rate > 0) std::this_thread::sleep_until(start + Interval(i));
      Deliver(plan_.record(i));
    }
    return std::move(tally_);
  }

 private:
  Clock::duration Interval(int64_t records) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(records) / settings_.rate));
  }

  void Deliver(const std::string& record) {
    const std::string datagram = channel_.MakeDatagram(record);
    ++tally_.sent;
    for (int attempt = 0; attempt <= settings_.retries; ++attempt) {
      if (attempt > 0) {
        ++tally_.resent;
        Note(record, "no acknowledgement, resending (" + std::to_string(attempt) + " of " +
                         std::to_string(settings_.retries) + ")");
      }
      const Clock::time_point sent_at = Clock::now();
      // A failed send is waited out like a lost datagram: the device cannot tell them apart.
      socket_.SendTo(datagram.data(), datagram.size(), settings_.server);
      if (std::optional<Clock::time_point> at = AwaitAcknowledgement(record, sent_at)) {
        ++tally_.acknowledged;
        tally_.latencies.push_back(*at - sent_at);
        return;
      }
    }
    ++tally_.lost;
    Note(record,
         "lost, no acknowledgement after " + std::to_string(settings_.retries) + " resends");
  }

  // When the acknowledgement of `record` came, or nothing if the time-out passed first. Other
  // datagrams do not end the wait.
  std::optional<Clock::time_point> AwaitAcknowledgement(const std::string& record,
                                                        Clock::time_point sent_at) {
    const Clock::time_point deadline = sent_at + settings_.timeout;
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      socket_.SetReceiveTimeout(static_cast<int>(std::max<int64_t>(1, left.count())));
      int length = socket_.ReceiveFrom(buffer_.data(), buffer_.size(), nullptr);
      if (length >= 0 &&
          channel_.IsAcknowledgement(std::string_view(buffer_.data(), length), record)) {
        return Clock::now();
      }
      // Windows reports an earlier ICMP "port unreachable" here; pause so that a socket which
      // keeps failing cannot spin a core until the deadline.
      if (length == platform::kReceiveFailed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return std::nullopt;
  }

  // A record sent and not yet answered.
  struct Pending {
    std::string record;
    std::string datagram;
    Clock::time_point sent_at;
    int attempts = 0;
  };

  // Up to `window` records unanswered at once: the next goes out as soon as one is settled
  // (answered or lost), each resent on its own time-out.
  Tally RunWindow() {
    const Clock::time_point start = Clock::now();
    std::deque<Pending> pending;
    int64_t next = 0;
    while (next < plan_.count || !pending.empty()) {
      while (next < plan_.count && pending.size() < static_cast<size_t>(settings_.window)) {
        if (settings_.rate > 0) std::this_thread::sleep_until(start + Interval(next));
        Pending p;
        p.record = plan_.record(next++);
        p.datagram = channel_.MakeDatagram(p.record);
        p.sent_at = Clock::now();
        ++tally_.sent;
        socket_.SendTo(p.datagram.data(), p.datagram.size(), settings_.server);
        pending.push_back(std::move(p));
      }
      // The oldest send has the earliest deadline: wait for answers until then.
      const Clock::time_point deadline = pending.front().sent_at + settings_.timeout;
      const Clock::time_point now = Clock::now();
      if (now < deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        socket_.SetReceiveTimeout(static_cast<int>(std::max<int64_t>(1, left.count())));
        const int length = socket_.ReceiveFrom(buffer_.data(), buffer_.size(), nullptr);
        if (length >= 0) {
          const std::string_view reply(buffer_.data(), static_cast<size_t>(length));
          for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (!channel_.IsAcknowledgement(reply, it->record)) continue;
            ++tally_.acknowledged;
            tally_.latencies.push_back(Clock::now() - it->sent_at);
            pending.erase(it);
            break;
          }
        } else if (length == platform::kReceiveFailed) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        continue;
      }
      // Time-outs: resend, or give up on the record.
      Pending p = std::move(pending.front());
      pending.pop_front();
      if (p.attempts == settings_.retries) {
        ++tally_.lost;
        Note(p.record,
             "lost, no acknowledgement after " + std::to_string(settings_.retries) + " resends");
        continue;
      }
      ++p.attempts;
      ++tally_.resent;
      Note(p.record, "no acknowledgement, resending (" + std::to_string(p.attempts) + " of " +
                         std::to_string(settings_.retries) + ")");
      p.sent_at = Clock::now();
      socket_.SendTo(p.datagram.data(), p.datagram.size(), settings_.server);
      pending.push_back(std::move(p));
    }
    return std::move(tally_);
  }

  void Note(const std::string& record, const std::string& what) {
    size_t head = std::min(record.find('&'), size_t{40});
    notes_.Say(plan_.name + ": " + record.substr(0, head) + ": " + what);
  }

  const GatewayPlan& plan_;
  const GatewaySettings& settings_;
  const Channel& channel_;
  platform::DatagramSocket& socket_;
  Notes& notes_;
  std::vector<char> buffer_;
  Tally tally_;
};

}  // namespace

void Tally::Add(const Tally& other) {
  sent += other.sent;
  acknowledged += other.acknowledged;
  resent += other.resent;
  lost += other.lost;
  latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
}

void Notes::Say(const std::string& line) {
  if (out_ == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  *out_ << line << '\n';
  out_->flush();
}

Tally RunGateway(const GatewayPlan& plan, const GatewaySettings& settings, const Channel& channel,
                 platform::DatagramSocket& socket, Notes& notes) {
  return Sender(plan, settings, channel, socket, notes).Run();
}

}  // namespace pelmora::gatewaysim
