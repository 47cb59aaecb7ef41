// The first listing of a directory, kept for the names search that follows
// it, and the stamps that show when it may stand in for a second read.
#include "platform/posix/internal.h"
#include "platform/posix/search.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

// Last: from here on the calls on files go through their wrappers.
#include "platform/posix/calls.h"

namespace os::detail {

namespace {

// The walk lists each directory twice: its files, then at once every entry
// for the subdirectories. The names search that follows reads the files
// search's copy instead of the directory only where it can show that the
// directory is as it was read:
// - the files search read the whole directory, and kept what the names
//   search needs: every record where it took one read; where it took more,
//   the records of what may be a directory (MayBeDirectory) and the number
//   of the others, for a names search that wants only those, up to
//   kKeptRecordsLimit bytes;
// - this process changed nothing in it since that read began (a removal of
//   its own included: it moves the times as any other change would);
// - the times taken just before that read are those the names search finds,
//   and lay kSettledNanoseconds or more before the clock at that moment, on a
//   local file system, whose times come from this machine's clock. Any entry
//   created, removed or renamed after the first look then gets a later time,
//   even where the file system keeps whole seconds or the kernel stamps with
//   a clock a tick behind; a directory changed just before its read is read
//   again. (Only a clock set back by more than that could defeat this.)
// One copy at a time; any other search drops it. The directory it belongs to
// is the one whose extra.kept is set (a record the registry reuses starts
// without it).
struct KeptListing {
  Dir* dir = nullptr;
  DirStamp stamp;
  std::vector<char> bytes;
  bool whole = false;   // every record, not only those of what may be a directory
  uint64_t others = 0;  // without whole: the records left out
};
KeptListing& g_kept = *new KeptListing;

constexpr int64_t kSettledNanoseconds = 2'000'000'000;
/// The most that the records of a large directory's subdirectories may take
/// for the names search after its files search; a directory with more of
/// them is read again.
constexpr size_t kKeptRecordsLimit = 64 * 1024;

}  // namespace

void DropKept() {
  if (g_kept.dir != nullptr) g_kept.dir->extra.kept = false;
  g_kept.dir = nullptr;
}

/// The kept listing's directory, when it is d.
bool IsKept(const Dir* d) { return d != nullptr && g_kept.dir == d && d->extra.kept; }

Dir* KeptDirectory() { return IsKept(g_kept.dir) ? g_kept.dir : nullptr; }

/// Whether the file system keeps its directories' times by this machine's
/// clock (a local one; a network file system is stamped by its server).
/// Asked once per device.
bool StampedLocally(int fd, dev_t dev) {
  static dev_t lastDev = 0;
  static bool lastKnown = false;
  static bool lastLocal = false;
  if (!lastKnown || lastDev != dev) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<uint32_t>(fs.f_type)) {
      case 0xEF53u:      // ext2, ext3, ext4
      case 0x58465342u:  // xfs
      case 0x9123683Eu:  // btrfs
      case 0x01021994u:  // tmpfs
      case 0xF2F52010u:  // f2fs
        lastLocal = true;
        break;
      default:
        lastLocal = false;
        break;
    }
    lastDev = dev;
    lastKnown = true;
  }
  return lastLocal;
}

bool ReadStamp(int fd, DirStamp* stamp, dev_t* dev) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_CTIME | STATX_MTIME, &sx) != 0 ||
      (sx.stx_mask & (STATX_CTIME | STATX_MTIME)) != (STATX_CTIME | STATX_MTIME)) {
    return false;
  }
  stamp->ctime = sx.stx_ctime;
  stamp->mtime = sx.stx_mtime;
  if (dev) *dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return true;
}

/// A stamp in nanoseconds since 1970, saturated: a directory stamped after
/// the year 2262 (or before 1678) holds a time that does not fit.
int64_t Nanoseconds(const struct statx_timestamp& t) {
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (t.tv_sec > kLimit) return INT64_MAX;
  if (t.tv_sec < -kLimit) return INT64_MIN;
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

bool ReadClock(int64_t* at) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  *at = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  return true;
}

/// Before the first read of a files search that may leave its copy for the
/// names search: the directory's times, and whether they lie far enough
/// before now to vouch for that copy later (see KeptListing).
void TakeStamp(Search* s) {
  DirTraits::Extra& x = s->dir->extra;
  int64_t at;
  if (x.preStamped) {  // taken when its parent's names search opened it, before any read
    x.preStamped = false;
    s->stamp.ctime = x.preCtime;
    s->stamp.mtime = x.preMtime;
    at = x.preClock;
  } else {
    if (!ReadClock(&at)) return;
    dev_t dev;
    if (!ReadStamp(s->fd, &s->stamp, &dev)) return;
    x.dev = dev;  // the same answer ListedDevice would fetch
    x.devKnown = true;
  }
  const int64_t last = std::max(Nanoseconds(s->stamp.ctime), Nanoseconds(s->stamp.mtime));
  s->settled = last <= at - kSettledNanoseconds && StampedLocally(s->fd, x.dev);
  s->collects = s->settled;
}

/// Whether a record may stand for a directory: one, a link (to one?), or one
/// whose kind the file system does not tell.
/// Copies what may be a directory among the n bytes just read into
/// s->dirRecords and counts the rest; past kKeptRecordsLimit the search keeps
/// nothing.
void CollectDirRecords(Search* s, size_t n) {
  for (size_t pos = 0; pos < n;) {
    const auto* record = reinterpret_cast<const struct dirent64*>(g_readBuffer + pos);
    pos += record->d_reclen;
    if (!MayBeDirectory(record->d_type)) {
      ++s->otherRecords;
      continue;
    }
    if (s->dirRecords.size() + record->d_reclen > kKeptRecordsLimit) {
      s->collects = false;
      s->dirRecords.clear();
      return;
    }
    const char* bytes = reinterpret_cast<const char*>(record);
    s->dirRecords.insert(s->dirRecords.end(), bytes, bytes + record->d_reclen);
  }
}

void KeepListing(Search* s, Dir* d) {
  if (s->namesOnly || !s->eof || s->reads < 1 || s->changed || !s->settled || (s->reads != 1 && !s->collects)) return;
  DropKept();
  g_kept.dir = d;
  d->extra.kept = true;
  g_kept.stamp = s->stamp;
  g_kept.whole = s->reads == 1;
  if (g_kept.whole) {
    g_kept.bytes.assign(s->records.data(), s->records.data() + s->end);
  } else {
    g_kept.bytes.swap(s->dirRecords);
    g_kept.others = s->otherRecords;
  }
}

bool ReplayKept(Search* s, Dir* kept) {
  DirStamp now;
  if (!s->namesOnly || !(g_kept.whole || s->dirsOnly) || !ReadStamp(kept->handle, &now, nullptr) ||
      !(now == g_kept.stamp)) {
    return false;
  }
  s->records.assign(g_kept.bytes.begin(), g_kept.bytes.end());
  s->end = g_kept.bytes.size();
  if (!g_kept.whole) s->leftOut = g_kept.others;
  s->eof = true;
  return true;
}

}  // namespace os::detail
