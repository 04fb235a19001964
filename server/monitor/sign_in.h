// What the HTTP endpoint keeps about signing in: the failed attempts of each client address,
// so that guessing the token is slow, and the sessions of the browsers that signed in, so
// that a cookie never holds the token. Both tables are bounded and safe for the endpoint's
// threads; times are the server clock's seconds.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace pelmora {

class SignInLimiter {
 public:
  // An address with this many wrong tokens within a minute of its first one is refused for
  // the rest of that minute, the right token included.
  static constexpr int kMostFailures = 10;
  static constexpr platform::Seconds kWindow = 60;
  // Addresses remembered at once; past it the ones whose minute ended go first, then the
  // oldest.
  static constexpr size_t kMostAddresses = 4096;

  // Seconds until `address` may try a token again; 0 when it may now.
  platform::Seconds RetryAfter(const std::string& address, platform::Seconds now);
  // Counts a wrong token from `address`. True when this one made the address refused: the
  // one moment in its minute to say so.
  bool CountFailure(const std::string& address, platform::Seconds now);
  size_t addresses() const;

 private:
  struct Failures {
    platform::Seconds since = 0;  // the first failure of the current minute
    int count = 0;
  };
  void MakeRoom(platform::Seconds now);

  mutable std::mutex mutex_;
  std::map<std::string, Failures> failures_;  // guarded by mutex_
};

class Sessions {
 public:
  // A session ends this long after its sign-in.
  static constexpr platform::Seconds kLifetime = 12 * 60 * 60;
  // Sessions kept at once; past it the one that ends first goes.
  static constexpr size_t kMostSessions = 64;
  // Random bytes of a session value (written as twice as many hex digits).
  static constexpr size_t kValueBytes = 16;

  // A new session's value, or empty when the system's random source failed.
  std::string Open(platform::Seconds now);
  // Whether `value` is a session that has not ended, compared in a time that does not tell
  // how much of it matched.
  bool Valid(std::string_view value, platform::Seconds now);

 private:
  struct Session {
    std::string value;
    platform::Seconds ends = 0;
  };
  std::mutex mutex_;
  std::vector<Session> sessions_;  // guarded by mutex_
};

// Whether `presented` equals `secret`, looking at every byte whatever differs first. An empty
// secret equals nothing.
bool SameSecret(std::string_view presented, std::string_view secret);

}  // namespace pelmora
