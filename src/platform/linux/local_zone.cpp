// The local time of a stamp on Linux, by the zone's rules in force at that
// moment (TZ honoured), with the bias kept for the span between two of the
// zone's transitions.
//
// localtime_r is the authority: every bias kept here is one it gave, checked
// at both ends of its span. What this file adds is where the spans end: the
// transitions of the zone file that the C library reads for TZ (its table,
// then the rule at its end), or of the rule TZ spells itself, cut at each
// new year by UTC as the library evaluates such a rule year by year. Where
// any of that is not plainly understood (no such file, a file with leap
// seconds, a rule without its dates), every stamp is converted in full.
#include "platform/linux/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os::detail {
namespace {

constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kSecondsPerDay = 86400;
/// The spans are kept for stamps from 1900 up to 2200 (UTC), far inside what
/// localtime_r and the calendar of SYSTEMTIME handle alike.
constexpr int64_t kFirstKept = -2208988800;
constexpr int64_t kLastKept = 7258118400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// --- A POSIX TZ rule -----------------------------------------------------------

struct DateRule {
  enum Kind { kJulian, kZeroBased, kMonthWeekDay } kind = kMonthWeekDay;
  int day = 0, week = 0, month = 0;
  int64_t time = 7200;  // seconds after local midnight
};

struct ZoneRule {
  bool dst = false;  // with a daylight-saving part and its dates
  int64_t stdEast = 0, dstEast = 0;
  DateRule start, end;
};

class RuleParser {
 public:
  explicit RuleParser(const char* s) : s_(s) {}

  /// The whole text, or false: a rule without dates or with anything left
  /// over is not one whose transitions this file knows.
  bool Parse(ZoneRule* rule) {
    int64_t west = 0;
    if (!Name() || !Offset(&west, true, true)) return false;
    rule->stdEast = -west;
    if (*s_ == 0) return true;
    if (!Name()) return false;
    rule->dstEast = rule->stdEast + 3600;
    if (*s_ != ',' && *s_ != 0) {
      if (!Offset(&west, true, true)) return false;
      rule->dstEast = -west;
    }
    if (*s_ != ',') return false;  // the library's default dates: not known here
    ++s_;
    if (!Date(&rule->start) || *s_ != ',') return false;
    ++s_;
    if (!Date(&rule->end) || *s_ != 0) return false;
    rule->dst = true;
    return true;
  }

