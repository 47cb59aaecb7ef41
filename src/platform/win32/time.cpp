// Time on Windows: the local time of a stamp by the system's own calls.
#include "platform/platform.h"
#include "platform/win32/calls.h"  // last: it redirects the layer's calls

#include "platform/win32/calls.h"  // last: it redirects the layer's calls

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
