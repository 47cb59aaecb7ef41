#include "select/file_age.h"

#include "frame/run_state.h"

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
const FILETIME& ChosenStamp(const WIN32_FIND_DATAW& entry) {
  const OptionSet flags = TheRun.Flags;
  if (flags & OptAccessed) return entry.ftLastAccessTime;
  if ((flags & OptCreated) &&
      (!(flags & OptModified) || FileTimeTicks(entry.ftCreationTime) > FileTimeTicks(entry.ftLastWriteTime))) {
    return entry.ftCreationTime;
  }
  return entry.ftLastWriteTime;
}

// A zone is less than two days from UTC: the tzdata and POSIX TZ rules stop
// short of 26 hours, and Windows' bias is a few hours. So the local day of a
// stamp lies within two days of its UTC day, and a stamp further than that
// from the boundary of the selection is decided by its UTC day alone. Only
// for stamps whose local time can neither fall below zero nor wrap past 2^63.
constexpr int64_t kOffsetBoundDays = 2;
constexpr int64_t kFirstPlainStamp = kOffsetBoundDays * kTicksPerDay;
constexpr int64_t kLastPlainStamp = int64_t{1} << 62;

}  // namespace

int64_t FileTimeTicks(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

int64_t LocalDayNumber(const FILETIME& utc) { return FileTimeTicks(LocalFileTime(utc)) / kTicksPerDay; }

int64_t CurrentDayNumber() {
  FILETIME now;
  os::GetSystemTimeAsFileTime(&now);
  return LocalDayNumber(now);
}

unsigned ChosenStamps() {
  const OptionSet flags = TheRun.Flags;
  if (flags & OptAccessed) return os::kAccessStamp;
  if (flags & OptCreated) return (flags & OptModified) ? os::kCreationStamp | os::kWriteStamp : os::kCreationStamp;
  return os::kWriteStamp;
}

int64_t FileAgeDays(const WIN32_FIND_DATAW& entry) { return TheRun.Today - LocalDayNumber(ChosenStamp(entry)); }

bool OldEnough(const WIN32_FIND_DATAW& entry, int64_t* age) {
  const FILETIME& stamp = ChosenStamp(entry);
  const int64_t ticks = FileTimeTicks(stamp);
  // Selected when the local day of the stamp is this day or earlier.
  const int64_t lastSelectedDay = TheRun.Today - TheRun.MinAge;
  if (ticks >= kFirstPlainStamp && ticks <= kLastPlainStamp) {
    const int64_t utcDay = ticks / kTicksPerDay;
    if (utcDay - kOffsetBoundDays > lastSelectedDay) return false;
    if (age == nullptr && utcDay + kOffsetBoundDays <= lastSelectedDay) return true;
  }
  const int64_t exact = TheRun.Today - LocalDayNumber(stamp);
  if (age != nullptr) *age = exact;
  return exact >= TheRun.MinAge;
}
