// Time on Linux: the calendar of SYSTEMTIME over the whole FILETIME range,
// and local time by the zone's rules (TZ honoured). A timespec becomes 100 ns
// ticks since 1601-01-01 UTC in internal.h (TicksFromUnix) and nowhere else.
#include "platform/platform.h"
#include "platform/posix/internal.h"

#include <ctime>

namespace os::detail {
namespace {

/// Days from 1970-01-01 back to 1601-01-01.
constexpr int64_t kDays1601 = -134774;

}  // namespace

// Proleptic Gregorian day counts relative to 1970-01-01 (H. Hinnant's
// algorithms); exact over the whole FILETIME range, unlike gmtime.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day falls at the end of its year and January and February
  // count to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 April gives (153 * 1 + 2) / 5 + 1 - 1 = 31, the length of
  // March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing; on the last day of an era, 146096, they
  // give 145999 / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace os::detail

namespace os {
namespace {

using detail::CivilFromDays;
using detail::DaysFromCivil;
using detail::kDays1601;
using detail::kTicksPerSecond;
using detail::SetTicks;
using detail::TicksFromUnix;
using detail::TicksOf;

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// wDayOfWeek is not examined, so callers may leave it unset.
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
  // The offset in force now is applied to whatever stamp is given, so a summer stamp converted in
  // winter gets the winter offset. SystemTimeToTzSpecificLocalTime uses the offset of the stamp's
  // own date.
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
  // Counts with the top bit set are refused, among them stamps that a local bias took below 1601.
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
  // Cannot overflow: the validated year keeps the count below 2^63.
  SetTicks(out, static_cast<uint64_t>(seconds) * kTicksPerSecond + uint64_t{time->wMilliseconds} * 10000);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  // Only the process's own zone is supported, so a caller must pass null for zone.
  if (zone != nullptr || utc == nullptr || local == nullptr || !IsValidSystemTime(*utc)) return FALSE;
  const int64_t days = DaysFromCivil(utc->wYear, utc->wMonth, utc->wDay);
  const time_t seconds = static_cast<time_t>(((days * 24 + utc->wHour) * 60 + utc->wMinute) * 60 + utc->wSecond);
  tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return FALSE;
  const long year = parts.tm_year + 1900L;
  // The shift can cross the limit: 1601-01-01 00:00 UTC falls in 1600 west of Greenwich and is
  // refused.
  if (year < 1601 || year > 30827) return FALSE;
  local->wYear = static_cast<WORD>(year);
  local->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  local->wDay = static_cast<WORD>(parts.tm_mday);
  local->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  local->wHour = static_cast<WORD>(parts.tm_hour);
  local->wMinute = static_cast<WORD>(parts.tm_min);
  local->wSecond = static_cast<WORD>(parts.tm_sec);
  // time_t holds whole seconds, so the milliseconds are carried over from the input.
  local->wMilliseconds = utc->wMilliseconds;
  return TRUE;
}

}  // namespace os
