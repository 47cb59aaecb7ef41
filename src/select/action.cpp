#include "select/action.h"

#include "frame/run_state.h"
#include "paths/path_helpers.h"
#include "select/path_queries.h"

void EnsureTargetDirs(const WString& destination) {
  WString path = destination;
  if (path.find(kPathSeparator) == WString::npos) return;
  if (path.back() == kPathSeparator) path.pop_back();
  const WString parent = PathPart(path);
  // No shorter parent: the descent could not end.
  if (parent.size() >= path.size()) return;
  // The target itself was opened before the walk began and is held:
  // the descent ends there, and never makes a directory of that name anew.
  if (parent.size() <= TheRun.MoveTarget.size()) return;
  if (QueryPathSize(parent) == kPathIsDirectory) return;
  EnsureTargetDirs(parent);
  MakeDirectory(parent);
}

bool ApplyAction(const WString& relName) {
  if (TheRun.Flags & OptPreview) return true;
  static WString source;  // one buffer for every file of the run
  source.assign(TheRun.BaseDir);
  source += relName;
  constexpr DWORD kClearedFirst = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (TheRun.CurrentEntry.dwFileAttributes & kClearedFirst) {
    os::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  if (TheRun.Flags & OptMove) {
    static WString destination;
    destination.assign(TheRun.MoveTarget);
    destination += relName;
    EnsureTargetDirs(destination);
    return os::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != 0;
  }
  return os::DeleteFileW(source.c_str()) != 0;
}
