#include "select/walk.h"

#include <string>

#include "frame/console_output.h"
#include "frame/run_state.h"
#include "paths/path_helpers.h"
#include "paths/text_helpers.h"
#include "select/action.h"
#include "select/file_age.h"

namespace {

constexpr WCHAR kFailedMarker[] = WIDE(" *** failed ***");
constexpr size_t kAgeColumnWidth = 5;

// One path serves every level of the walk: BaseDir followed by the RelDir of
// the directory being walked. A level appends a subdirectory's name and a
// separator before it descends and cuts them off again on return, and every
// path handed to the system is this one with a last component appended for
// the call. A tree of any depth thus costs memory in proportion to its
// depth, never to its depth squared.
WString WalkPath;
// The entry record of the subdirectory passes, shared by every level: a level
// reads it only between its own FindNextFileW and its descent.
WIN32_FIND_DATAW NamesEntry;

/// WalkPath with the text appended, for one call.
class Appended {
 public:
  Appended(const WCHAR* text, size_t length) : keep_(WalkPath.size()) { WalkPath.append(text, length); }
  explicit Appended(const WString& text) : Appended(text.data(), text.size()) {}
  ~Appended() { WalkPath.resize(keep_); }
  Appended(const Appended&) = delete;
  Appended& operator=(const Appended&) = delete;
  const WCHAR* c_str() const { return WalkPath.c_str(); }

 private:
  size_t keep_;
};

// A link, junction or mount point stands for another place: it is not
// walked. A reparse point with data of its own (a cloud placeholder, for
// one) is a directory like any other.
bool IsLink(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(entry.dwReserved0);
}

// The /move target, when it lies in the walked tree, is not walked again:
// the files moved there would be met and moved once more. It is known by what
// it is, however the command line spelled it: by the directory that the names
// search opened under that name, which is the one the walk would go into.
bool IsMoveTarget(HANDLE search, const WCHAR* name) {
  if (!(TheRun.Flags & OptMove)) return false;
  os::DirIdentity identity;
  if (os::SearchedDirectoryIdentity(search, &identity)) return identity == TheRun.MoveTargetId;
  const Appended path(name, NameLength(name));
  return os::GetDirectoryIdentity(path.c_str(), &identity) && identity == TheRun.MoveTargetId;
}

void FilePass(size_t relStart) {
  WIN32_FIND_DATAW& entry = TheRun.CurrentEntry;
  HANDLE search;
  {
    const Appended path(TheRun.Pattern);
    search = os::FindFirstFileW(path.c_str(), &entry);
  }
  if (search == INVALID_HANDLE_VALUE) return;
  // Under /quiet no line is written, so none is made, and no age is needed;
  // with /preview as well there is nothing to do for a selected file at all.
  const bool quiet = (TheRun.Flags & OptQuiet) != 0;
  const bool acts = !(TheRun.Flags & OptPreview);
  static WString relName;  // one buffer for every file of the walk
  do {
    if (entry.dwFileAttributes & TheRun.ExcludeMask) continue;
    ++TheRun.MatchCount;
    // Listed, but its details could not be read: a match of unknown age, never acted on.
    if (os::EntryDetailsUnknown(entry)) continue;
    int64_t age = 0;
    if (!OldEnough(entry, quiet ? nullptr : &age)) continue;
    if (quiet && !acts) continue;

    relName.assign(WalkPath, relStart);
    relName.append(entry.cFileName);
    const bool done = ApplyAction(relName);
    if (quiet) continue;
    TheRun.ReportLine.clear();
    AppendRightAligned(&TheRun.ReportLine, age, kAgeColumnWidth);
    TheRun.ReportLine += WIDE(' ');
    TheRun.ReportLine += relName;
    if (!done) TheRun.ReportLine += kFailedMarker;
    EmitReportLine();
  } while (os::FindNextFileW(search, &entry));
  os::FindClose(search);
}

/// Walks the directory that WalkPath names; RelDir begins at relStart.
int64_t WalkLevel(size_t relStart, int64_t depth) {
  if (!((TheRun.Flags & OptSubOnly) && depth <= 0)) FilePass(relStart);
  if (!(TheRun.Flags & OptRecurse)) return 1;

  // Of the entries that cannot be walked into, only their number counts.
  int64_t remaining = 0;
  bool interrupted = false;
  HANDLE search;
  {
    const Appended path(WIDE("*.*"), 3);
    search = os::FindFirstNameW(path.c_str(), &NamesEntry, os::NamesWanted::kDirectories);
  }
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!(NamesEntry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ++remaining;
      } else if (IsDotOrDotDot(NamesEntry.cFileName)) {
        // The directory itself and its parent.
      } else if (IsLink(NamesEntry) || IsMoveTarget(search, NamesEntry.cFileName)) {
        // A link, junction or mount point leads out of the tree: it stays, unfollowed.
        ++remaining;
      } else if (os::EntryDetailsUnknown(NamesEntry)) {
        // What it is cannot be told (a mount point?): it stays, unentered.
        ++remaining;
      } else {
        const size_t dirEnd = WalkPath.size();
        WalkPath += NamesEntry.cFileName;
        WalkPath += kPathSeparator;
        remaining += WalkLevel(relStart, depth + 1);
        WalkPath.resize(dirEnd);
      }
    } while (os::FindNextFileW(search, &NamesEntry));
    remaining += static_cast<int64_t>(os::NamesLeftOut(search));
    interrupted = os::SearchInterrupted(search);
    os::FindClose(search);
  }

  const bool removes = (TheRun.Flags & OptRemoveEmptyDirs) && !(TheRun.Flags & OptPreview);
  if (interrupted) {
    // Left and come back to, it was another directory: what it still held
    // was not walked, so it stays, and its removal line says it failed.
    if (removes && depth > 0) {
      TheRun.ReportLine = WIDE(" (rd) ");
      TheRun.ReportLine.append(WalkPath, relStart);
      TheRun.ReportLine += kFailedMarker;
      EmitReportLine();
    }
    return 1;
  }
  if (!removes || remaining != 0 || depth <= 0) return 1;

  TheRun.ReportLine = WIDE(" (rd) ");
  TheRun.ReportLine.append(WalkPath, relStart);
  int64_t result = 1;
  WalkPath.pop_back();  // the separator after the directory's name
  if (os::RemoveDirectoryW(WalkPath.c_str())) {
    result = 0;
  } else {
    TheRun.ReportLine += kFailedMarker;
  }
  WalkPath += kPathSeparator;
  EmitReportLine();
  return result;
}

}  // namespace

int64_t WalkDirectory(const WString& relDir, int64_t depth) {
  WalkPath = TheRun.BaseDir;
  WalkPath += relDir;
  if (!relDir.empty() && relDir.back() != kPathSeparator) WalkPath += kPathSeparator;
  return WalkLevel(TheRun.BaseDir.size(), depth);
}
