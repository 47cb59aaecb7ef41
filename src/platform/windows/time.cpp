// Time on Windows: the local time of a stamp by the system's own calls.
#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os {

BOOL FileTimeToZoneLocalTime(const FILETIME* utc, FILETIME* local) {
  SYSTEMTIME utcParts;
  SYSTEMTIME localParts;
  return FileTimeToSystemTime(utc, &utcParts) && SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts) &&
                 SystemTimeToFileTime(&localParts, local)
             ? TRUE
             : FALSE;
}

int64_t ZoneReachSeconds() {
  // The conversions of a stamp (SystemTimeToTzSpecificLocalTime without a
  // zone, FileTimeToLocalFileTime) apply the zone in force now: its bias and
  // the standard or daylight bias on top of it.
  TIME_ZONE_INFORMATION zone{};
  if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return -1;
  const int64_t minutes =
      std::abs(static_cast<int64_t>(zone.Bias)) +
      std::max(std::abs(static_cast<int64_t>(zone.StandardBias)), std::abs(static_cast<int64_t>(zone.DaylightBias)));
  return minutes * 60;
}

}  // namespace os
