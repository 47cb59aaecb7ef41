// Time on Windows: the local time of a stamp by the system's own calls.
#include "platform/platform.h"

namespace os {

BOOL FileTimeToZoneLocalTime(const FILETIME* utc, FILETIME* local) {
  SYSTEMTIME utcParts;
  SYSTEMTIME localParts;
  return FileTimeToSystemTime(utc, &utcParts) && SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts) &&
                 SystemTimeToFileTime(&localParts, local)
             ? TRUE
             : FALSE;
}

}  // namespace os
