// Splitting paths and recognising plain names: text alone, nothing is looked
// up (ResolveFullPath reads the current directory, nothing else).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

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
