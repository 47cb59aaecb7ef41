// Splitting paths, recognising plain names, and the two questions put to the
// file system about one path: what is there, and can a directory be made.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

/// QueryPathSize results other than a file size.
constexpr int64_t kPathNotFound = -1;
constexpr int64_t kPathIsDirectory = -2;

/// The directory part of a filespec as typed: up to its last separator, or
/// the drive of "C:name"; empty when it names none.
WString DirectoryOfSpec(const WString& fileSpec);
/// The absolute form of that directory part (the current directory when it is
/// empty), ending in a separator; the part as typed when it has none.
WString ResolveBaseDir(const WString& dir);
/// The absolute form of the path, or the path itself when it cannot be had whole.
WString ResolveFullPath(const WString& path);
/// The directory part up to and including the last separator; empty when
/// there is none.
WString PathPart(const WString& path);
/// The part after the last separator; empty when the path ends in one.
WString FilePart(const WString& path);
/// True for a non-empty name without control characters, wildcards or the
/// characters " / : < > \ |.
bool IsPlainFileName(const WString& name);
/// The size of an existing file, kPathIsDirectory for an existing directory
/// (a drive or share root included), kPathNotFound otherwise; a link or
/// junction to a directory is not taken for one. Trailing
/// separators do not count. A path longer than kPathLimit is kPathNotFound:
/// nothing is looked up, and no path is ever cut short.
int64_t QueryPathSize(const WString& path);
/// Creates the last directory of the path, trailing separators (and, where
/// the file system drops them, blanks) removed. False when it was not created,
/// also for a path longer than kPathLimit.
bool MakeDirectory(const WString& path);
/// Length of a NUL-terminated name or path, in its own units.
template <typename Char>
size_t NameLength(const Char* name) {
  return std::char_traits<Char>::length(name);
}
/// Whether the name is "." or "..", the entries that stand for a directory
/// and its parent; in UTF-16 or in the bytes of a Linux name alike.
template <typename Char>
constexpr bool IsDotOrDotDot(const Char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}
