#include "run/path_queries.h"

#include "platform/tree.h"
#include "text/path_helpers.h"

int64_t QueryPathSize(const WString& path) {
  if (path.empty() || path.size() > kPathLimit) return kPathNotFound;
  WString copy = path;
  size_t n = copy.size();

  if (kHasDriveLetters && (n == 2 || n == 3) && copy[1] == WIDE(':')) {
    if (n == 2) copy += WIDE('\\');
    return os::GetDriveTypeW(copy.c_str()) > DRIVE_NO_ROOT_DIR ? kPathIsDirectory : kPathNotFound;
  }

  while (n > 0 && IsPathSeparator(copy[n - 1])) --n;
  copy.resize(n);
  if (n == 0) return kPathNotFound;

  DWORD attributes = 0;
  uint64_t size = 0;
  if (os::LookUpPath(copy.c_str(), &attributes, &size)) {
    // A link or junction to a directory is no directory here: what lies
    // below it is outside the tree it stands in.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kPathNotFound;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kPathIsDirectory;
    return static_cast<int64_t>(size);
  }

  // A share root is no entry of any directory; neither is the parent of a root.
  const bool shareOrParent =
      n >= 2 && ((copy[0] == WIDE('\\') && copy[1] == WIDE('\\')) || (copy[0] == WIDE('.') && copy[1] == WIDE('.')));
  if (shareOrParent) {
    const DWORD attributes = os::GetFileAttributesW(copy.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kPathIsDirectory : kPathNotFound;
    }
    return os::GetDriveTypeW(copy.c_str()) > DRIVE_NO_ROOT_DIR ? kPathIsDirectory : kPathNotFound;
  }
  return kPathNotFound;
}

WString ResolveBaseDir(const WString& dir) {
  // A directory part that ends in a separator is resolved as it is: nothing is
  // appended that would make its last name the last component, whose trailing
  // blanks and dots the system's path rules drop ("x \" is not "x"). Only
  // the current directory, of the process ("") or of a drive ("C:"), is
  // named by "." appended; the absolute form ends in a separator.
  const bool ownName = !dir.empty() && IsPathSeparator(dir.back());
  const WString here = ownName ? dir : dir + WIDE('.');
  WString resolved = ResolveFullPath(here);
  if (resolved == here && !ownName) return dir;  // no absolute form to be had: as typed
  if (!IsPathSeparator(resolved.back())) resolved += kPathSeparator;
  return resolved;
}

WString ResolveFullPath(const WString& path) {
  if (path.empty()) return path;
  // The size first: the absolute form may be as long as the extended limit.
  const DWORD need = os::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need < 2 || need > kPathLimit + 1) return path;
  WString buffer(need, WIDE('\0'));
  const DWORD length = os::GetFullPathNameW(path.c_str(), need, buffer.data(), nullptr);
  if (length == 0 || length >= need) return path;
  buffer.resize(length);
  return buffer;
}
