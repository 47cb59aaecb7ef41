// The read-ahead of the Linux layer: a few reader threads that warm the page
// cache for what the walk reads next when the tree comes from the disk. They
// list the directories the walk will reach (below the first one it lists,
// once it goes below it) and read the status of the names it will describe,
// in parallel, with descriptors of their own. They decide, act on and report
// nothing: what they read is thrown away, and the walk makes every call of
// its own as without them, on its own thread.
//
// The walk tells the read-ahead where it is through the three hooks below;
// nothing else of the layer knows of it. It starts no reader while the walk
// finds what it reads in the cache (the block reads of the process, asked
// after kReadAheadStride steps of the walk, then after twice as many each
// time, up to 16,384), nor for a walk of fewer steps than the first; it
// never takes descriptors that the walk may need, and gives way for good
// when the process runs short of them. The build with the failure switch has
// it off, so that its calls are counted as without it.
//
// OLDSWEEP_READAHEAD=0 in the environment turns it off; =1 starts the
// readers at the first listing, whatever the cache holds (for the tests that
// hold a run with readers to the same bytes as one without them).
#pragma once

#include <cstdint>

#include "platform/name_pattern.h"

namespace os::detail {

/// Steps of the walk (directories listed, entries described) before the
/// first look at whether the walk waits for the disk.
constexpr uint32_t kReadAheadStride = 256;

/// The walk's count of steps up to the next look; zero once the read-ahead
/// has decided for good (started, off, or given way).
extern uint32_t g_readAheadCountdown;

/// The look itself (read_ahead.cpp).
void ReadAheadLook();

/// A listing of the walk reads the directory open as fd, for the
/// first time, with the pattern it matches the names with.
void ReadAheadListing(int fd, const os::NamePattern& pattern, bool matchAll);

/// The walk goes below the directories it lists (a listing that wants the
/// subdirectories of the directory open as fd): from now on the readers go
/// below them too.
void ReadAheadDescending(int fd);

/// One step of the walk: an entry described, a directory listed.
inline void ReadAheadStep() {
  if (g_readAheadCountdown != 0 && --g_readAheadCountdown == 0) ReadAheadLook();
}

}  // namespace os::detail
