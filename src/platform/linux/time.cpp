// Time on Linux: the calendar of SYSTEMTIME over the whole FILETIME range,
// and local time by the zone's rules (TZ honoured). A timespec becomes 100 ns
// ticks since 1601-01-01 UTC in internal.h (TicksFromUnix) and nowhere else.
// And the run's start, against which an existing destination is judged.
#include "platform/linux/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os::detail {
namespace {

/// Days from 1970-01-01 back to 1601-01-01.
constexpr int64_t kDays1601 = -134774;

}  // namespace

// Proleptic Gregorian day counts relative to 1970-01-01 (H. Hinnant's
// algorithms); exact over the whole FILETIME range, unlike gmtime.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// --- The run's start ---------------------------------------------------------
//
// The kernel stamps a change by a clock of its own: the real time at its last
// tick (a few milliseconds behind), or the fine time where the file system
// asks for it, cut to the file system's step (a nanosecond, ten
// milliseconds, a second, two). The run's start is read from the fine clock,
// so that a change made before it is stamped before it, whichever the clock
// and the step. Before the run places its first file on a file system it
// waits until that file system stamps a time at or past the start (at most
// one tick, or one step), so that whatever it places from then on, and
// whatever anybody changes, is stamped at or after the start. A change in the
// step that the start falls in, before that wait ends, counts as made before
// the run.

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

struct timespec Now(clockid_t clock) {
  struct timespec now {};
  clock_gettime(clock, &now);
  return now;
}

bool Earlier(int64_t sec, int64_t nsec, const struct timespec& t) {
  return sec < t.tv_sec || (sec == t.tv_sec && nsec < t.tv_nsec);
}

struct RunClock {
  /// The start, by the fine clock; taken before main.
  struct timespec start = Now(CLOCK_REALTIME);
  /// A destination stamped at or after this changed since the run began. The
  /// start, unless a file system could not be made to show its stamps.
  struct timespec changedFrom = start;
  /// The file systems that have stamped past the start.
  dev_t ready[8] = {};
  size_t readyCount = 0;
};
RunClock g_clock;

void Pause(int64_t nanoseconds) {
  const struct timespec pause { 0, static_cast<long>(nanoseconds) };
  nanosleep(&pause, nullptr);
}

/// No stamp to wait for: whatever the run places counts as changed since it
/// began, at the cost of refusing a destination changed up to two seconds
/// before the run (the coarsest step, two seconds, and a tick before it).
void JudgeByTheCoarsestStep() {
  const int64_t from = (g_clock.start.tv_sec - 1) & ~int64_t{1};
  if (Earlier(from, 0, g_clock.changedFrom)) g_clock.changedFrom = {static_cast<time_t>(from), 0};
}

/// Waits until the clock that stamps files has passed the next even second
/// after the start: a file system of any step up to two seconds stamps past
/// the start from then on. For a file system that makes no file without a
/// name and stamps in whole seconds; one that stamps finely needs only the
/// next tick.
void WaitForTheClockThatStamps(bool wholeSeconds) {
  struct timespec until = g_clock.start;
  if (wholeSeconds) until = {((until.tv_sec + (until.tv_nsec != 0 ? 1 : 0)) + 1) & ~time_t{1}, 0};
  const struct timespec begun = Now(CLOCK_MONOTONIC);
  for (;;) {
    const struct timespec coarse = Now(CLOCK_REALTIME_COARSE);
    if (!Earlier(coarse.tv_sec, coarse.tv_nsec, until)) return;
    if (Now(CLOCK_MONOTONIC).tv_sec - begun.tv_sec > 3) {  // the clock was set back meanwhile
      JudgeByTheCoarsestStep();
      return;
    }
    Pause(1000000);
  }
}

/// Makes a file without a name in the directory and stamps it again until its
/// change is stamped at or after the start: a second step is waited for in
/// steps of a millisecond, a tick in one or two. A file system whose own
/// clock lags (one stamped by another machine) is waited for three seconds;
/// then whatever it stamps from its present on counts as since the run began.
void WaitForStampsIn(int dir) {
  const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Where no file can be made without a name, the directory's own change
    // tells whether this file system stamps in whole seconds.
    struct statx sx;
    if (statx(dir, ".", AT_SYMLINK_NOFOLLOW, STATX_CTIME, &sx) != 0 || !(sx.stx_mask & STATX_CTIME)) {
      JudgeByTheCoarsestStep();
      return;
    }
    WaitForTheClockThatStamps(sx.stx_ctime.tv_nsec == 0);
    return;
  }
  const struct timespec begun = Now(CLOCK_MONOTONIC);
  for (;;) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_CTIME, &sx) != 0 || !(sx.stx_mask & STATX_CTIME)) {
      JudgeByTheCoarsestStep();
      break;
    }
    const struct statx_timestamp& c = sx.stx_ctime;
    if (!Earlier(c.tv_sec, c.tv_nsec, g_clock.start)) break;
    const struct timespec now = Now(CLOCK_MONOTONIC);
    if ((now.tv_sec - begun.tv_sec) * kNanosecondsPerSecond + (now.tv_nsec - begun.tv_nsec) >
        3 * kNanosecondsPerSecond) {
      if (Earlier(c.tv_sec, c.tv_nsec, g_clock.changedFrom)) g_clock.changedFrom = {c.tv_sec, c.tv_nsec};
      break;
    }
    Pause(1000000);
    if (futimens(fd, nullptr) != 0) {
      JudgeByTheCoarsestStep();
      break;
    }
  }
  close(fd);
}

}  // namespace