 private:
  bool Name() {
    if (*s_ == '<') {
      const char* close = strchr(s_, '>');
      if (close == nullptr || close - s_ < 4) return false;
      s_ = close + 1;
      return true;
    }
    const char* begin = s_;
    while ((*s_ >= 'A' && *s_ <= 'Z') || (*s_ >= 'a' && *s_ <= 'z')) ++s_;
    return s_ - begin >= 3;
  }
  bool Number(int64_t* n, int64_t most) {
    if (*s_ < '0' || *s_ > '9') return false;
    int64_t v = 0;
    while (*s_ >= '0' && *s_ <= '9') {
      v = v * 10 + (*s_++ - '0');
      if (v > most) return false;
    }
    *n = v;
    return true;
  }
  /// [+-]hh[:mm[:ss]]; a sign only where allowed. The library holds the
  /// hours of a zone's offset (not those of a change's time) at 24.
  bool Offset(int64_t* seconds, bool signAllowed, bool zoneOffset = false) {
    int64_t sign = 1;
    if (signAllowed && (*s_ == '+' || *s_ == '-')) sign = *s_++ == '-' ? -1 : 1;
    int64_t h = 0, m = 0, sec = 0;
    if (!Number(&h, 167)) return false;
    if (zoneOffset) h = std::min<int64_t>(h, 24);
    if (*s_ == ':') {
      ++s_;
      if (!Number(&m, 59)) return false;
      if (*s_ == ':') {
        ++s_;
        if (!Number(&sec, 59)) return false;
      }
    }
    *seconds = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool Date(DateRule* r) {
    int64_t a = 0, b = 0, c = 0;
    if (*s_ == 'J') {
      ++s_;
      if (!Number(&a, 365) || a < 1) return false;
      r->kind = DateRule::kJulian;
      r->day = static_cast<int>(a);
    } else if (*s_ == 'M') {
      ++s_;
      if (!Number(&a, 12) || a < 1 || *s_++ != '.' || !Number(&b, 5) || b < 1 || *s_++ != '.' || !Number(&c, 6))
        return false;
      r->kind = DateRule::kMonthWeekDay;
      r->month = static_cast<int>(a);
      r->week = static_cast<int>(b);
      r->day = static_cast<int>(c);
    } else {
      if (!Number(&a, 365)) return false;
      r->kind = DateRule::kZeroBased;
      r->day = static_cast<int>(a);
    }
    r->time = 7200;
    if (*s_ == '/') {
      ++s_;
      if (!Offset(&r->time, true)) return false;
    }
    return true;
  }

  const char* s_;
};

/// The UTC instant of a rule's date in year y, its time read by the bias in
/// force before it. As the library counts it: for a year before 1970 the
/// days from the start of the year (by that year's leap day and weekdays)
/// are counted from 1970-01-01.
int64_t ChangeOf(const DateRule& r, int64_t y, int64_t eastBefore) {
  const int64_t yearStart = DaysFromCivil(y, 1, 1);
  int64_t day = y > 1970 ? yearStart : 0;
  switch (r.kind) {
    case DateRule::kJulian:
      day += r.day - 1 + (IsLeap(y) && r.day >= 60 ? 1 : 0);
      break;
    case DateRule::kZeroBased:
      day += r.day;
      break;
    case DateRule::kMonthWeekDay: {
      static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const int64_t first = DaysFromCivil(y, static_cast<unsigned>(r.month), 1);
      const int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      int64_t mday = 1 + (r.day - weekday + 7) % 7 + (r.week - 1) * 7;
      const int length = kMonthDays[r.month - 1] + (r.month == 2 && IsLeap(y) ? 1 : 0);
      while (mday > length) mday -= 7;
      day += first - yearStart + mday - 1;
      break;
    }
  }
  return day * kSecondsPerDay + r.time - eastBefore;
}

// --- The zone --------------------------------------------------------------------

uint64_t BigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

/// The most a zone's offset can be that the library reads from a rule: it
/// holds the hours at 24, the minutes and seconds at 59.
constexpr int64_t kLargestRuleOffset = 24 * 3600 + 59 * 60 + 59;
/// A zone whose reach is not known: no short cut applies.
constexpr int64_t kReachUnknown = INT64_MAX / 4;

struct Zone {
  bool known = false;          // its transitions are known here
  std::vector<int64_t> table;  // the zone file's transitions, ascending
  bool hasRule = false;        // a rule after the table (or instead of it)
  ZoneRule rule;
  /// The largest distance between a stamp and its local time, in seconds.
  int64_t reach = kLargestRuleOffset;
};

int64_t Signed32(const unsigned char* p) { return static_cast<int32_t>(static_cast<uint32_t>(BigEndian(p, 4))); }

/// The largest distance between a stamp and its local time by the zone file:
/// the offset of each of its local time types (those of both its tables),
/// with its largest correction by leap seconds; kReachUnknown when the file
/// is not one of that form.
int64_t FileReach(const std::string& data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t size = data.size();
  int64_t reach = kLargestRuleOffset;  // the rule at its end, if any
  size_t at = 0;
  for (int block = 0; block < 2; ++block) {
    if (at + 44 > size || memcmp(p + at, "TZif", 4) != 0) return kReachUnknown;
    const unsigned version = p[at + 4];
    uint64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    for (int i = 0; i < 6; ++i) c[i] = BigEndian(p + at + 20 + 4 * i, 4);
    if (c[0] > size || c[1] > size || c[2] > size || c[3] > size || c[4] > size || c[5] > size) return kReachUnknown;
    const size_t timeSize = block == 0 ? 4 : 8;
    const size_t types = at + 44 + c[3] * (timeSize + 1);
    const size_t leaps = types + c[4] * 6 + c[5];
    const size_t end = leaps + c[2] * (timeSize + 4) + c[1] + c[0];
    if (end > size) return kReachUnknown;
    int64_t offset = 0, correction = 0;
    for (uint64_t i = 0; i < c[4]; ++i) offset = std::max(offset, std::abs(Signed32(p + types + 6 * i)));
    for (uint64_t i = 0; i < c[2]; ++i) {
      correction = std::max(correction, std::abs(Signed32(p + leaps + (timeSize + 4) * i + timeSize)));
    }
    reach = std::max(reach, offset + correction);
    if (version < '2') break;
    at = end;
  }
  return reach;
}

/// Reads the file open as fd (its first megabyte), and closes it.
bool ReadAll(int fd, std::string* data) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data->append(chunk, static_cast<size_t>(n));
    if (data->size() > (1u << 20)) break;
  }
  close(fd);
  return true;
}

