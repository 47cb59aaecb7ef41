// Open directories and the directory search on Linux.
//
// Directories that the walk holds open are kept in the registry that both
// layers share (platform/open_dirs.h: roots held for the run, one node per
// name component below them). A subdirectory of a registered directory is
// opened relative to it without following a link, and every call on an entry
// of a registered directory works relative to its descriptor, so a directory
// swapped for a link while the walk runs cannot redirect a delete or a move
// out of the tree. Paths of any length up to kPathLimit are taken apart here,
// and an open search costs what its directory holds, so a tree of any depth
// is walked in memory in proportion to its depth.
#include "paths/path_helpers.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "paths/wildcard.h"

namespace os::detail {

struct Search;

Registry& Dirs() {
  static Registry& registry = *new Registry;  // lives as long as the process
  return registry;
}

void DirTraits::Close(int fd) {
  if (fd >= 0) close(fd);
}

/// The change and modification times of a directory: every entry created,
/// removed or renamed in it moves both.
struct DirStamp {
  struct statx_timestamp ctime {};
  struct statx_timestamp mtime {};
  friend bool operator==(const DirStamp& a, const DirStamp& b) {
    return a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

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

void DropKept() {
  if (g_kept.dir != nullptr) g_kept.dir->extra.kept = false;
  g_kept.dir = nullptr;
}

/// The kept listing's directory, when it is d.
bool IsKept(const Dir* d) { return d != nullptr && g_kept.dir == d && d->extra.kept; }

void DetachBelow(const char* path, size_t n) {
  while (n > 1 && path[n - 1] == '/') --n;
  std::string key(path, n);
  key += '/';
  // A held directory keeps the name the run gave it ("a/../target/" stays the
  // target when "a" goes).
  Dir* d = Dirs().Find(key.data(), key.size());
  if (d != nullptr && !d->held) Dirs().Detach(d);
}

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Opens the subdirectory name of d relative to it, never through a link, and
/// registers it: readable where it may be read, else as a way through.
Dir* OpenBelow(Dir* d, const char* name, size_t length) {
  char component[NAME_MAX + 1];
  if (length > NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  memcpy(component, name, length);
  component[length] = 0;
  bool listable = true;
  int fd = OpenAt(d->handle, component, kListFlags);
  if (fd < 0 && errno == EACCES) {
    listable = false;
    fd = OpenAt(d->handle, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return nullptr;
  Dir* child = Dirs().Add(d, component, length, fd);
  child->extra.listable = listable;
  child->extra.unread = true;
  return child;
}

/// The registered directory for the directory part text[0, dirLength)
/// (ending in '/'), opening and registering those on the way below the
/// deepest registered one. nullptr with errno set when one cannot be opened,
/// and with errno 0 when the path lies below no registered directory.
Dir* DescendTo(const char* text, size_t dirLength) {
  const Registry::Place place = Dirs().Locate(text, dirLength);
  if (place.dir == nullptr) {
    errno = 0;
    return nullptr;
  }
  Dir* d = place.dir;
  for (size_t i = place.rest; i < dirLength;) {
    size_t j = i;
    while (j < dirLength && text[j] != '/') ++j;
    if (!DirTraits::Skipped(text + i, j - i)) {
      d = OpenBelow(d, text + i, j - i);
      if (d == nullptr) {
        if (errno == 0) errno = ENOENT;
        return nullptr;
      }
    }
    i = j + 1;
  }
  return d;
}

bool ResolveDirectoryPath(LPCWSTR path, NarrowPath* p, Entry* e) {
  if (!Narrow(path, p)) return false;
  StripTrailingSlashes(p);
  return ResolveEntry(*p, e);
}

bool ResolveEntry(const NarrowPath& p, Entry* e) {
  const char* text = p.text;
  e->dirfd = AT_FDCWD;
  e->name = text;
  e->dir = nullptr;
  const char* slash = static_cast<const char*>(memrchr(text, '/', p.length));
  if (slash == nullptr || slash == text + p.length - 1) return true;
  const size_t dirLength = static_cast<size_t>(slash - text) + 1;
  Dir* d = DescendTo(text, dirLength);
  if (d == nullptr) return errno == 0;  // below none: the path itself
  e->name = slash + 1;
  e->dirfd = d->handle;
  e->dir = d;
  return true;
}

bool ResolveActedOn(LPCWSTR path, NarrowPath* p, Entry* e, LastDirectory* lastDir) {
  LastDirectory& last = *lastDir;
  if (path == nullptr) return Narrow(path, p);
  const size_t n = NameLength(path);
  size_t nameStart = n;
  while (nameStart > 0 && path[nameStart - 1] != u'/') --nameStart;
  if (last.d != nullptr && nameStart > 0 && nameStart < n && last.generation == Dirs().Generation() &&
      last.dir.size() == nameStart && memcmp(last.dir.data(), path, nameStart * sizeof(WCHAR)) == 0) {
    if (!Narrow(path + nameStart, p)) return false;
    e->dirfd = last.d->handle;
    e->name = p->text;
    e->dir = last.d;
    return true;
  }
  if (!Narrow(path, p) || !ResolveEntry(*p, e)) return false;
  last.d = nullptr;
  if (e->dir != nullptr && nameStart > 0 && nameStart < n) {
    last.dir.assign(path, nameStart);
    last.d = e->dir;
    last.generation = Dirs().Generation();
  }
  return true;
}

/// openat, and on running out of descriptors (a deep walk holds one per
/// level) once more after raising the soft limit to the hard one.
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

// --- Searches ------------------------------------------------------------------

constexpr uint32_t kSearchMagic = 0x5EA4C4ED;
constexpr size_t kListBufferSize = 32 * 1024;
constexpr DWORD kReparseTagMountPoint = 0xA0000003;
constexpr DWORD kReparseTagSymlink = 0xA000000C;

struct Search {
  uint32_t magic = kSearchMagic;
  Dir* dir = nullptr;  // the registered directory listed; nullptr otherwise
  int fd = -1;         // the descriptor read
  bool ownFd = false;
  bool single = false;  // a direct lookup: its one entry is already out
  bool namesOnly = false;
  bool dirsOnly = false;  // a names search that wants only what may be a directory
  bool matchAll = false;
  bool eof = false;
  dev_t dev = 0;  // the listed directory's device, without dir
  bool devKnown = false;
  size_t pos = 0;
  size_t end = 0;
  int reads = 0;          // reads of the directory that gave entries
  bool changed = false;   // this process changed the directory while it was read
  bool settled = false;   // stamp, taken before the first read, may vouch for the copy
  bool collects = false;  // a settled files search keeping dirRecords for the names search
  DirStamp stamp;
  WildcardPattern pattern;  // translated once for the whole listing
  // The records of the last read, and nothing more: an open search of each
  // level of a deep walk costs what its directory holds, not a read buffer.
  std::vector<char> records;
  // What may be a directory among every record read so far (collects), and
  // how many others there were.
  std::vector<char> dirRecords;
  uint64_t otherRecords = 0;
  uint64_t leftOut = 0;  // a dirsOnly search: the entries passed over
  // The subdirectory this names search opened last (DescribeSubdirectory),
  // and the registry's generation then: once that moved, the record may
  // stand for another directory.
  Dir* opened = nullptr;
  unsigned long long openedGeneration = 0;
  // What the subdirectory handed out last is, as opened for the walk
  // (SearchedDirectoryIdentity): the registered directory that the walk goes
  // into under its name, and the registry's generation then.
  Dir* handed = nullptr;
  unsigned long long handedGeneration = 0;
  DirIdentity handedId;
  // A direct lookup: the directory of its entry, and the entry's name there.
  Dir* singleDir = nullptr;
  char singleName[NAME_MAX + 1] = {};
};

// Every read goes here first; a search keeps a copy of what it got.
alignas(8) char g_readBuffer[kListBufferSize];

std::vector<Search*>& g_spareSearches = *new std::vector<Search*>;

Search* NewSearch() {
  if (g_spareSearches.empty()) return new Search;
  Search* s = g_spareSearches.back();
  g_spareSearches.pop_back();
  return s;
}

/// The subdirectory that a names search opened for the walk, closed again
/// where the walk never went in: so a names search holds at most one such
/// directory open, however many it hands out.
void ReleaseOpened(Search* s) {
  Dir* d = s->opened;
  s->opened = nullptr;
  if (d == nullptr || s->openedGeneration != Dirs().Generation()) return;
  if (d->extra.unread && Registry::Unused(d)) Dirs().Detach(d);
}

void CloseSearch(Search* s) {
  ReleaseOpened(s);
  s->handed = nullptr;
  if (s->ownFd) close(s->fd);
  if (Dir* d = s->singleDir) {
    if (d->extra.lastSearch == s) {
      d->extra.lastSearch = nullptr;
      d->extra.lastName = nullptr;
    }
    s->singleDir = nullptr;
  }
  if (Dir* d = s->dir) {
    // What the last delete of the listing left under the private name goes
    // before anything else reads the directory.
    FinishTaken(d);
    if (d->extra.lastSearch == s) {
      d->extra.lastSearch = nullptr;
      d->extra.lastName = nullptr;
    }
    if (d->reader == s) {
      d->reader = nullptr;
      if (!s->namesOnly && s->eof && s->reads >= 1 && !s->changed && s->settled && (s->reads == 1 || s->collects)) {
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
    }
    Dirs().SearchClosed(d);
  }
  s->reads = 0;
  s->changed = s->settled = s->collects = false;
  s->dirRecords.clear();
  s->otherRecords = s->leftOut = 0;
  s->dir = nullptr;
  s->fd = -1;
  s->ownFd = s->single = s->namesOnly = s->dirsOnly = s->matchAll = s->eof = s->devKnown = false;
  s->pos = s->end = 0;
  // A search that read a large directory gives its room back.
  if (s->records.capacity() > 4096) std::vector<char>().swap(s->records);
  if (s->dirRecords.capacity() > 4096) std::vector<char>().swap(s->dirRecords);
  if (g_spareSearches.size() < 64)
    g_spareSearches.push_back(s);
  else
    delete s;
}

Search* SearchOf(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* s = static_cast<Search*>(h);
  return s->magic == kSearchMagic ? s : nullptr;
}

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

int64_t Nanoseconds(const struct statx_timestamp& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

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
bool MayBeDirectory(unsigned char type) { return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN; }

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

/// Opens the directory dir (its path, ending in '/', n bytes) for listing by s.
bool OpenForListing(const char* dir, size_t n, Search* s) {
  Dir* const kept = IsKept(g_kept.dir) ? g_kept.dir : nullptr;
  DropKept();
  if (n == 0) {  // a bare pattern: the current directory
    s->fd = OpenAt(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    s->ownFd = true;
    return s->fd >= 0;
  }
  Dir* d = DescendTo(dir, n);
  if (d == nullptr && errno != 0) return false;
  if (d == nullptr) {
    // Below no registered directory (the base directory before it is held):
    // opened as the user named it, and registered by that name.
    NarrowPath p;
    memcpy(p.text, dir, n);
    p.text[n] = 0;
    p.length = n;
    StripTrailingSlashes(&p);
    const int fd = OpenAt(AT_FDCWD, p.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool existed = false;
    d = Dirs().AddRoot(dir, n, fd, &existed);
    if (existed) {
      close(fd);
    } else {
      d->extra.listable = true;
      d->extra.unread = true;
    }
  }
  Dirs().Evict(d);
  if (!d->extra.listable) {
    // Registered as a way through; now it is to be read.
    const int fd = OpenAt(d->handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(d->handle);
    d->handle = fd;
    d->extra.listable = true;
    d->extra.unread = true;
  }
  DirStamp now;
  if (d->reader == nullptr && s->namesOnly && d == kept && (g_kept.whole || s->dirsOnly) &&
      ReadStamp(d->handle, &now, nullptr) && now == g_kept.stamp) {
    s->records.assign(g_kept.bytes.begin(), g_kept.bytes.end());
    s->end = g_kept.bytes.size();
    if (!g_kept.whole) s->leftOut = g_kept.others;
    s->eof = true;
    d->reader = s;
    s->fd = d->handle;
  } else if (d->reader == nullptr) {
    if (!d->extra.unread) {  // read before: back to its start, and its stamp no longer comes first
      d->extra.preStamped = false;
      if (lseek(d->handle, 0, SEEK_SET) < 0) return false;
    }
    d->extra.unread = false;
    d->reader = s;
    s->fd = d->handle;
  } else {  // listed already by an open search: a descriptor of its own
    s->fd = OpenAt(d->handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->fd < 0) return false;
    s->ownFd = true;
  }
  Dirs().SearchOpened(d);
  s->dir = d;
  return true;
}

bool ListedDevice(Search* s, dev_t* dev) {
  bool* known = s->dir ? &s->dir->extra.devKnown : &s->devKnown;
  dev_t* value = s->dir ? &s->dir->extra.dev : &s->dev;
  if (!*known) {
    struct stat st;
    if (fstat(s->fd, &st) != 0) return false;
    *value = st.st_dev;
    *known = true;
  }
  *dev = *value;
  return true;
}

/// A directory that is the root of a mount, or (where the listing is known)
/// on another device than the directory listed.
bool IsMountPoint(const struct statx& sx, Search* listing) {
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
  dev_t listed;
  return listing && ListedDevice(listing, &listed) && makedev(sx.stx_dev_major, sx.stx_dev_minor) != listed;
}

/// Attributes of an entry from its own (not followed) status; baseName is its
/// last component, for the hidden rule.
DWORD AttributesOf(const struct statx& sx, int dirfd, const char* name, const char* baseName, Search* listing,
                   DWORD* reparseTag) {
  const mode_t mode = sx.stx_mode;
  DWORD a = 0;
  *reparseTag = 0;
  if (S_ISDIR(mode)) {
    a = FILE_ATTRIBUTE_DIRECTORY;
    if (!IsDotOrDotDot(baseName) && IsMountPoint(sx, listing)) {
      a |= FILE_ATTRIBUTE_REPARSE_POINT;
      *reparseTag = kReparseTagMountPoint;
    }
  } else if (S_ISLNK(mode)) {
    a = FILE_ATTRIBUTE_REPARSE_POINT;
    *reparseTag = kReparseTagSymlink;
    struct stat target;
    if (fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (!S_ISREG(mode)) {
    a = FILE_ATTRIBUTE_DEVICE;  // FIFO, socket, device: never a file to select
  }
  if (!S_ISLNK(mode) && !(mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (baseName[0] == '.' && !IsDotOrDotDot(baseName)) a |= FILE_ATTRIBUTE_HIDDEN;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

uint64_t TicksOf(const struct statx_timestamp& t) { return TicksFromUnix(t.tv_sec, t.tv_nsec); }

constexpr unsigned kFullMask = STATX_BASIC_STATS | STATX_BTIME;
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

/// Fills everything but the name from the entry's own status sx.
void Describe(const struct statx& sx, int dirfd, const char* name, const char* baseName, Search* listing, bool full,
              WIN32_FIND_DATAW* data) {
  data->dwFileAttributes = AttributesOf(sx, dirfd, name, baseName, listing, &data->dwReserved0);
  data->dwReserved1 = 0;
  data->cAlternateFileName[0] = 0;
  if (!full) {
    data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = FILETIME{0, 0};
    data->nFileSizeHigh = data->nFileSizeLow = 0;
    return;
  }
  // The change time is never earlier than the creation, so where the file
  // system keeps no birth time, /created cannot select a file early.
  SetTicks(&data->ftCreationTime, TicksOf((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime));
  SetTicks(&data->ftLastAccessTime, TicksOf(sx.stx_atime));
  SetTicks(&data->ftLastWriteTime, TicksOf(sx.stx_mtime));
  const uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
}

/// The same from the status read now. False, errno set, when it cannot be
/// read (ENOENT: it has gone since it was listed).
bool Describe(int dirfd, const char* name, const char* baseName, Search* listing, bool full, WIN32_FIND_DATAW* data) {
  struct statx sx;
  if (statx(dirfd, name, kStatFlags, full ? kFullMask : STATX_TYPE | STATX_MODE, &sx) != 0) return false;
  Describe(sx, dirfd, name, baseName, listing, full, data);
  return true;
}

/// Fills an entry from what its listing tells alone: attributes a (hidden
/// added by the name), reparse tag, no stamps, no size.
void FillFromListing(DWORD a, DWORD tag, const char* name, DWORD reserved1, WIN32_FIND_DATAW* data) {
  if (name[0] == '.' && !IsDotOrDotDot(name)) a |= FILE_ATTRIBUTE_HIDDEN;
  data->dwFileAttributes = a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
  data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = FILETIME{0, 0};
  data->nFileSizeHigh = data->nFileSizeLow = 0;
  data->dwReserved0 = tag;
  data->dwReserved1 = reserved1;
  data->cAlternateFileName[0] = 0;
}

/// A listed entry whose own status cannot be read: what its type and name
/// tell, marked as such (platform.h, FindFirstFileW).
void DescribeUnknown(unsigned char type, const char* name, WIN32_FIND_DATAW* data) {
  DWORD a = 0;
  DWORD tag = 0;
  switch (type) {
    case DT_DIR:
      a = FILE_ATTRIBUTE_DIRECTORY;
      break;
    case DT_LNK:
      a = FILE_ATTRIBUTE_REPARSE_POINT;
      tag = kReparseTagSymlink;
      break;
    case DT_REG:
    case DT_UNKNOWN:
      break;
    default:
      a = FILE_ATTRIBUTE_DEVICE;
      break;
  }
  FillFromListing(a, tag, name, kEntryDetailsUnknown, data);
}

/// openat2 where the kernel has it: the subdirectory name of dirfd, opened
/// for reading, failing with EXDEV where it is on another mount (a mount
/// point, a bind mount) and with ELOOP where it is a link. -1 with errno
/// ENOSYS where the kernel lacks the call, or refuses it with EPERM as the
/// seccomp filter of a container that does not know it does; it is then not
/// tried again, and the status of each subdirectory decides, as without it.
int OpenSubdirectory(int dirfd, const char* name) {
  static bool missing = false;
  if (missing) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = kListFlags;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
  int fd;
  do fd = static_cast<int>(syscall(SYS_openat2, dirfd, name, &how, sizeof how));
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == E2BIG || errno == EPERM)) {
    missing = true;
    errno = ENOSYS;
  }
  return fd;
}

/// A subdirectory in a names search of a registered directory. The walk goes
/// into it next, so it is opened now, and the checks that keep the walk in
/// the tree are made on what was opened: no link followed, and no mount
/// crossed (openat2 refuses both; where the kernel lacks it, a plain open that
/// follows no link, and the open directory's own status, which shows a mount
/// root and its device). It is registered below the directory listed, so the
/// walk goes into exactly this directory whatever takes its name meanwhile,
/// and its times serve its first listing (DirTraits::Extra::preStamped). One
/// registered already is the one the walk goes into. Where the opening fails
/// for another reason, its status by name tells what it is, as before.
bool DescribeSubdirectory(Search* s, const char* name, WIN32_FIND_DATAW* data) {
  ReleaseOpened(s);
  Dir* d = s->dir;
  const size_t length = strlen(name);
  int64_t at;
  if (d == nullptr || !ReadClock(&at)) return Describe(s->fd, name, name, s, false, data);
  if (Dir* known = Dirs().Child(d, name, length)) {
    struct stat st;
    if (!Describe(s->fd, name, name, s, false, data)) return false;
    if (fstat(known->handle, &st) == 0) {
      s->handed = known;
      s->handedGeneration = Dirs().Generation();
      s->handedId = DirIdentity{st.st_dev, st.st_ino};
    }
    return true;
  }
  int fd = OpenSubdirectory(s->fd, name);
  if (fd < 0 && errno == ENOSYS) fd = OpenAt(s->fd, name, kListFlags);
  if (fd < 0) {
    if (errno == EXDEV) {
      FillFromListing(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, kReparseTagMountPoint, name, 0, data);
      return true;
    }
    return Describe(s->fd, name, name, s, false, data);
  }
  struct statx sx;
  constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_CTIME | STATX_MTIME;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kMask, &sx) != 0 ||
      (sx.stx_mask & (STATX_CTIME | STATX_MTIME)) != (STATX_CTIME | STATX_MTIME) || !S_ISDIR(sx.stx_mode)) {
    close(fd);
    return Describe(s->fd, name, name, s, false, data);
  }
  Describe(sx, s->fd, name, name, s, false, data);
  if (data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    close(fd);  // a mount point, or on another device: it stays unentered
    return true;
  }
  Dir* child = Dirs().Add(d, name, length, fd);
  s->opened = s->handed = child;
  s->openedGeneration = s->handedGeneration = Dirs().Generation();
  DirTraits::Extra& x = child->extra;
  x.listable = x.unread = x.preStamped = x.devKnown = true;
  x.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s->handedId = DirIdentity{x.dev, sx.stx_ino};
  x.preCtime = sx.stx_ctime;
  x.preMtime = sx.stx_mtime;
  x.preClock = at;
  return true;
}

/// The names-only search: d_type answers for most entries; a status is read
/// only for a directory (is it a mount point?), a link (does it point to a
/// directory?) and an entry of unknown type.
bool DescribeByType(Search* s, unsigned char type, const char* name, WIN32_FIND_DATAW* data) {
  DWORD a;
  DWORD tag = 0;
  switch (type) {
    case DT_DIR:
      if (!IsDotOrDotDot(name)) return DescribeSubdirectory(s, name, data);
      a = FILE_ATTRIBUTE_DIRECTORY;
      break;
    case DT_LNK: {
      a = FILE_ATTRIBUTE_REPARSE_POINT;
      tag = kReparseTagSymlink;
      struct stat target;
      if (fstatat(s->fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
      break;
    }
    case DT_UNKNOWN:
      // A file system that does not tell kinds in its listing: a directory
      // among them is opened as any other.
      if (!Describe(s->fd, name, name, s, false, data)) return false;
      if ((data->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
              FILE_ATTRIBUTE_DIRECTORY &&
          !IsDotOrDotDot(name))
        return DescribeSubdirectory(s, name, data);
      return true;
    case DT_REG:
      a = 0;
      break;
    default:
      a = FILE_ATTRIBUTE_DEVICE;
      break;
  }
  FillFromListing(a, tag, name, 0, data);
  return true;
}

/// The next entry that matches, handed out as it is read.
bool NextEntry(Search* s, WIN32_FIND_DATAW* data) {
  for (;;) {
    if (s->pos >= s->end) {
      if (s->eof) return false;
      if (s->reads == 0 && !s->namesOnly && s->dir && !s->ownFd) TakeStamp(s);
      ssize_t n;
      do n = getdents64(s->fd, g_readBuffer, sizeof g_readBuffer);
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        s->eof = true;
        return false;
      }
      if (s->dir && s->dir->extra.lastSearch == s) s->dir->extra.lastName = nullptr;
      s->records.assign(g_readBuffer, g_readBuffer + n);
      if (s->collects) CollectDirRecords(s, static_cast<size_t>(n));
      s->pos = 0;
      s->end = static_cast<size_t>(n);
      ++s->reads;
    }
    const auto* record = reinterpret_cast<const struct dirent64*>(s->records.data() + s->pos);
    s->pos += record->d_reclen;
    const char* name = record->d_name;
    if (IsPrivateName(name)) continue;  // this run's own, on its way out
    if (s->dirsOnly && !MayBeDirectory(record->d_type)) {
      ++s->leftOut;
      continue;
    }
    const size_t bytes = strlen(name);
    // Most names are refused by an ASCII pattern before they are converted.
    const bool byBytes = s->pattern.CanMatchBytes();
    if (!s->matchAll && byBytes && !s->pattern.MatchesBytes(name, bytes)) continue;
    static WCHAR wide[MAX_PATH];  // the name as UTF-16, until it is handed out
    const size_t length = Utf8ToUtf16(name, bytes, wide, MAX_PATH - 1);
    if (length > MAX_PATH - 1) continue;  // cFileName cannot hold it
    if (!s->matchAll && !byBytes && !s->pattern.Matches(wide, length)) continue;
    s->handed = nullptr;
    const bool described =
        s->namesOnly ? DescribeByType(s, record->d_type, name, data) : Describe(s->fd, name, name, s, true, data);
    if (!described) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      DescribeUnknown(record->d_type, name, data);
    }
    memcpy(data->cFileName, wide, length * sizeof(WCHAR));
    if (Dir* d = s->dir) {
      d->extra.lastSearch = s;
      d->extra.lastName = name;
      d->extra.lastIno = record->d_ino;
      d->extra.lastWriteKnown = !s->namesOnly && !(data->dwReserved1 & kEntryDetailsUnknown);
      d->extra.lastWrite = TicksOf(data->ftLastWriteTime);
      d->extra.lastFromListing = true;
    }
    data->cFileName[length] = 0;
    return true;
  }
}

HANDLE StartSearch(LPCWSTR path, WIN32_FIND_DATAW* data, bool namesOnly, bool dirsOnly) {
  if (path == nullptr || data == nullptr) return INVALID_HANDLE_VALUE;
  const size_t wideLength = NameLength(path);
  size_t patternStart = wideLength;
  while (patternStart > 0 && path[patternStart - 1] != u'/') --patternStart;
  const WCHAR* pattern = path + patternStart;
  const size_t patternLength = wideLength - patternStart;
  if (patternLength == 0) {  // a path that ends in a slash names no entry
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  NarrowPath p;
  if (!Narrow(path, &p)) return INVALID_HANDLE_VALUE;
  const bool wild = std::any_of(pattern, pattern + patternLength, [](WCHAR c) { return c == u'*' || c == u'?'; });
  Search* s = NewSearch();
  if (!wild) {  // one name: looked up directly, no listing
    Entry e;
    const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
    const char* baseName = slash ? slash + 1 : p.text;
    bool described = false;
    bool listInstead = false;
    if (patternLength <= MAX_PATH - 1 && ResolveEntry(p, &e)) {
      struct statx sx;
      described = statx(e.dirfd, e.name, kStatFlags, namesOnly ? STATX_TYPE | STATX_MODE : kFullMask, &sx) == 0;
      if (described) {
        Describe(sx, e.dirfd, e.name, baseName, nullptr, !namesOnly, data);
        // The entry the walk acts on next, as a listing's would be.
        const size_t nameLength = strlen(e.name);
        if (e.dir != nullptr && !namesOnly && nameLength <= NAME_MAX) {
          memcpy(s->singleName, e.name, nameLength + 1);
          s->singleDir = e.dir;
          DirTraits::Extra& x = e.dir->extra;
          x.lastSearch = s;
          x.lastName = s->singleName;
          x.lastIno = sx.stx_ino;
          x.lastWriteKnown = true;
          x.lastWrite = TicksOf(sx.stx_mtime);
          x.lastFromListing = false;
        }
      }
      // A directory that may be read but not searched: only its listing
      // tells whether the name is there (matched as a pattern, a name
      // without wildcards is only itself).
      listInstead = !described && errno == EACCES;
    }
    if (described) {
      memcpy(data->cFileName, pattern, patternLength * sizeof(WCHAR));
      data->cFileName[patternLength] = 0;
      s->single = true;
      return s;
    }
    if (!listInstead) {
      CloseSearch(s);
      return INVALID_HANDLE_VALUE;
    }
  }
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  const size_t dirLength = slash ? static_cast<size_t>(slash - p.text) + 1 : 0;
  s->namesOnly = namesOnly;
  s->dirsOnly = dirsOnly;
  if (!OpenForListing(p.text, dirLength, s)) {
    const int saved = errno;
    CloseSearch(s);
    errno = saved;
    return INVALID_HANDLE_VALUE;
  }
  s->pattern = WildcardPattern(pattern, patternLength, false);
  s->matchAll = s->pattern.MatchesEverything();
  if (!NextEntry(s, data)) {
    if (s->dirsOnly && s->leftOut > 0) {
      // Files only, on a file system that lists no "." either: the search
      // still starts, so that its count of them can be asked.
      FillFromListing(FILE_ATTRIBUTE_DIRECTORY, 0, ".", 0, data);
      data->cFileName[0] = u'.';
      data->cFileName[1] = 0;
      return s;
    }
    CloseSearch(s);
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  return s;
}

void NoteChanged(const Entry& e) {
  if (Dir* d = e.dir) {
    if (IsKept(d)) DropKept();
    if (d->reader) static_cast<Search*>(d->reader)->changed = true;
  }
}

// A removal moves the directory's times too, and a removal by another
// process between the last look and this one would hide behind it.
void NoteRemoved(const Entry& e) { NoteChanged(e); }

ListedFile ListedFileOf(const Entry& e) {
  ListedFile listed;
  const Dir* d = e.dir;
  if (d == nullptr || d->extra.lastName == nullptr || strcmp(d->extra.lastName, e.name) != 0) return listed;
  listed.known = true;
  listed.ino = d->extra.lastIno;
  listed.writeKnown = d->extra.lastWriteKnown;
  listed.write = d->extra.lastWrite;
  return listed;
}

bool StillListed(const Entry& e) {
  const ListedFile listed = ListedFileOf(e);
  if (!listed.known) return true;
  struct statx sx;
  if (statx(e.dirfd, e.name, kStatFlags, STATX_INO | STATX_MTIME, &sx) != 0) return true;  // the call itself fails
  if (IsListedFile(listed, sx)) return true;
  errno = ESTALE;
  return false;
}

}  // namespace os::detail

namespace os {

using detail::CloseSearch;
using detail::Entry;
using detail::Narrow;
using detail::NarrowPath;
using detail::NextEntry;
using detail::OpenAt;
using detail::ResolveEntry;
using detail::Search;
using detail::SearchOf;
using detail::StartSearch;
using detail::StripTrailingSlashes;

HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW* data) { return StartSearch(path, data, false, false); }

HANDLE FindFirstNameW(LPCWSTR path, WIN32_FIND_DATAW* data, NamesWanted wanted) {
  return StartSearch(path, data, true, wanted == NamesWanted::kDirectories);
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
  detail::ReleaseEndingSignals();  // the previous entry's report line is out
  Search* s = SearchOf(search);
  if (s == nullptr || data == nullptr || s->single) return FALSE;
  return NextEntry(s, data) ? TRUE : FALSE;
}

bool SearchedDirectoryIdentity(HANDLE search, DirIdentity* identity) {
  const Search* s = SearchOf(search);
  if (s == nullptr || s->handed == nullptr || s->handedGeneration != detail::Dirs().Generation()) return false;
  *identity = s->handedId;
  return true;
}

uint64_t NamesLeftOut(HANDLE search) {
  const Search* s = SearchOf(search);
  return s == nullptr ? 0 : s->leftOut;
}

BOOL FindClose(HANDLE search) {
  detail::ReleaseEndingSignals();
  Search* s = SearchOf(search);
  if (s == nullptr) return FALSE;
  CloseSearch(s);
  return TRUE;
}

bool HoldDirectory(LPCWSTR path, DirIdentity* identity) {
  NarrowPath p;
  if (!Narrow(path, &p)) return false;
  // As the user named it: from the current directory, links followed.
  const int fd = OpenAt(AT_FDCWD, p.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool existed = false;
  detail::Dir* d = detail::Dirs().Hold(p.text, p.length, fd, &existed);
  if (existed) {
    close(fd);  // already registered under this name: the first opening counts
  } else {
    d->extra.listable = true;
    d->extra.unread = true;
  }
  struct stat st;
  if (fstat(d->handle, &st) != 0) return false;
  identity->volume = st.st_dev;
  identity->file = st.st_ino;
  return true;
}

void ReleaseHeldDirectories() {
  detail::DropKept();
  detail::Dirs().ReleaseAll();
}

bool GetDirectoryIdentity(LPCWSTR path, DirIdentity* identity) {
  NarrowPath p;
  Entry e;
  if (!ResolveDirectoryPath(path, &p, &e)) return false;
  struct stat st;
  if (fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  identity->volume = st.st_dev;
  identity->file = st.st_ino;
  return true;
}

}  // namespace os
