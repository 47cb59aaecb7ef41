// The checked changes of a file on Linux: its owner's write bit set on the
// file opened and checked, and a move that replaces an existing destination
// only while it is the file checked. Each relative to an open directory.
#include "platform/linux/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os::detail {

// A link has no bits of its own and anything but a regular file is left as
// it is: both succeed unchanged.
BOOL SetModeOfOpened(int dir, const char* name, int fd, const ListedFile& listed, DWORD attributes, bool* held) {
  struct stat st;
  if (fstat(fd, &st) != 0) return FALSE;
  if (listed.known) {
    struct statx sx {};
    sx.stx_ino = st.st_ino;
    sx.stx_mtime.tv_sec = st.st_mtim.tv_sec;
    sx.stx_mtime.tv_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    if (!detail::IsListedFile(listed, sx)) {
      errno = ESTALE;
      return FALSE;
    }
  }
  if (!S_ISREG(st.st_mode)) return TRUE;
  const mode_t bits = st.st_mode & 07777;
  const mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? bits & ~mode_t{S_IWUSR} : bits | S_IWUSR;
  if (wanted == bits) return TRUE;
  if (held != nullptr && wanted > bits) {  // the write bit given: held back
    *held = true;
    return TRUE;
  }
  // An O_PATH descriptor takes no fchmod; its name under /proc reaches the
  // very file it holds.
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int changed = fchmodat(AT_FDCWD, self, wanted, 0);
  if (changed != 0 && errno == ENOENT) {
    // No /proc here: the entry opened once more, for reading (never blocking,
    // never through a link), must be the same file.
    const int readable = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (readable < 0) return FALSE;
    struct stat again;
    if (fstat(readable, &again) != 0) {
      changed = -1;
    } else if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
      changed = -1;
      errno = ESTALE;
    } else {
      changed = fchmod(readable, wanted);
    }
    const int error = errno;
    close(readable);
    errno = error;
  }
  if (changed == 0) return TRUE;
  return (errno == EOPNOTSUPP || errno == ENOTSUP) ? TRUE : FALSE;
}

/// Why an existing destination may not be replaced: a directory, or a file
/// that changed since the run began (one this run placed there, or one being
/// written now). 0 when it may; then *checked holds the file seen (its inode
/// and last write).
int RefusedReplacement(int dir, const char* name, bool* exists, ListedFile* checked) {
  struct statx sx;
  *exists = statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_CTIME | STATX_INO | STATX_MTIME,
                  &sx) == 0;
  if (!*exists) return 0;
  if (S_ISDIR(sx.stx_mode)) return EISDIR;
  if (ChangedSinceRunStart(sx)) return EEXIST;
  *checked = CheckedFile(sx);
  return 0;
}

/// Renames from (in fromDir) over the existing destination to (in toDir),
/// which must still be the file checked: the two names are exchanged, and
/// what now stands under from must be that file, which is then removed.
/// Anything else (a file renamed over the destination since it was checked)
/// is exchanged back: it keeps the destination's name, from its own, and the
/// move fails (EEXIST). A file system that cannot exchange two names gets the
/// plain rename, one call after the check. 0, or why it failed; *moved tells
/// whether from stands under to by then. ownName: from is a private name of
/// the run's.
int ReplaceChecked(int fromDir, const char* from, int toDir, const char* to, const ListedFile& checked, bool ownName,
                   bool* moved) {
  *moved = false;
  if (renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL) return errno;
    if (renameat(fromDir, from, toDir, to) != 0) return errno;
    *moved = true;
    // Two names of one file renamed one over the other: nothing moved, and
    // the destination holds it already.
    if (ownName && faccessat(fromDir, from, F_OK, AT_SYMLINK_NOFOLLOW) == 0 && unlinkat(fromDir, from, 0) != 0)
      (void)unlinkat(fromDir, from, 0);
    return 0;
  }
  *moved = true;
  if (IsCheckedFile(fromDir, from, checked)) {
    // The destination replaced, as a move replaces it.
    if (unlinkat(fromDir, from, 0) != 0) (void)unlinkat(fromDir, from, 0);
    return 0;
  }
  if (renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE) == 0 ||
      renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE) == 0) {
    *moved = false;
    return EEXIST;
  }
  // Not exchanged back: the file that came stays beside the destination,
  // under a visible name.
  PutBack(fromDir, from, toDir, to);
  return EEXIST;
}

}  // namespace os::detail
