#include "select/walk.h"

#include <string>
#include <vector>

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
  static WString lineHead;
  static WString lineTail;
  // Every line of the pass shares its directory part: handed over once.
  if (!quiet) SetReportDirectory(WalkPath.data() + relStart, WalkPath.size() - relStart);
  do {
    if (entry.dwFileAttributes & TheRun.ExcludeMask) continue;
    ++TheRun.MatchCount;
    // Listed, but its details could not be read: a match of unknown age, never acted on.
    if (os::EntryDetailsUnknown(entry)) continue;
    int64_t age = 0;
    if (!OldEnough(entry, quiet ? nullptr : &age)) continue;
    if (quiet && !acts) continue;

    bool done = true;  // under /preview nothing is acted on
    if (acts) {
      relName.assign(WalkPath, relStart);
      relName.append(entry.cFileName);
      done = ApplyAction(relName);
    }
    if (quiet) continue;
    lineHead.clear();
    AppendRightAligned(&lineHead, age, kAgeColumnWidth);
    lineHead += WIDE(' ');
    lineTail.assign(entry.cFileName);
    if (!done) lineTail += kFailedMarker;
    EmitFileReportLine(lineHead, lineTail);
  } while (os::FindNextFileW(search, &entry));
  os::FindClose(search);
}

/// A directory of the chain the walk is in: its names search, open while the
/// walk is in it or below it, and its count of what stays in it. The levels
/// are a list rather than nested calls, so a level costs only this.
struct Level {
  HANDLE search = INVALID_HANDLE_VALUE;
  int64_t remaining = 0;  // of the entries that cannot be walked into, only their number counts
  size_t parentEnd = 0;   // the length of WalkPath in the directory above
  bool fresh = false;     // NamesEntry holds the search's first entry, not looked at yet
};
std::vector<Level> Levels;
int64_t BaseDepth = 0;  // the Depth of the first level

/// Enters the directory that WalkPath names: its file pass, then its names
/// search opened as a new level.
void Enter(size_t relStart, size_t parentEnd) {
  const int64_t depth = BaseDepth + static_cast<int64_t>(Levels.size());
  if (!((TheRun.Flags & OptSubOnly) && depth <= 0)) FilePass(relStart);
  Level level;
  level.parentEnd = parentEnd;
  {
    const Appended path(WIDE("*.*"), 3);
    level.search = os::FindFirstNameW(path.c_str(), &NamesEntry, os::NamesWanted::kDirectories);
  }
  level.fresh = level.search != INVALID_HANDLE_VALUE;
  Levels.push_back(level);
}

/// Leaves the deepest level once its listing has ended: closes its search
/// and, under /rd, removes the directory when nothing stays in it. Returns 0
/// when it was removed, otherwise 1.
int64_t Leave(size_t relStart) {
  const Level level = Levels.back();
  Levels.pop_back();
  const int64_t depth = BaseDepth + static_cast<int64_t>(Levels.size());
  int64_t remaining = level.remaining;
  bool interrupted = false;
  if (level.search != INVALID_HANDLE_VALUE) {
    remaining += static_cast<int64_t>(os::NamesLeftOut(level.search));
    interrupted = os::SearchInterrupted(level.search);
    os::FindClose(level.search);
  }

  const bool removes = (TheRun.Flags & OptRemoveEmptyDirs) && !(TheRun.Flags & OptPreview);
  int64_t result = 1;
  if (interrupted) {
    // Left and come back to, it was another directory: what it still held
    // was not walked, so it stays, and its removal line says it failed.
    if (removes && depth > 0) {
      TheRun.ReportLine = WIDE(" (rd) ");
      TheRun.ReportLine.append(WalkPath, relStart);
      TheRun.ReportLine += kFailedMarker;
      EmitReportLine();
    }
  } else if (removes && remaining == 0 && depth > 0) {
    TheRun.ReportLine = WIDE(" (rd) ");
    TheRun.ReportLine.append(WalkPath, relStart);
    WalkPath.pop_back();  // the separator after the directory's name
    if (os::RemoveDirectoryW(WalkPath.c_str())) {
      result = 0;
    } else {
      TheRun.ReportLine += kFailedMarker;
    }
    EmitReportLine();
  }
  if (!Levels.empty()) WalkPath.resize(level.parentEnd);
  return result;
}

/// Walks the directory that WalkPath names and, under /recurse, everything
/// below it, depth first; RelDir begins at relStart.
int64_t WalkTree(size_t relStart, int64_t depth) {
  if (!(TheRun.Flags & OptRecurse)) {
    if (!((TheRun.Flags & OptSubOnly) && depth <= 0)) FilePass(relStart);
    return 1;
  }
  BaseDepth = depth;
  Levels.clear();
  Enter(relStart, WalkPath.size());
  for (;;) {
    Level& level = Levels.back();
    bool listed = level.fresh;
    level.fresh = false;
    if (!listed && level.search != INVALID_HANDLE_VALUE) listed = os::FindNextFileW(level.search, &NamesEntry);
    if (!listed) {
      const int64_t result = Leave(relStart);
      if (Levels.empty()) return result;
      Levels.back().remaining += result;
      continue;
    }
    if (!(NamesEntry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ++level.remaining;
    } else if (IsDotOrDotDot(NamesEntry.cFileName)) {
      // The directory itself and its parent.
    } else if (IsLink(NamesEntry) || IsMoveTarget(level.search, NamesEntry.cFileName)) {
      // A link, junction or mount point leads out of the tree: it stays, unfollowed.
      ++level.remaining;
    } else if (os::EntryDetailsUnknown(NamesEntry)) {
      // What it is cannot be told (a mount point?): it stays, unentered.
      ++level.remaining;
    } else {
      const size_t parentEnd = WalkPath.size();
      WalkPath += NamesEntry.cFileName;
      WalkPath += kPathSeparator;
      Enter(relStart, parentEnd);
    }
  }
}

}  // namespace

int64_t WalkDirectory(const WString& relDir, int64_t depth) {
  WalkPath = TheRun.BaseDir;
  WalkPath += relDir;
  if (!relDir.empty() && relDir.back() != kPathSeparator) WalkPath += kPathSeparator;
  return WalkTree(TheRun.BaseDir.size(), depth);
}
