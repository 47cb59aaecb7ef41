#include "run/path_queries.h"

#include "paths/path_helpers.h"
#include "platform/tree.h"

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
