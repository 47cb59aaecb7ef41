// What the Linux layer tells of an entry from its own status (its
// attributes and stamps), and the subdirectory opened where the kernel can
// refuse links and mounts on the way.
#include "platform/linux/internal.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os::detail {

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

}  // namespace os::detail
