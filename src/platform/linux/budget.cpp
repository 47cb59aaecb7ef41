// The budget of open directories on Linux: how many the walk may hold open
// at once (os::OpenDirectoryBudget), fitted into the limit of open files of
// the process, and the count of those open now.
#include "platform/linux/internal.h"
#include "platform/tree.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os::detail {

namespace {

/// Of the descriptors the process may have open, the walk keeps at most a
/// quarter, and never more than kMostOpen; the rest is left for the files
/// acted on, the read-ahead and whatever else the process holds.
/// Under a small limit it keeps no more than the descriptors left free
/// allow, less those it opens beside its directories.
constexpr size_t kMostOpen = 256;
constexpr size_t kFewestOpen = 4;
/// A soft limit that leaves the full budget needs no raising.
constexpr rlim_t kAmpleLimit = 4 * kMostOpen;
/// The descriptors that the walk opens beside those of its directories, at
/// most at once: the subdirectory it opens before it lets go of another (or
/// the file whose read-only bit changes) takes one; a copying move's source
/// and copy take two.
constexpr size_t kBesideDirs = 1;
constexpr size_t kBesideDirsOfMove = 2;

/// The soft limit of open files, raised toward the hard one (as far as
/// kAmpleLimit) where it is lower and that is allowed.
rlim_t RaisedLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kAmpleLimit && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kAmpleLimit ? kAmpleLimit : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

/// How many of the descriptors below the limit are open now: one poll, which
/// tells a closed one by POLLNVAL. Only asked under a limit below
/// kAmpleLimit.
size_t OpenDescriptors(rlim_t limit) {
  pollfd fds[kAmpleLimit];
  const size_t n = static_cast<size_t>(limit < kAmpleLimit ? limit : kAmpleLimit);
  for (size_t i = 0; i < n; ++i) fds[i] = pollfd{static_cast<int>(i), 0, 0};
  if (poll(fds, n, 0) < 0) return n;  // not told: none free
  size_t open = 0;
  for (size_t i = 0; i < n; ++i) open += (fds[i].revents & POLLNVAL) ? 0 : 1;
  return open;
}

/// What the limit of open files leaves the walk.
struct Room {
  size_t budget = kMostOpen;  // of open directories, those open now included
  size_t limit = SIZE_MAX;    // the soft limit, raised (SIZE_MAX: none)
  size_t open = 0;            // descriptors open now
};

/// The budget of open directories under the limit, the descriptors open now
/// counted (open of them are directories of the walk, which count in the
/// budget as well) and beside of the free ones left for other files.
Room OpenBudget(size_t open, size_t beside) {
  Room room;
  const rlim_t limit = RaisedLimit();
  if (limit == RLIM_INFINITY || limit >= kAmpleLimit) return room;
  room.limit = static_cast<size_t>(limit);
  room.open = OpenDescriptors(limit);
  const size_t quarter = room.limit / 4;
  room.budget = quarter < kFewestOpen ? kFewestOpen : quarter;
  const size_t free = room.limit > room.open ? room.limit - room.open : 0;
  const size_t fits = free > beside ? free - beside + open : open;
  if (fits < room.budget) room.budget = fits;
  return room;
}

size_t g_open = 0;  // directories open through the seam

/// The budget, until FitOpenDirectories fits it to the run: what the limit
/// allows with nothing open.
size_t& Budget() {
  static size_t budget = [] {
    const size_t fits = OpenBudget(0, kBesideDirsOfMove).budget;
    return fits == 0 ? size_t{1} : fits;
  }();
  return budget;
}

}  // namespace

size_t DirectoriesOpen() { return g_open; }
void CountDirectoryOpened() { ++g_open; }
void CountDirectoryClosed() { --g_open; }
size_t DirectoryBudget() { return Budget(); }

/// openat, and on running out of descriptors once more after raising the
/// soft limit to the hard one.
int OpenAt(int dirfd, const char* name, int flags) {
  int fd = openat(dirfd, name, flags);
  static bool raised = false;
  if (fd < 0 && errno == EMFILE && !raised) {
    raised = true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &limit) == 0) fd = openat(dirfd, name, flags);
    }
  }
  return fd;
}

}  // namespace os::detail

namespace os {

bool FitOpenDirectories(bool recurse, bool move, WString* refusal) {
  // What must be open at once, at the least: the base directory and the
  // /move target; with /recurse a directory of the walk, and with both a
  // destination directory below the target. Beside them: the subdirectory
  // opened below the one walked (or the file whose read-only bit changes),
  // and for a move the source and the copy of a move across file systems.
  const size_t fewest = 1 + (move ? 1 : 0) + (recurse ? 1 : 0) + (recurse && move ? 1 : 0);
  const size_t beside = move ? detail::kBesideDirsOfMove : detail::kBesideDirs;
  const size_t open = detail::DirectoriesOpen();
  const detail::Room room = detail::OpenBudget(open, beside);
  if (room.budget >= fewest) {
    detail::Budget() = room.budget;
    return true;
  }
  const size_t needed = room.open + (fewest > open ? fewest - open : 0) + beside;
  char text[160];
  snprintf(text, sizeof text, "Too few files may be open (%zu): this run needs %zu", room.limit, needed);
  *refusal = detail::Widen(text, strlen(text));
  return false;
}

size_t OpenDirectoryBudget() { return detail::DirectoryBudget(); }

}  // namespace os
