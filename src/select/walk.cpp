#include "select/walk.h"

#include <string>

#include "frame/console_output.h"
#include "frame/run_state.h"
#include "paths/path_helpers.h"
#include "paths/wildcard.h"
#include "select/action.h"
#include "select/file_age.h"

namespace {

constexpr WCHAR kFailedMarker[] = WIDE(" *** failed ***");
constexpr size_t kAgeColumnWidth = 5;

WString Decimal(int64_t value) {
  const std::string digits = std::to_string(value);
  return WString(digits.begin(), digits.end());
}

// The /move target, when it lies in the walked tree, is not walked again:
// the files moved there would be met and moved once more. It is known by what
// it is, however the command line spelled it.
bool IsMoveTarget(const WString& fullDir, const WCHAR* name) {
  if (!(TheRun.Flags & OptMove)) return false;
  os::DirIdentity identity;
  return os::GetDirectoryIdentity((fullDir + name).c_str(), &identity) && identity == TheRun.MoveTargetId;
}

void FilePass(const WString& relDir, const WString& fullDir) {
  WIN32_FIND_DATAW& entry = TheRun.CurrentEntry;
  const HANDLE search = os::FindFirstFileW((fullDir + TheRun.Pattern).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (entry.dwFileAttributes & TheRun.ExcludeMask) continue;
    const size_t nameLength = NameLength(entry.cFileName);
    // The search may also have matched a short 8.3 alias; only the name counts.
    if (kSearchMatchesShortNames && !MatchesPattern(entry.cFileName, nameLength, TheRun.Pattern.data(),
                                                    TheRun.Pattern.size(), !kNameCaseMatters)) {
      continue;
    }
    ++TheRun.MatchCount;
    // Listed, but its details could not be read: a match of unknown age, never acted on.
    if (os::EntryDetailsUnknown(entry)) continue;
    const int64_t age = FileAgeDays(entry);
    if (age < TheRun.MinAge) continue;

    WString relName = relDir;
    relName.append(entry.cFileName, nameLength);
    TheRun.ReportLine = RightAlign(Decimal(age), kAgeColumnWidth);
    TheRun.ReportLine += WIDE(' ');
    TheRun.ReportLine += relName;
    if (!ApplyAction(relName)) TheRun.ReportLine += kFailedMarker;
    EmitReportLine();
  } while (os::FindNextFileW(search, &entry));
  os::FindClose(search);
}

}  // namespace

WString RightAlign(const WString& text, size_t width) {
  if (text.size() >= width) return text;
  return WString(width - text.size(), WIDE(' ')) + text;
}

int64_t WalkDirectory(const WString& relDirGiven, int64_t depth) {
  WString relDir = relDirGiven;
  if (!relDir.empty() && relDir.back() != kPathSeparator) relDir += kPathSeparator;
  const WString fullDir = TheRun.BaseDir + relDir;

  if (!((TheRun.Flags & OptSubOnly) && depth <= 0)) FilePass(relDir, fullDir);
  if (!(TheRun.Flags & OptRecurse)) return 1;

  int64_t remaining = 0;
  WIN32_FIND_DATAW entry;
  const HANDLE search = os::FindFirstNameW((fullDir + WIDE("*.*")).c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ++remaining;
      } else if (IsDotOrDotDot(entry.cFileName)) {
        // The directory itself and its parent.
      } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsMoveTarget(fullDir, entry.cFileName)) {
        // A link, junction or mount point leads out of the tree: it stays, unfollowed.
        ++remaining;
      } else if (os::EntryDetailsUnknown(entry)) {
        // What it is cannot be told (a mount point?): it stays, unentered.
        ++remaining;
      } else {
        remaining += WalkDirectory(relDir + entry.cFileName, depth + 1);
      }
    } while (os::FindNextFileW(search, &entry));
    os::FindClose(search);
  }

  const bool removes = (TheRun.Flags & OptRemoveEmptyDirs) && !(TheRun.Flags & OptPreview);
  if (!removes || remaining != 0 || depth <= 0) return 1;

  WString path = fullDir;
  if (!path.empty() && path.back() == kPathSeparator) path.pop_back();
  TheRun.ReportLine = WIDE(" (rd) ") + relDir;
  int64_t result = 1;
  if (os::RemoveDirectoryW(path.c_str())) {
    result = 0;
  } else {
    TheRun.ReportLine += kFailedMarker;
  }
  EmitReportLine();
  return result;
}
