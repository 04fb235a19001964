// Failed sign-ins by address and the sessions of signed-in browsers.
#include "server/monitor/sign_in.h"

#include <algorithm>

#include "platform/random.h"

namespace pelmora {

// Reads without changing the table, so an entry whose minute has ended stays until CountFailure
// restarts it or MakeRoom drops it. With ten failures counted from second 100, a call at 130
// returns 30 and one at 160 returns 0.
platform::Seconds SignInLimiter::RetryAfter(const std::string& address, platform::Seconds now) {
  std::lock_guard lock(mutex_);
  const auto found = failures_.find(address);
  if (found == failures_.end() || found->second.count < kMostFailures) return 0;
  const platform::Seconds ends = found->second.since + kWindow;
  return now < ends ? ends - now : 0;
}

bool SignInLimiter::CountFailure(const std::string& address, platform::Seconds now) {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(address);
  if (found == failures_.end()) {
    // Room is made before the insert, so the table stays within kMostAddresses and the new entry
    // cannot be the one dropped.
    MakeRoom(now);
    found = failures_.emplace(address, Failures{now, 0}).first;
  }
  Failures& failures = found->second;
  // A clock set back starts a new minute as well.
  if (now >= failures.since + kWindow || now < failures.since) failures = {now, 0};
  // Equality, not "at least": the tenth failure returns true, while an eleventh in the same minute
  // still counts but returns false.
  return ++failures.count == kMostFailures;
}

size_t SignInLimiter::addresses() const {
  std::lock_guard lock(mutex_);
  return failures_.size();
}

// The caller holds mutex_; locking it again here would deadlock.
void SignInLimiter::MakeRoom(platform::Seconds now) {
  if (failures_.size() < kMostAddresses) return;
  std::erase_if(failures_,
                [now](const auto& entry) { return now >= entry.second.since + kWindow; });
  if (failures_.size() < kMostAddresses) return;
  failures_.erase(std::min_element(
      failures_.begin(), failures_.end(),
      [](const auto& a, const auto& b) { return a.second.since < b.second.since; }));
}

std::string Sessions::Open(platform::Seconds now) {
  unsigned char bytes[kValueBytes];
  // On failure this returns before the table is touched, so no session is stored.
  if (!platform::FillRandom(bytes, sizeof bytes)) return {};
  constexpr char kHex[] = "0123456789abcdef";
  std::string value;
  for (const unsigned char byte : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    value.push_back(kHex[byte >> 4]);
    value.push_back(kHex[byte & 15]);
  }
  std::lock_guard lock(mutex_);
  // Ended sessions go first, so a live one is dropped only when kMostSessions are still running.
  std::erase_if(sessions_, [now](const Session& session) { return now >= session.ends; });
  if (sessions_.size() >= kMostSessions) {
    sessions_.erase(
        std::min_element(sessions_.begin(), sessions_.end(),
                         [](const Session& a, const Session& b) { return a.ends < b.ends; }));
  }
  sessions_.push_back({value, now + kLifetime});
  return value;
}

bool Sessions::Valid(std::string_view value, platform::Seconds now) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (const Session& session : sessions_) {
    // SameSecret stands on the left of the && and the loop has no early exit, so ended sessions
    // are compared in full too.
    found |= SameSecret(value, session.value) && now < session.ends;
  }
  return found;
}

bool SameSecret(std::string_view presented, std::string_view secret) {
  const size_t length = std::max(presented.size(), secret.size());
  // The missing bytes of the shorter text count as zero below, so without this a text with zero
  // bytes appended would equal the secret.
  unsigned char difference = presented.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char a = i < presented.size() ? presented[i] : 0;
    const unsigned char b = i < secret.size() ? secret[i] : 0;
    difference |= a ^ b;
  }
  return difference == 0 && !secret.empty();
}

}  // namespace pelmora
