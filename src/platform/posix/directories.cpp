// Open directories and the directory search on Linux.
//
// Directories that the walk holds open are kept in a small registry (path ->
// descriptor). A subdirectory of a registered directory is opened relative to
// it without following a link, and every call on an entry of a registered
// directory works relative to its descriptor, so a directory swapped for a
// link while the walk runs cannot redirect a delete or a move out of the tree.
#include "platform/platform.h"
#include "paths/path_helpers.h"
#include "platform/posix/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

struct OpenDir {
  std::string path;  // UTF-8, ends in '/'; exactly as the program names it
  int fd = -1;
  dev_t dev = 0;
  bool devKnown = false;
  int searches = 0;      // open searches listing this directory
  bool fdInUse = false;  // one of them reads fd itself
  bool detached = false; // removed or renamed: no longer found by its path
  bool held = false;     // a root of the run (HoldDirectory): open until the end
  Search* reader = nullptr;  // the search that reads fd itself
};

/// The change and modification times of a directory: every entry created,
/// removed or renamed in it moves both.
struct DirStamp {
  struct statx_timestamp ctime {};
  struct statx_timestamp mtime {};
  friend bool operator==(const DirStamp& a, const DirStamp& b) {
    return a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

// The walk lists each directory twice: its files, then at once every entry
// for the subdirectories. The names search that follows reads the files
// search's copy instead of the directory only where it can show that the
// directory is as it was read:
// - the files search read the whole directory in one read;
// - this process changed nothing in it since that read began (a removal of
//   its own included: it moves the times as any other change would);
// - the times taken just before that read are those the names search finds,
//   and lay kSettledNanoseconds or more before the clock at that moment, on a
//   local file system, whose times come from this machine's clock. Any entry
//   created, removed or renamed after the first look then gets a later time,
//   even where the file system keeps whole seconds or the kernel stamps with
//   a clock a tick behind; a directory changed just before its read is read
//   again. (Only a clock set back by more than that could defeat this.)
// One copy at a time; any other search drops it.
struct KeptListing {
  OpenDir* dir = nullptr;
  DirStamp stamp;
  std::vector<char> bytes;
};
KeptListing& g_kept = *new KeptListing;

constexpr int64_t kSettledNanoseconds = 2'000'000'000;

// The registry and the spare records live as long as the process (never
// destroyed at exit, so nothing they hold is ever unreachable).
std::vector<OpenDir*>& g_dirs = *new std::vector<OpenDir*>;       // most recently opened last
std::vector<OpenDir*>& g_spareDirs = *new std::vector<OpenDir*>;  // records kept for reuse

bool IsPrefix(const std::string& prefix, const char* text, size_t n) {
  return prefix.size() <= n && memcmp(prefix.data(), text, prefix.size()) == 0;
}

OpenDir* FindDir(const char* dir, size_t n) {
  for (auto it = g_dirs.rbegin(); it != g_dirs.rend(); ++it)
    if (!(*it)->detached && (*it)->path.size() == n && memcmp((*it)->path.data(), dir, n) == 0) return *it;
  return nullptr;
}

/// The registered directory with the longest path that dir (ending in '/')
/// begins with.
OpenDir* DeepestAncestor(const char* dir, size_t n) {
  OpenDir* best = nullptr;
  for (OpenDir* d : g_dirs)
    if (!d->detached && IsPrefix(d->path, dir, n) && (!best || d->path.size() > best->path.size())) best = d;
  return best;
}

void DropDir(OpenDir* d) {
  close(d->fd);
  g_dirs.erase(std::find(g_dirs.begin(), g_dirs.end(), d));
  d->path.clear();  // keeps its capacity for the next directory
  d->fd = -1;
  d->dev = 0;
  if (g_kept.dir == d) g_kept.dir = nullptr;
  d->devKnown = d->fdInUse = d->detached = d->held = false;
  d->searches = 0;
  d->reader = nullptr;
  g_spareDirs.push_back(d);
}

OpenDir* NewDir() {
  if (g_spareDirs.empty()) return new OpenDir;
  OpenDir* d = g_spareDirs.back();
  g_spareDirs.pop_back();
  return d;
}

/// Closes the idle directories that dir (ending in '/') does not lie below: a
/// directory whose search has closed stays open only while the walk is still
/// below it, ready for its next pass.
void EvictFor(const char* dir, size_t n) {
  for (size_t i = g_dirs.size(); i-- > 0;) {
    OpenDir* d = g_dirs[i];
    if (d->searches == 0 && !d->held && !IsPrefix(d->path, dir, n)) DropDir(d);
  }
}

/// After a removal or rename of path: its directory and everything below no
/// longer answer to their old paths. A held directory keeps the name the run
/// gave it ("a/../target/" stays the target when "a" goes).
void DetachBelow(const char* path, size_t n) {
  while (n > 1 && path[n - 1] == '/') --n;
  for (size_t i = g_dirs.size(); i-- > 0;) {
    OpenDir* d = g_dirs[i];
    if (d->held) continue;
    if (d->path.size() > n && memcmp(d->path.data(), path, n) == 0 && d->path[n] == '/') {
      if (d->searches == 0)
        DropDir(d);
      else
        d->detached = true;
    }
  }
}


Entry::~Entry() {
  if (ownedFd >= 0) close(ownedFd);
}

/// Maps a path to its directory: a registered directory's descriptor when the
/// path lies below one (the components between are opened one by one without
/// following links), else the path itself against the current directory.
bool ResolveEntry(const NarrowPath& p, Entry* e) {
  const char* text = p.text;
  e->dirfd = AT_FDCWD;
  e->name = text;
  const char* slash = static_cast<const char*>(memrchr(text, '/', p.length));
  if (slash == nullptr || slash == text + p.length - 1) return true;
  const size_t dirLength = static_cast<size_t>(slash - text) + 1;
  OpenDir* d = DeepestAncestor(text, dirLength);
  if (d == nullptr) return true;
  e->name = slash + 1;
  int fd = d->fd;
  for (size_t i = d->path.size(); i < dirLength;) {
    size_t j = i;
    while (text[j] != '/') ++j;
    const size_t length = j - i;
    if (length == 0 || (length == 1 && text[i] == '.')) {
      i = j + 1;
      continue;
    }
    char component[NAME_MAX + 1];
    if (length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(component, text + i, length);
    component[length] = 0;
    const int next = openat(fd, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    if (e->ownedFd >= 0) close(e->ownedFd);
    e->ownedFd = next;
    if (next < 0) {
      errno = saved;
      return false;
    }
    fd = next;
    i = j + 1;
  }
  e->dirfd = fd;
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
  OpenDir* dir = nullptr;  // the registered directory listed; nullptr otherwise
  int fd = -1;             // the descriptor read
  bool ownFd = false;
  bool single = false;     // a direct lookup: its one entry is already out
  bool namesOnly = false;
  bool matchAll = false;
  bool eof = false;
  dev_t dev = 0;           // the listed directory's device, without dir
  bool devKnown = false;
  size_t pos = 0;
  size_t end = 0;
  int reads = 0;           // reads of the directory that gave entries
  bool changed = false;    // this process changed the directory while it was read
  bool settled = false;    // stamp, taken before the first read, may vouch for the copy
  DirStamp stamp;
  WString pattern;
  WCHAR name[MAX_PATH];
  alignas(8) char buffer[kListBufferSize];
};

std::vector<Search*>& g_spareSearches = *new std::vector<Search*>;

Search* NewSearch() {
  if (g_spareSearches.empty()) return new Search;
  Search* s = g_spareSearches.back();
  g_spareSearches.pop_back();
  return s;
}

void CloseSearch(Search* s) {
  if (s->ownFd) close(s->fd);
  if (OpenDir* d = s->dir) {
    if (!s->ownFd) {
      d->fdInUse = false;
      d->reader = nullptr;
      if (!s->namesOnly && s->eof && s->reads == 1 && !s->changed && s->settled) {
        g_kept.dir = d;
        g_kept.stamp = s->stamp;
        g_kept.bytes.assign(s->buffer, s->buffer + s->end);
      }
    }
    if (--d->searches == 0 && d->detached) DropDir(d);
  }
  s->reads = 0;
  s->changed = s->settled = false;
  s->dir = nullptr;
  s->fd = -1;
  s->ownFd = s->single = s->namesOnly = s->matchAll = s->eof = s->devKnown = false;
  s->pos = s->end = 0;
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

/// Before the first read of a files search that may leave its copy for the
/// names search: the directory's times, and whether they lie far enough
/// before now to vouch for that copy later (see KeptListing).
void TakeStamp(Search* s) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  dev_t dev;
  if (!ReadStamp(s->fd, &s->stamp, &dev)) return;
  s->dir->dev = dev;  // the same answer ListedDevice would fetch
  s->dir->devKnown = true;
  const int64_t changed = int64_t{s->stamp.ctime.tv_sec} * 1'000'000'000 + s->stamp.ctime.tv_nsec;
  const int64_t modified = int64_t{s->stamp.mtime.tv_sec} * 1'000'000'000 + s->stamp.mtime.tv_nsec;
  const int64_t at = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  s->settled = std::max(changed, modified) <= at - kSettledNanoseconds && StampedLocally(s->fd, dev);
}

/// Opens the directory dir (its path, ending in '/', n bytes) for listing by s.
bool OpenForListing(const char* dir, size_t n, bool namesOnly, Search* s) {
  OpenDir* const kept = g_kept.dir;
  g_kept.dir = nullptr;
  if (n == 0) {  // a bare pattern: the current directory
    s->fd = OpenAt(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    s->ownFd = true;
    return s->fd >= 0;
  }
  EvictFor(dir, n);
  if (OpenDir* d = FindDir(dir, n)) {
    DirStamp now;
    if (!d->fdInUse && namesOnly && d == kept && ReadStamp(d->fd, &now, nullptr) && now == g_kept.stamp) {
      memcpy(s->buffer, g_kept.bytes.data(), g_kept.bytes.size());
      s->end = g_kept.bytes.size();
      s->eof = true;
      d->fdInUse = true;
      d->reader = s;
      s->fd = d->fd;
    } else if (!d->fdInUse) {
      if (lseek(d->fd, 0, SEEK_SET) < 0) return false;
      d->fdInUse = true;
      d->reader = s;
      s->fd = d->fd;
    } else {  // listed already by an open search: a descriptor of its own
      s->fd = OpenAt(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (s->fd < 0) return false;
      s->ownFd = true;
    }
    ++d->searches;
    s->dir = d;
    return true;
  }
  NarrowPath p;
  memcpy(p.text, dir, n);
  p.text[n] = 0;
  p.length = n;
  StripTrailingSlashes(&p);
  Entry e;
  int fd;
  if (p.length == 1 && p.text[0] == '/') {
    fd = OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    if (!ResolveEntry(p, &e)) return false;
    // Below a registered directory a link is never followed; a directory
    // outside them (the base directory) is opened as the user named it.
    const int nofollow = e.dirfd == AT_FDCWD ? 0 : O_NOFOLLOW;
    fd = OpenAt(e.dirfd, e.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  }
  if (fd < 0) return false;
  OpenDir* d = NewDir();
  d->path.assign(dir, n);
  d->fd = fd;
  d->searches = 1;
  d->fdInUse = true;
  d->reader = s;
  g_dirs.push_back(d);
  s->dir = d;
  s->fd = fd;
  return true;
}

bool ListedDevice(Search* s, dev_t* dev) {
  bool* known = s->dir ? &s->dir->devKnown : &s->devKnown;
  dev_t* value = s->dir ? &s->dir->dev : &s->dev;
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

/// Fills everything but the name from the entry's own status. False, errno
/// set, when it cannot be read (ENOENT: it has gone since it was listed).
bool Describe(int dirfd, const char* name, const char* baseName, Search* listing, bool full,
              WIN32_FIND_DATAW* data) {
  struct statx sx;
  if (statx(dirfd, name, kStatFlags, full ? kFullMask : STATX_TYPE | STATX_MODE, &sx) != 0) return false;
  data->dwFileAttributes = AttributesOf(sx, dirfd, name, baseName, listing, &data->dwReserved0);
  data->dwReserved1 = 0;
  data->cAlternateFileName[0] = 0;
  if (!full) {
    data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = FILETIME{0, 0};
    data->nFileSizeHigh = data->nFileSizeLow = 0;
    return true;
  }
  // The change time is never earlier than the creation, so where the file
  // system keeps no birth time, /created cannot select a file early.
  SetTicks(&data->ftCreationTime, TicksOf((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime));
  SetTicks(&data->ftLastAccessTime, TicksOf(sx.stx_atime));
  SetTicks(&data->ftLastWriteTime, TicksOf(sx.stx_mtime));
  const uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return true;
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
  if (name[0] == '.' && !IsDotOrDotDot(name)) a |= FILE_ATTRIBUTE_HIDDEN;
  data->dwFileAttributes = a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
  data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = FILETIME{0, 0};
  data->nFileSizeHigh = data->nFileSizeLow = 0;
  data->dwReserved0 = tag;
  data->dwReserved1 = kEntryDetailsUnknown;
  data->cAlternateFileName[0] = 0;
}

/// The names-only search: d_type answers for most entries; a status is read
/// only for a directory (is it a mount point?), a link (does it point to a
/// directory?) and an entry of unknown type.
bool DescribeByType(Search* s, unsigned char type, const char* name, WIN32_FIND_DATAW* data) {
  DWORD a;
  DWORD tag = 0;
  switch (type) {
    case DT_DIR:
      if (!IsDotOrDotDot(name)) return Describe(s->fd, name, name, s, false, data);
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
      return Describe(s->fd, name, name, s, false, data);
    case DT_REG:
      a = 0;
      break;
    default:
      a = FILE_ATTRIBUTE_DEVICE;
      break;
  }
  if (name[0] == '.' && !IsDotOrDotDot(name)) a |= FILE_ATTRIBUTE_HIDDEN;
  data->dwFileAttributes = a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
  data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = FILETIME{0, 0};
  data->nFileSizeHigh = data->nFileSizeLow = 0;
  data->dwReserved0 = tag;
  data->dwReserved1 = 0;
  data->cAlternateFileName[0] = 0;
  return true;
}

/// The next entry that matches, handed out as it is read.
bool NextEntry(Search* s, WIN32_FIND_DATAW* data) {
  for (;;) {
    if (s->pos >= s->end) {
      if (s->eof) return false;
      if (s->reads == 0 && !s->namesOnly && s->dir && !s->ownFd) TakeStamp(s);
      ssize_t n;
      do n = getdents64(s->fd, s->buffer, sizeof s->buffer);
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        s->eof = true;
        return false;
      }
      s->pos = 0;
      s->end = static_cast<size_t>(n);
      ++s->reads;
    }
    const auto* record = reinterpret_cast<const struct dirent64*>(s->buffer + s->pos);
    s->pos += record->d_reclen;
    const char* name = record->d_name;
    const size_t length = Utf8ToUtf16(name, strlen(name), s->name, MAX_PATH - 1);
    if (length > MAX_PATH - 1) continue;  // cFileName cannot hold it
    if (!s->matchAll && !MatchesPattern(s->name, length, s->pattern.data(), s->pattern.size(), false)) continue;
    const bool described = s->namesOnly ? DescribeByType(s, record->d_type, name, data)
                                        : Describe(s->fd, name, name, s, true, data);
    if (!described) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      DescribeUnknown(record->d_type, name, data);
    }
    memcpy(data->cFileName, s->name, length * sizeof(WCHAR));
    data->cFileName[length] = 0;
    return true;
  }
}

HANDLE StartSearch(LPCWSTR path, WIN32_FIND_DATAW* data, bool namesOnly) {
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
      described = Describe(e.dirfd, e.name, baseName, nullptr, !namesOnly, data);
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
  if (!OpenForListing(p.text, dirLength, namesOnly, s)) {
    const int saved = errno;
    CloseSearch(s);
    errno = saved;
    return INVALID_HANDLE_VALUE;
  }
  s->pattern.assign(pattern, patternLength);
  s->matchAll = s->pattern == u"*" || s->pattern == u"*.*";
  s->namesOnly = namesOnly;
  if (!NextEntry(s, data)) {
    CloseSearch(s);
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  return s;
}

/// The registered directory whose own descriptor is dirfd, if any.
OpenDir* DirOfFd(int dirfd) {
  if (dirfd == AT_FDCWD) return nullptr;
  for (OpenDir* d : g_dirs)
    if (d->fd == dirfd) return d;
  return nullptr;
}

/// Something in the directory changed through this process: no listing of it
/// read so far tells what a new search would read.
void NoteChanged(int dirfd) {
  if (OpenDir* d = DirOfFd(dirfd)) {
    if (g_kept.dir == d) g_kept.dir = nullptr;
    if (d->reader) d->reader->changed = true;
  }
}

/// name left the directory: a change like any other. It moves the
/// directory's times too, and a removal by another process between the last
/// look and this one would hide behind it.
void NoteRemoved(int dirfd, const char*) { NoteChanged(dirfd); }

}  // namespace os::detail

namespace os {

using detail::CloseSearch;
using detail::NextEntry;
using detail::Search;
using detail::SearchOf;
using detail::StartSearch;
using detail::Entry;
using detail::Narrow;
using detail::NarrowPath;
using detail::OpenAt;
using detail::ResolveEntry;
using detail::StripTrailingSlashes;

HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW* data) { return StartSearch(path, data, false); }

HANDLE FindFirstNameW(LPCWSTR path, WIN32_FIND_DATAW* data) { return StartSearch(path, data, true); }

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
  detail::ReleaseEndingSignals();  // the previous entry's report line is out
  Search* s = SearchOf(search);
  if (s == nullptr || data == nullptr || s->single) return FALSE;
  return NextEntry(s, data) ? TRUE : FALSE;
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
  std::string key(p.text, p.length);
  if (key.back() != '/') key += '/';
  // As the user named it: from the current directory, links followed.
  const int fd = OpenAt(AT_FDCWD, p.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  identity->volume = st.st_dev;
  identity->file = st.st_ino;
  if (detail::OpenDir* d = detail::FindDir(key.data(), key.size())) {
    close(fd);  // already held under this name: the first opening counts
    d->held = true;
    return true;
  }
  detail::OpenDir* d = detail::NewDir();
  d->path = key;
  d->fd = fd;
  d->held = true;
  detail::g_dirs.push_back(d);
  return true;
}

void ReleaseHeldDirectories() {
  for (size_t i = detail::g_dirs.size(); i-- > 0;) {
    detail::OpenDir* d = detail::g_dirs[i];
    if (!d->held) continue;
    d->held = false;
    if (d->searches == 0) detail::DropDir(d);
  }
}

bool GetDirectoryIdentity(LPCWSTR path, DirIdentity* identity) {
  NarrowPath p;
  if (!Narrow(path, &p)) return false;
  StripTrailingSlashes(&p);
  Entry e;
  if (!ResolveEntry(p, &e)) return false;
  struct stat st;
  if (fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  identity->volume = st.st_dev;
  identity->file = st.st_ino;
  return true;
}

}  // namespace os
