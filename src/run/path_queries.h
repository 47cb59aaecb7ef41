// What the run asks of the paths the command line typed: their absolute form
// (the current directory read), and what is there.
#pragma once

#include <cstdint>

#include "platform/platform.h"

/// QueryPathSize results other than a file size.
constexpr int64_t kPathNotFound = -1;
constexpr int64_t kPathIsDirectory = -2;

/// The size of an existing file, kPathIsDirectory for an existing directory
/// (a drive or share root included), kPathNotFound otherwise; a link or
/// junction to a directory is not taken for one. Trailing
/// separators do not count. A path longer than kPathLimit is kPathNotFound:
/// nothing is looked up, and no path is ever cut short.
int64_t QueryPathSize(const WString& path);

/// The absolute form of that directory part (the current directory when it is
/// empty), ending in a separator; the part as typed when it has none.
WString ResolveBaseDir(const WString& dir);
/// The absolute form of the path, or the path itself when it cannot be had whole.
WString ResolveFullPath(const WString& path);
