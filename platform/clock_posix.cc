// POSIX time behind platform/clock.h.
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "platform/clock.h"

namespace platform {

Seconds SystemClock::Now() const { return static_cast<Seconds>(time(nullptr)); }

bool ToLocalTime(Seconds t, CivilTime* civil) {
  time_t value = static_cast<time_t>(t);
  tm parts{};
  if (localtime_r(&value, &parts) == nullptr) return false;
  civil->year = parts.tm_year + 1900;
  civil->month = parts.tm_mon + 1;
  civil->day = parts.tm_mday;
  civil->hour = parts.tm_hour;
  civil->minute = parts.tm_min;
  civil->second = parts.tm_sec;
  return true;
}

bool FromLocalTime(const CivilTime& civil, Seconds* t) {
  tm parts{};
  parts.tm_year = civil.year - 1900;
  parts.tm_mon = civil.month - 1;
  parts.tm_mday = civil.day;
  parts.tm_hour = civil.hour;
  parts.tm_min = civil.minute;
  parts.tm_sec = civil.second;
  parts.tm_isdst = -1;
  errno = 0;
  time_t value = mktime(&parts);
  // -1 is also one second before 1970; only errno tells the two apart.
  if (value == static_cast<time_t>(-1) && errno != 0) return false;
  *t = static_cast<Seconds>(value);
  return true;
}

void SettleLocalTimeZone() {
  // Naming the default zone file keeps glibc from checking it again on every mktime; a TZ
  // that is set already (systemd, a test) is kept as it is.
  setenv("TZ", ":/etc/localtime", 0);
  tzset();
}

void SleepMilliseconds(int milliseconds) {
  timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