/// Parses a zone file's transitions and the rule at its end.
bool ParseZoneFile(const std::string& data, Zone* zone) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t size = data.size();
  auto header = [&](size_t at, uint64_t counts[6]) {
    if (at + 44 > size || memcmp(p + at, "TZif", 4) != 0) return false;
    for (int i = 0; i < 6; ++i) counts[i] = BigEndian(p + at + 20 + 4 * i, 4);
    return true;
  };
  uint64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, c) || p[4] < '2') return false;
  const size_t v1 = c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
  const size_t second = 44 + v1;
  if (!header(second, c) || c[2] != 0) return false;  // leap seconds: not here
  size_t at = second + 44;
  if (at + c[3] * 9 > size) return false;
  zone->table.resize(c[3]);
  for (uint64_t i = 0; i < c[3]; ++i) zone->table[i] = static_cast<int64_t>(BigEndian(p + at + 8 * i, 8));
  if (!std::is_sorted(zone->table.begin(), zone->table.end())) return false;
  at += c[3] * 9 + c[4] * 6 + c[5] + c[1] + c[0];
  if (at >= size || p[at] != '\n') return false;
  const size_t footerEnd = data.find('\n', at + 1);
  if (footerEnd == std::string::npos) return false;
  const std::string footer = data.substr(at + 1, footerEnd - at - 1);
  zone->hasRule = !footer.empty();
  if (zone->hasRule && !RuleParser(footer.c_str()).Parse(&zone->rule)) return false;
  return true;
}

enum class ZoneFile { kRead, kMissing, kNotUnderstood };

/// The zone file's transitions and the rule at its end (version 2 or later,
/// no leap seconds). kMissing where it cannot be opened; kNotUnderstood for
/// a file this reader does not take, which the C library may read all the
/// same.
ZoneFile ReadZoneFile(const std::string& path, Zone* zone, int64_t* reach) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZoneFile::kMissing;
  std::string data;
  if (!ReadAll(fd, &data)) {
    *reach = kReachUnknown;
    return ZoneFile::kNotUnderstood;
  }
  *reach = FileReach(data);
  return ParseZoneFile(data, zone) ? ZoneFile::kRead : ZoneFile::kNotUnderstood;
}

/// The zone that TZ names, found as the C library finds it.
void LoadZone(const char* tz, Zone* zone) {
  *zone = Zone{};
  const char* name = tz;
  if (name != nullptr && *name == 0) name = "Universal";
  if (name != nullptr && *name == ':') ++name;
  std::string path;
  if (name == nullptr) {
    path = "/etc/localtime";
  } else if (*name == '/') {
    path = name;
  } else {
    const char* dir = getenv("TZDIR");
    path = dir != nullptr && *dir != 0 ? dir : "/usr/share/zoneinfo";
    path += '/';
    path += *name == 0 ? "Universal" : name;
  }
  int64_t reach = kLargestRuleOffset;
  switch (ReadZoneFile(path, zone, &reach)) {
    case ZoneFile::kRead:
      zone->known = true;
      zone->reach = reach;
      return;
    case ZoneFile::kNotUnderstood:
      *zone = Zone{};  // its transitions are not known here
      zone->reach = reach;
      return;
    case ZoneFile::kMissing:
      break;
  }
  *zone = Zone{};
  // No zone file: TZ is a rule, or else (unset, empty, the default file
  // missing) the library keeps to UTC, which has no transitions either.
  if (name == nullptr || *name == 0 || strcmp(name, "Universal") == 0) {
    zone->known = true;
    return;
  }
  zone->hasRule = true;
  zone->known = RuleParser(name).Parse(&zone->rule);
}

