#include "text/path_helpers.h"

#include <algorithm>

// A double quote is a character like any other here: on Linux it may be part
// of a name, and on Windows the command line has lost every quote already.
WString PathPart(const WString& path) {
  size_t end = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsPathSeparator(path[i])) end = i + 1;
  }
  return path.substr(0, end);
}

WString FilePart(const WString& path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsPathSeparator(path[i])) start = i + 1;
  }
  return path.substr(start);
}

bool IsPlainFileName(const WString& name) {
  if (name.empty()) return false;
  // Bit n set: character n may not stand in a plain name (controls, " * / : < > ?).
  constexpr uint64_t kRejectedBelow64 = 0xd4008404ffffffffull;
  for (const WCHAR c : name) {
    if (c < 64 && ((kRejectedBelow64 >> c) & 1)) return false;
    if (c == WIDE('\\') || c == WIDE('|')) return false;
  }
  return true;
}

WString DirectoryOfSpec(const WString& fileSpec) {
  WString dir = PathPart(fileSpec);
  // "C:name" names the current directory of drive C:.
  if (dir.empty() && kHasDriveLetters && fileSpec.size() >= 2 && fileSpec[1] == WIDE(':')) dir = fileSpec.substr(0, 2);
  return dir;
}
