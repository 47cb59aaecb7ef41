#include "sweep/file_age.h"

namespace {

FILETIME LocalFileTime(const FILETIME& stamp) {
  // A stamp with the top bit set lies after the year 30828, past the end of
  // what the conversions take: the last tick stands for it.
  FILETIME utc = stamp;
  if (FileTimeTicks(stamp) < 0) {
    utc.dwLowDateTime = 0xFFFFFFFF;
    utc.dwHighDateTime = 0x7FFFFFFF;
  }
  FILETIME local;
  // The bias of the stamp's own moment, so that a stamp on the other side of
  // a daylight-saving change keeps its own calendar day.
  if (os::FileTimeToZoneLocalTime(&utc, &local)) return local;
  if (os::FileTimeToLocalFileTime(&utc, &local)) {
    // Today's bias added to a stamp within hours of 2^63 (the last ones of
    // the year 30828) wraps the count around to a date before 1601: the
    // last tick stands for it.
    if (FileTimeTicks(utc) > (int64_t{1} << 62) && FileTimeTicks(local) < 0) {
      local.dwLowDateTime = 0xFFFFFFFF;
      local.dwHighDateTime = 0x7FFFFFFF;
    }
    return local;
  }
  return utc;
}

/// The stamp that the options choose.
const FILETIME& ChosenStamp(OptionSet flags, const os::Entry& entry) {
  if (flags & OptAccessed) return entry.access;
  if ((flags & OptCreated) && (!(flags & OptModified) || FileTimeTicks(entry.creation) > FileTimeTicks(entry.write))) {
    return entry.creation;
  }
  return entry.write;
}

// The local day of a stamp lies within the zone's reach (in days) of its UTC
// day, so a stamp further than that from the boundary of the selection is
// decided by its UTC day alone. Only for stamps whose local time can neither
// fall below zero nor wrap past 2^63, and for a reach that is known and short.
constexpr int64_t kLongestReachDays = 1000;
constexpr int64_t kLastPlainStamp = int64_t{1} << 62;

/// The day number of a local tick count, rounded down.
int64_t DayOf(int64_t ticks) { return ticks / kTicksPerDay - (ticks % kTicksPerDay < 0 ? 1 : 0); }

}  // namespace

int64_t FileTimeTicks(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

int64_t LocalDayNumber(const FILETIME& utc) { return DayOf(FileTimeTicks(LocalFileTime(utc))); }

int64_t CurrentDayNumber() {
  FILETIME now;
  os::GetSystemTimeAsFileTime(&now);
  return LocalDayNumber(now);
}

int64_t ZoneReachDays() {
  // A local day lies at most one day more than the whole days of the offset
  // from the UTC day; an hour more for the leap seconds of a zone that counts
  // them.
  const int64_t seconds = os::ZoneReachSeconds();
  if (seconds < 0 || seconds / 86400 >= kLongestReachDays) return -1;
  return (seconds + 3600) / 86400 + 1;
}

unsigned ChosenStamps(OptionSet flags) {
  if (flags & OptAccessed) return os::kAccessStamp;
  if (flags & OptCreated) return (flags & OptModified) ? os::kCreationStamp | os::kWriteStamp : os::kCreationStamp;
  return os::kWriteStamp;
}

int64_t FileAgeDays(const AgeRule& rule, const os::Entry& entry) {
  return rule.today - LocalDayNumber(ChosenStamp(rule.flags, entry));
}

bool OldEnough(const AgeRule& rule, const os::Entry& entry, int64_t* age) {
  const FILETIME& stamp = ChosenStamp(rule.flags, entry);
  const int64_t ticks = FileTimeTicks(stamp);
  // Selected when the local day of the stamp is this day or earlier.
  const int64_t lastSelectedDay = rule.today - rule.minAge;
  const int64_t reach = rule.zoneReachDays;
  if (reach >= 0 && reach <= kLongestReachDays && ticks >= reach * kTicksPerDay && ticks <= kLastPlainStamp) {
    const int64_t utcDay = ticks / kTicksPerDay;
    if (utcDay - reach > lastSelectedDay) return false;
    if (age == nullptr && utcDay + reach <= lastSelectedDay) return true;
  }
  const int64_t exact = rule.today - LocalDayNumber(stamp);
  if (age != nullptr) *age = exact;
  return exact >= rule.minAge;
}