bool ChangedSinceRunStart(const struct statx& sx) {
  return !Earlier(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec, g_clock.changedFrom);
}

void AwaitStampsPastRunStartIn(int dir, dev_t dev) {
  for (size_t i = 0; i < g_clock.readyCount; ++i) {
    if (g_clock.ready[i] == dev) return;
  }
  WaitForStampsIn(dir);
  if (g_clock.readyCount < sizeof g_clock.ready / sizeof g_clock.ready[0]) g_clock.ready[g_clock.readyCount++] = dev;
}

}  // namespace os::detail

namespace os {

void RestartRunClock(bool asARunStarts) {
  detail::g_clock = detail::RunClock{};
  if (asARunStarts) return;
  // The run starts at the next tick of the clock that stamps files: a change
  // made before the call is stamped before it, one made after at or after it.
  const struct timespec now = detail::g_clock.start;
  struct timespec tick = detail::Now(CLOCK_REALTIME_COARSE);
  while (!detail::Earlier(now.tv_sec, now.tv_nsec, tick)) {
    detail::Pause(1000000);
    tick = detail::Now(CLOCK_REALTIME_COARSE);
  }
  detail::g_clock.start = tick;
  detail::g_clock.changedFrom = tick;
}

namespace {

using detail::CivilFromDays;
using detail::DaysFromCivil;
using detail::kDays1601;
using detail::kTicksPerSecond;
using detail::SetTicks;
using detail::TicksFromUnix;
using detail::TicksOf;

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool IsValidSystemTime(const SYSTEMTIME& t) {
  static constexpr unsigned char kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1) return false;
  const unsigned days = kMonthDays[t.wMonth - 1] + (t.wMonth == 2 && IsLeapYear(t.wYear) ? 1 : 0);
  return t.wDay <= days && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* now) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  SetTicks(now, TicksFromUnix(ts.tv_sec, ts.tv_nsec));
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (utc == nullptr || local == nullptr) return FALSE;
  const time_t now = time(nullptr);
  tm parts{};
  if (localtime_r(&now, &parts) == nullptr) return FALSE;
  // Plain 64-bit arithmetic, as Windows does: a stamp near 1601 west of UTC
  // becomes a small negative number when read as signed.
  const uint64_t bias = static_cast<uint64_t>(static_cast<int64_t>(parts.tm_gmtoff) * kTicksPerSecond);
  SetTicks(local, TicksOf(*utc) + bias);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out) {
  if (time == nullptr || out == nullptr) return FALSE;
  const uint64_t ticks = TicksOf(*time);
  if (ticks >> 63) return FALSE;
  const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
  const uint64_t rest = ticks % kTicksPerDay;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days + kDays1601, &year, &month, &day);
  out->wYear = static_cast<WORD>(year);
  out->wMonth = static_cast<WORD>(month);
  out->wDay = static_cast<WORD>(day);
  out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  out->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  out->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
  out->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  out->wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* out) {
  if (time == nullptr || out == nullptr || !IsValidSystemTime(*time)) return FALSE;
  const int64_t days = DaysFromCivil(time->wYear, time->wMonth, time->wDay) - kDays1601;
  const int64_t seconds = ((days * 24 + time->wHour) * 60 + time->wMinute) * 60 + time->wSecond;
  SetTicks(out, static_cast<uint64_t>(seconds) * kTicksPerSecond + uint64_t{time->wMilliseconds} * 10000);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  if (zone != nullptr || utc == nullptr || local == nullptr || !IsValidSystemTime(*utc)) return FALSE;
  const int64_t days = DaysFromCivil(utc->wYear, utc->wMonth, utc->wDay);
  const time_t seconds = static_cast<time_t>(((days * 24 + utc->wHour) * 60 + utc->wMinute) * 60 + utc->wSecond);
  tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return FALSE;
  const long year = parts.tm_year + 1900L;
  if (year < 1601 || year > 30827) return FALSE;
  local->wYear = static_cast<WORD>(year);
  local->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  local->wDay = static_cast<WORD>(parts.tm_mday);
  local->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  local->wHour = static_cast<WORD>(parts.tm_hour);
  local->wMinute = static_cast<WORD>(parts.tm_min);
  local->wSecond = static_cast<WORD>(std::min(parts.tm_sec, 59));  // a leap second held at the 59th
  local->wMilliseconds = utc->wMilliseconds;
  return TRUE;
}

}  // namespace os
