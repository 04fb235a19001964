// Win32 time behind platform/clock.h. Local time comes from the system's time-zone rules
// for the year in question, not from the C runtime, which would take a TZ variable of
// another syntax for its own.
#include <windows.h>

#include "platform/clock.h"

namespace platform {
namespace {

constexpr int64_t kTicksPerSecond = 10000000;
// Seconds from 1601-01-01 (FILETIME's origin) to 1970-01-01.
constexpr int64_t kEpochOffset = 11644473600;
constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day count).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// A calendar time read as if it were UTC: the seconds of its wall clock.
int64_t WallSeconds(const CivilTime& c) {
  const int64_t months = static_cast<int64_t>(c.month) - 1;
  const int64_t year = c.year + FloorDiv(months, 12);
  const int64_t month = months - FloorDiv(months, 12) * 12 + 1;
  return (DaysFromCivil(year, month, 1) + c.day - 1) * kSecondsPerDay + c.hour * int64_t{3600} +
         c.minute * int64_t{60} + c.second;
}

bool ToSystemTime(Seconds t, SYSTEMTIME* utc) {
  if (t < -kEpochOffset || t > (INT64_MAX / kTicksPerSecond) - kEpochOffset) return false;
  const int64_t ticks = (t + kEpochOffset) * kTicksPerSecond;
  FILETIME file_time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  return FileTimeToSystemTime(&file_time, utc) != 0;
}

// How far the local wall clock is ahead of UTC at `t`.
bool LocalOffset(Seconds t, int64_t* offset) {
  CivilTime civil;
  if (!ToLocalTime(t, &civil)) return false;
  *offset = WallSeconds(civil) - t;
  return true;
}

}  // namespace

Seconds SystemClock::Now() const {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / kTicksPerSecond - kEpochOffset;
}

bool ToLocalTime(Seconds t, CivilTime* civil) {
  SYSTEMTIME utc{}, local{};
  if (!ToSystemTime(t, &utc)) return false;
  // The rules of that year: daylight-saving dates have changed over the years.
  TIME_ZONE_INFORMATION zone{};
  const bool dated = GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) != 0;
  if (!SystemTimeToTzSpecificLocalTime(dated ? &zone : nullptr, &utc, &local)) return false;
  civil->year = local.wYear;
  civil->month = local.wMonth;
  civil->day = local.wDay;
  civil->hour = local.wHour;
  civil->minute = local.wMinute;
  civil->second = local.wSecond;
  return true;
}

bool FromLocalTime(const CivilTime& civil, Seconds* t) {
  // Fields out of range roll over arithmetically, as mktime does. The offset is then
  // found through ToLocalTime, whose answer is never ambiguous: a wall-clock time that
  // occurs twice takes the later instant (standard time), one that a change to daylight
  // saving skips is read with the offset before the change. glibc's mktime decides both
  // cases the same way in a fresh process, so both builds write the same end times.
  const int64_t wall = WallSeconds(civil);
  int64_t before = 0, after = 0;
  if (!LocalOffset(wall - kSecondsPerDay, &before) || !LocalOffset(wall + kSecondsPerDay, &after)) {
    return false;
  }
  auto holds = [wall](int64_t offset) {
    int64_t actual = 0;
    return LocalOffset(wall - offset, &actual) && actual == offset;
  };
  const bool before_holds = holds(before), after_holds = holds(after);
  if (before_holds && after_holds) {
    *t = before < after ? wall - before : wall - after;
  } else if (after_holds) {
    *t = wall - after;
  } else {
    *t = wall - before;
  }
  return true;
}

// The system's rules are read for each conversion; there is nothing to settle.
void SettleLocalTimeZone() {}

void SleepMilliseconds(int milliseconds) { Sleep(milliseconds > 0 ? milliseconds : 0); }

}  // namespace platform
