// What the Linux layer tells of an entry: its attributes, stamps and size
// from its own status, or from its listing alone; and the subdirectory that
// a names search hands out, opened at once and checked on what was opened.
#include "platform/posix/internal.h"
#include "platform/posix/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "paths/path_helpers.h"

// Last: from here on the calls on files go through their wrappers.
#include "platform/posix/calls.h"

namespace os::detail {

namespace {
constexpr unsigned kAlwaysAsked = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME;
}  // namespace

unsigned g_fullMask = kAlwaysAsked | STATX_ATIME | STATX_CTIME | STATX_BTIME;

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
  const bool mountPoint = S_ISDIR(sx.stx_mode) && !IsDotOrDotDot(baseName) && IsMountPoint(sx, listing);
  return AttributesFrom(sx, dirfd, name, baseName, mountPoint, reparseTag);
}

DWORD AttributesFrom(const struct statx& sx, int dirfd, const char* name, const char* baseName, bool mountPoint,
                     DWORD* reparseTag) {
  const mode_t mode = sx.stx_mode;
  DWORD a = 0;
  *reparseTag = 0;
  if (S_ISDIR(mode)) {
    a = FILE_ATTRIBUTE_DIRECTORY;
    if (mountPoint) {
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
  // A stamp the run does not read (WantStamps) was not asked for: zero.
  const unsigned asked = g_fullMask;
  SetTicks(&data->ftCreationTime, !(asked & STATX_BTIME)        ? 0
                                  : (sx.stx_mask & STATX_BTIME) ? TicksOf(sx.stx_btime)
                                                                : TicksOf(sx.stx_ctime));
  SetTicks(&data->ftLastAccessTime, (asked & STATX_ATIME) ? TicksOf(sx.stx_atime) : 0);
  SetTicks(&data->ftLastWriteTime, TicksOf(sx.stx_mtime));
  const uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
}

/// The same from the status read now. False, errno set, when it cannot be
/// read (ENOENT: it has gone since it was listed).
bool Describe(int dirfd, const char* name, const char* baseName, Search* listing, bool full, WIN32_FIND_DATAW* data) {
  struct statx sx;
  if (statx(dirfd, name, kStatFlags, full ? g_fullMask : STATX_TYPE | STATX_MODE, &sx) != 0) return false;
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
  const int fd = openat2(dirfd, name, &how, sizeof how);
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
    if (!known->extra.idKnown && !known->released && fstat(known->handle, &st) == 0) {
      known->extra.SetIdentity(st.st_dev, st.st_ino);
    }
    if (known->extra.idKnown) {
      s->handed = known;
      s->handedGeneration = Dirs().Generation();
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
  x.listable = x.unread = x.preStamped = true;
  x.SetIdentity(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino);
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

}  // namespace os::detail

namespace os {

void WantStamps(unsigned stamps) {
  unsigned mask = detail::kAlwaysAsked;
  if (stamps & kCreationStamp) mask |= STATX_BTIME | STATX_CTIME;
  if (stamps & kAccessStamp) mask |= STATX_ATIME;
  detail::g_fullMask = mask;
}

}  // namespace os
