// The walk over the base directory and, under /recurse, its subtree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

/// Processes BaseDir + relDir: selects, acts on and reports the files old
/// enough, then under /recurse walks each subdirectory (never through a link
/// or mount point, nor into the /move target) and under /rd removes one left
/// empty. Returns 0 when it removed its directory, otherwise 1.
int64_t WalkDirectory(const WString& relDir, int64_t depth);
