// Time: the clock the server reads (one interface, so tests can set it), and the local
// calendar with the system's time-zone rules.
#pragma once

#include <cstdint>

namespace platform {

// A point in time in whole seconds since 1970-01-01 00:00:00 UTC.
using Seconds = int64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Seconds Now() const = 0;
};

// The system clock.
class SystemClock : public Clock {
 public:
  Seconds Now() const override;
};

// Local calendar time. month 1-12, day 1-31, hour 0-23.
struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local calendar time of `t`. False when it cannot be represented.
bool ToLocalTime(Seconds t, CivilTime* civil);
// The point in time of a local calendar time. Fields beyond their ranges roll over into
// the next unit; whether daylight saving applies follows the system's rules. False when
// the result cannot be represented.
bool FromLocalTime(const CivilTime& civil, Seconds* t);

// Reads the system's time zone once for the rest of the process, as Windows does. Without
// it the C library on Linux looks at /etc/localtime again for every end time it works out.
void SettleLocalTimeZone();

void SleepMilliseconds(int milliseconds);

}  // namespace platform