struct Span {
  int64_t first = 0, end = 0;  // [first, end) in Unix seconds
  int64_t east = 0;            // the bias, seconds east of UTC
};

/// Where TZ stood in the environment when it was last looked up. setenv,
/// putenv and unsetenv change the array, its length, its last entry or the
/// entry of TZ, so the lookup is made again only when one of them changed (a
/// string given to putenv and then written over in place is not seen, as the
/// C library's own zone is not until tzset).
struct EnvironmentMark {
  char** array = nullptr;
  size_t count = 0;
  const char* last = nullptr;
  size_t slot = SIZE_MAX;  // TZ's entry, or SIZE_MAX without one
  const char* entry = nullptr;

  bool Holds() const {
    char** env = environ;
    return env != nullptr && env == array && env[count] == nullptr && (count == 0 || env[count - 1] == last) &&
           (slot == SIZE_MAX || env[slot] == entry);
  }
  /// Marks the environment as it is now; TZ's value, or nullptr.
  const char* Take() {
    *this = EnvironmentMark{};
    char** env = environ;
    if (env == nullptr) return nullptr;
    array = env;
    for (; env[count] != nullptr; ++count) {
      if (slot == SIZE_MAX && strncmp(env[count], "TZ=", 3) == 0) {
        slot = count;
        entry = env[count];
      }
    }
    if (count > 0) last = env[count - 1];
    return entry != nullptr ? entry + 3 : nullptr;
  }
};

struct Cache {
  EnvironmentMark environment;
  bool loaded = false;
  bool tzSet = false;
  std::string tz;
  Zone zone;
  Span spans[4];
  int count = 0;
  int next = 0;
  int last = 0;
};

Cache& TheCache() {
  static Cache& cache = *new Cache;
  return cache;
}

/// Whether localtime_r puts the moment t exactly east seconds ahead of UTC.
bool BiasIs(int64_t t, int64_t* east) {
  const time_t at = static_cast<time_t>(t);
  tm parts{};
  if (localtime_r(&at, &parts) == nullptr) return false;
  const int64_t local = t + parts.tm_gmtoff;
  const int64_t day = FloorDiv(local, kSecondsPerDay);
  const int64_t second = local - day * kSecondsPerDay;
  if (DaysFromCivil(parts.tm_year + 1900LL, static_cast<unsigned>(parts.tm_mon + 1),
                    static_cast<unsigned>(parts.tm_mday)) != day ||
      parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec != second)
    return false;
  if (*east == INT64_MIN) {
    *east = parts.tm_gmtoff;
    return true;
  }
  return *east == parts.tm_gmtoff;
}

/// The span of the zone's transitions around t, with its bias.
bool FindSpan(const Zone& zone, int64_t t, Span* span) {
  int64_t first = kFirstKept;
  int64_t end = kLastKept;
  const auto after = std::upper_bound(zone.table.begin(), zone.table.end(), t);
  if (after != zone.table.end()) end = std::min(end, *after);
  if (after != zone.table.begin()) first = std::max(first, *(after - 1));
  if (after == zone.table.end() && zone.hasRule && zone.rule.dst) {
    // The library decides a moment by the rule's two dates of its own UTC year.
    int64_t year;
    unsigned month, day;
    CivilFromDays(FloorDiv(t, kSecondsPerDay), &year, &month, &day);
    first = std::max(first, DaysFromCivil(year, 1, 1) * kSecondsPerDay);
    end = std::min(end, DaysFromCivil(year + 1, 1, 1) * kSecondsPerDay);
    const ZoneRule& r = zone.rule;
    for (const int64_t change : {ChangeOf(r.start, year, r.stdEast), ChangeOf(r.end, year, r.dstEast)}) {
      if (change <= t) {
        first = std::max(first, change);
      } else {
        end = std::min(end, change);
      }
    }
  }
  int64_t east = INT64_MIN;
  if (!BiasIs(t, &east) || !BiasIs(first, &east) || !BiasIs(end - 1, &east)) return false;
  *span = Span{first, end, east};
  return true;
}

