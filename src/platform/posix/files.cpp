// Paths and files on Linux: full paths, attributes, delete, rename, and
// directories made and removed, each relative to an open directory of the walk
// where the path lies below one.
#include "paths/path_helpers.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

// Last: from here on the calls on files go through their wrappers.
#include "platform/posix/calls.h"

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
  if (held != nullptr && wanted > bits) {  // the write bit given: held back (HeldWriteBit)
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

/// Why an existing destination may not be replaced: a directory, a move
/// that does not replace, or a file that changed since the run began (one
/// this run placed there, or one being written now). 0 when it may; then
/// *checked holds the file seen (its inode and last write).
int RefusedReplacement(int dir, const char* name, DWORD flags, bool* exists, ListedFile* checked) {
  struct statx sx;
  *exists = statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_CTIME | STATX_INO | STATX_MTIME,
                  &sx) == 0;
  if (!*exists) return 0;
  if (S_ISDIR(sx.stx_mode)) return EISDIR;
  if (!(flags & MOVEFILE_REPLACE_EXISTING) || ChangedSinceRunStart(sx)) return EEXIST;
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

namespace os {

using detail::AwaitStampsPastRunStart;
using detail::ChangedSinceRunStart;
using detail::CheckedFile;
using detail::CopyThenReplace;
using detail::DetachBelow;
using detail::DetachNamed;
using detail::Dir;
using detail::Dirs;
using detail::Entry;
using detail::IsCheckedFile;
using detail::LastDirectory;
using detail::ListedFile;
using detail::ListedFileOf;
using detail::Narrow;
using detail::NarrowPath;
using detail::NewPrivateName;
using detail::NoteChanged;
using detail::NoteRemoved;
using detail::PutBack;
using detail::RefusedReplacement;
using detail::ReleaseEndingSignals;
using detail::RenameCopiesUp;
using detail::ReplaceChecked;
using detail::ResolveActedOn;
using detail::ResolveDirectoryPath;
using detail::ResolveEntry;
using detail::SetModeOfOpened;
using detail::StillListed;
using detail::TakeForRemoval;
using detail::TakeInto;
using detail::Taken;
using detail::WatchEndingSignals;
using detail::Widen;

// Where the files acted on lie, and where they are moved to.
LastDirectory& ActedOnDir = *new LastDirectory;
LastDirectory& MovedFromDir = *new LastDirectory;
LastDirectory& MovedToDir = *new LastDirectory;

DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (filePart) *filePart = nullptr;
  if (path == nullptr || path[0] == 0) return 0;
  WString full;
  if (path[0] != u'/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    full = Widen(cwd, strlen(cwd));
    full += u'/';
  }
  full += path;
  // Repeated slashes and "." components go; ".." stays, since folding it
  // can name another directory where a link is involved. A path that ends in
  // a slash or in "." names a directory and keeps its final slash.
  size_t lastEnd = full.size();
  while (lastEnd > 0 && full[lastEnd - 1] == u'/') --lastEnd;
  size_t lastStart = lastEnd;
  while (lastStart > 0 && full[lastStart - 1] != u'/') --lastStart;
  const bool endsAtDirectory = full.back() == u'/' || (lastEnd - lastStart == 1 && full[lastStart] == u'.');
  WString folded = u"/";
  for (size_t i = 0, n = full.size(); i < n;) {
    while (i < n && full[i] == u'/') ++i;
    const size_t start = i;
    while (i < n && full[i] != u'/') ++i;
    const size_t length = i - start;
    if (length == 0 || (length == 1 && full[start] == u'.')) continue;
    if (folded.back() != u'/') folded += u'/';
    folded.append(full, start, length);
  }
  if (endsAtDirectory && folded.back() != u'/') folded += u'/';
  const size_t length = folded.size();
  if (length + 1 > bufferLength || buffer == nullptr) return static_cast<DWORD>(length + 1);
  memcpy(buffer, folded.c_str(), (length + 1) * sizeof(WCHAR));
  if (filePart && folded.back() != u'/') *filePart = buffer + folded.rfind(u'/') + 1;
  return static_cast<DWORD>(length);
}

DWORD GetFileAttributesW(LPCWSTR path) {
  NarrowPath p;
  Entry e;
  if (!ResolveDirectoryPath(path, &p, &e)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (fstatat(e.dirfd, e.name, &st, 0) != 0) return INVALID_FILE_ATTRIBUTES;
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : S_ISREG(st.st_mode) ? 0 : FILE_ATTRIBUTE_DEVICE;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  const char* baseName = slash ? slash + 1 : p.text;
  if (baseName[0] == '.' && !IsDotOrDotDot(baseName)) a |= FILE_ATTRIBUTE_HIDDEN;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

namespace {

/// On overlayfs a change of a file's bits first copies its whole data up
/// from the lower layer, as a rename does. The write bit that a read-only
/// file gets before the walk acts on it is needed by no delete: there it is
/// held back until the next call on a file, and given then unless that call
/// deletes this very file.
WString& HeldWriteBit = *new WString;  // the file's path; empty: none

BOOL ChangeAttributes(LPCWSTR path, DWORD attributes, bool mayHold) {
  NarrowPath p;
  Entry e;
  if (!ResolveActedOn(path, &p, &e, &ActedOnDir)) return FALSE;
  // The entry itself opened (a link as a link, nothing opened for reading),
  // checked on the descriptor, and changed through it: the bits changed are
  // those of the file listed and checked, computed from its own status.
  const int fd = openat(e.dirfd, e.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FALSE;
  bool held = false;
  const bool holds = mayHold && !(attributes & FILE_ATTRIBUTE_READONLY) && RenameCopiesUp(e.dirfd, e.dir);
  const BOOL done = SetModeOfOpened(e.dirfd, e.name, fd, ListedFileOf(e), attributes, holds ? &held : nullptr);
  const int error = errno;
  close(fd);
  if (held) HeldWriteBit = path;
  errno = error;
  return done;
}

/// Gives the write bit held back, unless the call that comes deletes that
/// file (deleted names it).
void GiveHeldWriteBit(LPCWSTR deleted = nullptr) {
  if (HeldWriteBit.empty()) return;
  WString path;
  path.swap(HeldWriteBit);
  if (deleted != nullptr && path == deleted) return;
  const int error = errno;
  (void)ChangeAttributes(path.c_str(), FILE_ATTRIBUTE_NORMAL, false);
  errno = error;
}

}  // namespace

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  ReleaseEndingSignals();
  WatchEndingSignals();
  GiveHeldWriteBit();
  return ChangeAttributes(path, attributes, true);
}

BOOL DeleteFileW(LPCWSTR path) {
  // A signal noted before ends the run here, before the take; one noted from
  // here on waits until the delete is done or undone (WatchEndingSignals).
  ReleaseEndingSignals();
  WatchEndingSignals();
  GiveHeldWriteBit(path);
  NarrowPath p;
  Entry e;
  if (!ResolveActedOn(path, &p, &e, &ActedOnDir)) return FALSE;
  switch (TakeForRemoval(e)) {
    case Taken::kYes:
      NoteRemoved(e);
      return TRUE;
    case Taken::kRefused:
      if (errno == ESTALE) NoteChanged(e);
      return FALSE;
    case Taken::kNotHere:
      break;
  }
  // Not an entry a listing handed out (or no rename without replacing here):
  // checked by name, then removed. unlink removes a link itself and fails on
  // a directory (EISDIR).
  if (!StillListed(e)) return FALSE;
  if (unlinkat(e.dirfd, e.name, 0) != 0) return FALSE;
  NoteRemoved(e);
  return TRUE;
}

namespace {

/// The move on one file system of a source taken under a private name of the
/// destination's directory (and checked there) into its place.
BOOL PlaceTaken(const Entry& f, const Entry& t, const char* taken, DWORD flags) {
  if (renameat2(t.dirfd, taken, t.dirfd, t.name, RENAME_NOREPLACE) == 0) return TRUE;
  int error = errno;
  bool exists = false;
  ListedFile checked;
  if (error == EEXIST) error = RefusedReplacement(t.dirfd, t.name, flags, &exists, &checked);
  if (error == 0) {
    bool moved = false;
    error = ReplaceChecked(t.dirfd, taken, t.dirfd, t.name, checked, true, &moved);
    if (error == 0) return TRUE;
    if (moved) {
      errno = error;
      return FALSE;
    }
  }
  PutBack(t.dirfd, taken, f.dirfd, f.name);
  errno = error;
  return FALSE;
}

/// The two file systems of a move, where the devices of both directories are
/// known: the walk knows its own directories'; a destination directory's is
/// read once, when ask (a rename into it was refused).
detail::Crossing CrossingOf(const Entry& f, const Entry& t, bool ask) {
  if (f.dir == nullptr || t.dir == nullptr || !f.dir->extra.devKnown) return {};
  if (!t.dir->extra.devKnown) {
    struct stat st;
    if (!ask || fstat(t.dirfd, &st) != 0) return {};
    t.dir->extra.dev = st.st_dev;
    t.dir->extra.devKnown = true;
  }
  return detail::Crossing{f.dir->extra.dev, t.dir->extra.dev, true};
}

}  // namespace

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  ReleaseEndingSignals();
  WatchEndingSignals();
  GiveHeldWriteBit();  // a file moved keeps it
  NarrowPath source, target;
  Entry f, t;
  if (!ResolveActedOn(from, &source, &f, &MovedFromDir) || !ResolveActedOn(to, &target, &t, &MovedToDir)) {
    return FALSE;
  }
  // What a gone run left in the destination's directory goes back before the
  // first move into it: no search of the walk lists it.
  if (t.dir != nullptr && !t.dir->extra.leftPutBack && detail::PuttingBackLeft()) {
    t.dir->extra.leftPutBack = true;
    detail::PutBackLeftIn(t.dirfd);
  }
  const ListedFile listed = ListedFileOf(f);
  AwaitStampsPastRunStart(t.dirfd, t.name, t.dir);
  // The source taken into the destination's directory first, checked, and
  // only then renamed into its place: a file that is not the one listed never
  // replaces the destination.
  int renamed = -1;
  bool crossDevice = false;
  detail::Crossing crossing = CrossingOf(f, t, false);
  if (listed.known && t.dir != nullptr && detail::RenameRefusedBetween(crossing)) {
    // The same two file systems refused the rename before: the copy checks
    // that the file is the one listed.
    crossDevice = true;
    errno = EXDEV;
  } else if (listed.known && t.dir != nullptr) {
    char taken[detail::kPrivateNameSize];
    switch (TakeInto(f.dirfd, f.name, listed, t.dirfd, taken)) {
      case Taken::kYes:
        if (!PlaceTaken(f, t, taken, flags)) {
          const int error = errno;
          NoteChanged(f);
          errno = error;
          return FALSE;
        }
        renamed = 0;
        break;
      case Taken::kRefused:
        if (errno != EXDEV) {
          const int error = errno;
          if (error == ESTALE) NoteChanged(f);
          errno = error;
          return FALSE;
        }
        crossDevice = true;
        crossing = CrossingOf(f, t, true);
        detail::NoteRenameRefused(crossing);
        break;
      case Taken::kNotHere:
        break;
    }
  }
  if (renamed != 0 && !crossDevice) {
    // Checked by name, then renamed; the common case, a new name, costs one
    // call, and the destination is looked at only when it exists.
    if (!StillListed(f)) return FALSE;
    renamed = renameat2(f.dirfd, f.name, t.dirfd, t.name, RENAME_NOREPLACE);
    if (renamed != 0 && errno != EXDEV) {
      if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return FALSE;
      bool exists = false;
      ListedFile checked;
      const int refused = RefusedReplacement(t.dirfd, t.name, flags, &exists, &checked);
      if (refused != 0) {
        errno = refused;
        return FALSE;
      }
      if (exists) {
        bool moved = false;
        const int error = ReplaceChecked(f.dirfd, f.name, t.dirfd, t.name, checked, false, &moved);
        if (error != 0 && error != EXDEV) {
          errno = error;
          return FALSE;
        }
        renamed = error == 0 ? 0 : -1;
        errno = error;
      } else {
        renamed = renameat(f.dirfd, f.name, t.dirfd, t.name);
      }
    }
    crossDevice = renamed != 0 && errno == EXDEV;
  }
  if (renamed == 0) {
    DetachNamed(source, f);
    NoteRemoved(f);
    NoteChanged(t);
    return TRUE;
  }
  if (!crossDevice || !(flags & MOVEFILE_COPY_ALLOWED)) return FALSE;
  bool destExists = false;
  ListedFile checked;
  if (const int refused = RefusedReplacement(t.dirfd, t.name, flags, &destExists, &checked); refused != 0) {
    errno = refused;
    return FALSE;
  }
  // The copy works inside the destination's directory, which must be open
  // for the flush of its new entry.
  int toDir = t.dirfd;
  const char* toName = t.name;
  int ownedDir = -1;
  if (toDir == AT_FDCWD) {
    const char* slash = strrchr(t.name, '/');
    if (slash == nullptr) {
      ownedDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (slash == t.name) {
      ownedDir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      std::string dir(t.name, static_cast<size_t>(slash - t.name));
      ownedDir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (ownedDir < 0) return FALSE;
    toDir = ownedDir;
    toName = slash ? slash + 1 : t.name;
  }
  const bool moved = CopyThenReplace(f.dirfd, f.name, listed, toDir, toName, destExists ? &checked : nullptr, crossing);
  const int saved = errno;
  NoteChanged(t);
  if (moved) {
    NoteRemoved(f);
  } else {
    NoteChanged(f);
  }
  if (ownedDir >= 0) close(ownedDir);
  errno = saved;
  return moved ? TRUE : FALSE;
}

BOOL CreateDirectoryW(LPCWSTR path, void* securityAttributes) {
  if (securityAttributes != nullptr) return FALSE;
  NarrowPath p;
  Entry e;
  if (!ResolveDirectoryPath(path, &p, &e)) return FALSE;
  if (mkdirat(e.dirfd, e.name, 0777) != 0) return FALSE;
  NoteChanged(e);
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  ReleaseEndingSignals();
  WatchEndingSignals();
  NarrowPath p;
  Entry e;
  if (!ResolveDirectoryPath(path, &p, &e)) return FALSE;
  // A directory the walk opened is removed only while it is that directory:
  // taken under a private name first, its identity checked there, and only
  // then removed; anything else goes back under its name.
  const Dir* walked = e.dir != nullptr ? Dirs().Child(e.dir, e.name, strlen(e.name)) : nullptr;
  if (walked != nullptr && walked->extra.idKnown) {
    char taken[detail::kPrivateNameSize];
    int took = -1;
    // On overlayfs a directory of the lower layer cannot be renamed (EXDEV),
    // where rmdir removes it: checked by name, as below.
    const bool byName = RenameCopiesUp(e.dirfd, e.dir);
    for (int attempt = 0; !byName && attempt < 100; ++attempt) {
      NewPrivateName(taken, "rd", e.name);
      took = renameat2(e.dirfd, e.name, e.dirfd, taken, RENAME_NOREPLACE);
      if (took == 0 || errno != EEXIST) break;
    }
    if (!byName && took != 0 && errno != EINVAL) return FALSE;
    if (took == 0) {
      struct stat st;
      int error = 0;
      if (fstatat(e.dirfd, taken, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
      } else if (!S_ISDIR(st.st_mode) || !(DirIdentity{st.st_dev, st.st_ino} == walked->extra.Identity())) {
        error = ESTALE;
      } else if (unlinkat(e.dirfd, taken, AT_REMOVEDIR) != 0) {
        error = errno;
      }
      if (error != 0) {
        PutBack(e.dirfd, taken, e.dirfd, e.name);
        errno = error;
        return FALSE;
      }
      DetachBelow(p.text, p.length);
      NoteRemoved(e);
      return TRUE;
    }
    // No rename without replacing on this file system, or a rename that
    // copies up: checked by name.
    struct stat st;
    if (fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FALSE;
    if (!(DirIdentity{st.st_dev, st.st_ino} == walked->extra.Identity())) {
      errno = ESTALE;
      return FALSE;
    }
  }
  // rmdir never follows a link at the end of the path: a link fails (ENOTDIR).
  if (unlinkat(e.dirfd, e.name, AT_REMOVEDIR) != 0) return FALSE;
  DetachBelow(p.text, p.length);
  NoteRemoved(e);
  return TRUE;
}

UINT GetDriveTypeW(LPCWSTR) { return DRIVE_NO_ROOT_DIR; }

}  // namespace os
