#include "select/file_age.h"

#include "frame/run_state.h"

namespace {

FILETIME LocalFileTime(const FILETIME& utc) {
  SYSTEMTIME utcParts;
  SYSTEMTIME localParts;
  FILETIME local;
  // The bias of the stamp's own moment, so that a stamp on the other side of
  // a daylight-saving change keeps its own calendar day.
  if (os::FileTimeToSystemTime(&utc, &utcParts) && os::SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts) &&
      os::SystemTimeToFileTime(&localParts, &local)) {
    return local;
  }
  if (os::FileTimeToLocalFileTime(&utc, &local)) return local;
  return utc;
}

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

int64_t FileAgeDays(const WIN32_FIND_DATAW& entry) {
  const OptionSet flags = TheRun.Flags;
  const FILETIME* stamp = &entry.ftLastWriteTime;
  if (flags & OptAccessed) {
    stamp = &entry.ftLastAccessTime;
  } else if (flags & OptCreated) {
    if (!(flags & OptModified) || FileTimeTicks(entry.ftCreationTime) > FileTimeTicks(entry.ftLastWriteTime)) {
      stamp = &entry.ftCreationTime;
    }
  }
  return TheRun.Today - LocalDayNumber(*stamp);
}