/// The cache, for the zone that TZ names now.
Cache& CurrentZone() {
  Cache& c = TheCache();
  if (c.loaded && c.environment.Holds()) {
    // TZ as it was when last looked up.
  } else if (const char* tz = c.environment.Take();
             !c.loaded || c.tzSet != (tz != nullptr) || (tz != nullptr && c.tz != tz)) {
    // A zone not seen before: the library reads it too, so that both agree.
    tzset();
    c.loaded = true;
    c.tzSet = tz != nullptr;
    c.tz = tz != nullptr ? tz : "";
    LoadZone(tz, &c.zone);
    c.count = c.next = c.last = 0;
  }
  return c;
}

/// The bias at t, from a span kept or found now.
bool BiasAt(int64_t t, int64_t* east) {
  Cache& c = CurrentZone();
  if (!c.zone.known || t < kFirstKept || t >= kLastKept) return false;
  const Span& hit = c.spans[c.last];
  if (c.count > 0 && t >= hit.first && t < hit.end) {
    *east = hit.east;
    return true;
  }
  for (int i = 0; i < c.count; ++i) {
    if (t >= c.spans[i].first && t < c.spans[i].end) {
      c.last = i;
      *east = c.spans[i].east;
      return true;
    }
  }
  Span span;
  if (!FindSpan(c.zone, t, &span)) return false;
  c.spans[c.next] = span;
  c.last = c.next;
  c.next = (c.next + 1) % 4;
  c.count = std::min(c.count + 1, 4);
  *east = span.east;
  return true;
}

/// The local time of t by the library in full, in seconds from 1970-01-01
/// local: from its fields, not its offset (a zone with leap seconds shows
/// them in the fields alone), a leap second held at the 59th second of its
/// minute as a SYSTEMTIME holds it. A local date from 1600 on, so that a
/// stamp of the first hours of 1601 west of UTC keeps its day of 1600.
bool LocalSecondsInFull(int64_t t, int64_t* local) {
  const time_t at = static_cast<time_t>(t);
  tm parts{};
  if (localtime_r(&at, &parts) == nullptr) return false;
  const int64_t year = parts.tm_year + 1900LL;
  if (year < 1600 || year > 30827) return false;
  const int64_t day =
      DaysFromCivil(year, static_cast<unsigned>(parts.tm_mon + 1), static_cast<unsigned>(parts.tm_mday));
  *local = day * kSecondsPerDay + parts.tm_hour * 3600 + parts.tm_min * 60 + std::min(parts.tm_sec, 59);
  return true;
}

}  // namespace
}  // namespace os::detail

namespace os {

BOOL FileTimeToZoneLocalTime(const FILETIME* utc, FILETIME* local) {
  if (utc == nullptr || local == nullptr) return FALSE;
  const uint64_t ticks = detail::TicksOf(*utc);
  if (ticks >= (uint64_t{1} << 63)) return FALSE;
  const int64_t t = static_cast<int64_t>(ticks / detail::kTicksPerSecond) - detail::kEpochDelta;
  // To the millisecond, as the calendar conversions keep it.
  const int64_t whole = static_cast<int64_t>(ticks - ticks % detail::kTicksPerMillisecond);
  int64_t east;
  if (detail::BiasAt(t, &east)) {
    detail::SetTicks(local, static_cast<uint64_t>(whole + east * detail::kTicksPerSecond));
    return TRUE;
  }
  int64_t seconds;
  if (!detail::LocalSecondsInFull(t, &seconds)) return FALSE;
  // A local time before 1601 is a negative count, as plain 64-bit
  // arithmetic gives it.
  const int64_t fraction = whole % detail::kTicksPerSecond;
  detail::SetTicks(local, static_cast<uint64_t>((seconds + detail::kEpochDelta) * detail::kTicksPerSecond + fraction));
  return TRUE;
}

int64_t ZoneReachSeconds() { return detail::CurrentZone().zone.reach; }

}  // namespace os
