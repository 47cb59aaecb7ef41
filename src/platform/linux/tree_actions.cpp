// The actions of the tree seam on Linux (platform/tree.h): each on the entry
// it is handed, relative to the open directory it is handed, checked against
// what the listing showed of it (internal.h: the take under a private name,
// the put-back, the copying move).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/linux/internal.h"
#include "platform/linux/tree_layer.h"
#include "platform/platform.h"
#include "platform/tree.h"

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os {
namespace detail {
namespace {

Outcome Failure(int error) { return Outcome::Failed(static_cast<uint32_t>(error)); }

/// On overlayfs a change of a file's bits first copies its whole data up
/// from the lower layer, as a rename does. The write bit that a read-only
/// file gets before the walk acts on it is needed by no delete: there it is
/// held back until the next action, and given then unless that action
/// deletes this very file.
struct HeldWriteBit {
  const Directory* dir = nullptr;  // none held
  char name[NAME_MAX + 1] = {};
  ListedFile listed;
};
HeldWriteBit g_held;

/// The write bit of the entry name of dir given (or held back, where held),
/// on the entry itself opened (a link as a link, nothing opened for reading)
/// and checked: the bits changed are those of the file listed.
Outcome GiveWriteBit(const Directory& dir, const char* name, const ListedFile& listed, bool* held) {
  const int fd = openat(dir.fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failure(errno);
  const BOOL done = SetModeOfOpened(dir.fd, name, fd, listed, FILE_ATTRIBUTE_NORMAL, held);
  const int error = errno;
  close(fd);
  return done ? Outcome() : Failure(error);
}

void GiveHeld(const Directory* deletingIn, const char* deleting) {
  if (g_held.dir == nullptr) return;
  const Directory* dir = g_held.dir;
  g_held.dir = nullptr;
  if (dir == deletingIn && deleting != nullptr && strcmp(g_held.name, deleting) == 0) return;
  if (dir->fd < 0) return;
  const int error = errno;
  (void)GiveWriteBit(*dir, g_held.name, g_held.listed, nullptr);
  errno = error;
}

/// The move on one file system of a source taken under a private name of the
/// destination's directory (and checked there) into its place.
Outcome PlaceTaken(Directory& from, Directory& to, const char* name, const char* taken) {
  if (renameat2(to.fd, taken, to.fd, name, RENAME_NOREPLACE) == 0) return Outcome();
  int error = errno;
  bool exists = false;
  ListedFile checked;
  if (error == EEXIST) error = RefusedReplacement(to.fd, name, &exists, &checked);
  if (error == 0) {
    bool moved = false;
    error = ReplaceChecked(to.fd, taken, to.fd, name, checked, true, &moved);
    if (error == 0) return Outcome();
    if (moved) return Failure(error);
  }
  PutBack(to.fd, taken, from.fd, name);
  return Failure(error);
}

/// Where no rename can refuse to replace: checked by name, then renamed; a
/// new name costs one call, and the destination is looked at only when it
/// exists. EXDEV: to another file system.
Outcome RenameByName(Directory& from, Directory& to, const char* name, const ListedFile& listed) {
  if (!StillListed(from.fd, name, listed)) return Failure(errno);
  if (renameat2(from.fd, name, to.fd, name, RENAME_NOREPLACE) == 0) return Outcome();
  if (errno == EXDEV) return Failure(EXDEV);
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return Failure(errno);
  bool exists = false;
  ListedFile checked;
  if (const int refused = RefusedReplacement(to.fd, name, &exists, &checked); refused != 0) {
    return Failure(refused);
  }
  if (exists) {
    bool moved = false;
    const int error = ReplaceChecked(from.fd, name, to.fd, name, checked, false, &moved);
    return error == 0 ? Outcome() : Failure(error);
  }
  return renameat(from.fd, name, to.fd, name) == 0 ? Outcome() : Failure(errno);
}

/// The move to another file system: a copy that takes the destination's
/// place, and only then the source removed.
Outcome MoveByCopy(Directory& from, Directory& to, const char* name, const ListedFile& listed,
                   const Crossing& crossing) {
  bool destExists = false;
  ListedFile checked;
  if (const int refused = RefusedReplacement(to.fd, name, &destExists, &checked); refused != 0) {
    return Failure(refused);
  }
  if (CopyThenReplace(from.fd, name, listed, to.fd, name, destExists ? &checked : nullptr, crossing)) return Outcome();
  return Failure(errno);
}

/// The directory name of dir taken under a private name and removed there,
/// when it is the directory of identity (dev, ino): anything else goes back.
/// kNotHere (errno kept) where it could not be taken: no rename without
/// replacing on this file system.
Taken TakeDirectoryForRemoval(const Directory& dir, const char* name, dev_t dev, ino_t ino, int* error) {
  char taken[kPrivateNameSize];
  int took = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    NewPrivateName(taken, "rd", name);
    took = renameat2(dir.fd, name, dir.fd, taken, RENAME_NOREPLACE);
    if (took == 0 || errno != EEXIST) break;
  }
  if (took != 0) {
    *error = errno;
    return errno == EINVAL ? Taken::kNotHere : Taken::kRefused;
  }
  struct stat st;
  *error = 0;
  if (fstatat(dir.fd, taken, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = errno;
  } else if (!S_ISDIR(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
    *error = static_cast<int>(kChangedReason);
  } else if (unlinkat(dir.fd, taken, AT_REMOVEDIR) != 0) {
    *error = errno;
  }
  if (*error == 0) return Taken::kYes;
  PutBack(dir.fd, taken, dir.fd, name);
  return Taken::kRefused;
}

}  // namespace

void StartAction(const Directory* deletingIn, const char* deleting) {
  ReleaseEndingSignals();
  WatchEndingSignals();
  GiveHeld(deletingIn, deleting);
}

void GiveHeldWriteBitIn(const Directory& dir) {
  if (g_held.dir == &dir) GiveHeld(nullptr, nullptr);
}

}  // namespace detail

using detail::Failure;
using detail::ListedFile;
using detail::ListedOf;
using detail::NativeName;
using detail::StartAction;
using detail::Taken;

Outcome ClearAttributes(Directory& dir, const Listing& listing, const Entry& entry) {
  StartAction();
  if (dir.fd < 0) return Failure(EBADF);
  const char* name = NativeName(listing, entry);
  const ListedFile listed = ListedOf(entry);
  bool held = false;
  const Outcome done = detail::GiveWriteBit(dir, name, listed, detail::CopiesUp(dir) ? &held : nullptr);
  if (held && strlen(name) < sizeof detail::g_held.name) {
    detail::g_held.dir = &dir;
    memcpy(detail::g_held.name, name, strlen(name) + 1);
    detail::g_held.listed = listed;
  } else if (held) {
    return detail::GiveWriteBit(dir, name, listed, nullptr);
  }
  return done;
}

Outcome Delete(Directory& dir, const Listing& listing, const Entry& entry) {
  const char* name = NativeName(listing, entry);
  // A signal noted before ends the run here, before the take; one noted from
  // here on waits until the delete is done or undone.
  StartAction(&dir, name);
  if (dir.fd < 0) return Failure(EBADF);
  const ListedFile listed = ListedOf(entry);
  // On overlayfs the take would copy a lower-layer file's data up only to
  // unlink it: the way by name, as where no rename can refuse to replace.
  if (listed.writeKnown && !detail::CopiesUp(dir)) {
    switch (detail::TakeForRemoval(dir.fd, name, listed)) {
      case Taken::kYes:
        return Outcome();
      case Taken::kRefused:
        return Failure(errno);
      case Taken::kNotHere:
        break;
    }
  }
  // Checked by name, then removed. unlink removes a link itself and fails on
  // a directory (EISDIR).
  if (!detail::StillListed(dir.fd, name, listed)) return Failure(errno);
  if (unlinkat(dir.fd, name, 0) != 0) return Failure(errno);
  return Outcome();
}

Outcome Move(Directory& from, const Listing& listing, const Entry& entry, Directory& to) {
  StartAction();  // a file moved keeps the write bit held back
  if (from.fd < 0 || to.fd < 0) return Failure(EBADF);
  const char* name = NativeName(listing, entry);
  // What a gone run left in the destination goes back before the first move
  // into it: no listing of the walk reads it.
  if (!to.leftPutBack && detail::PuttingBackLeft()) {
    to.leftPutBack = true;
    detail::PutBackLeftIn(to.fd);
  }
  const ListedFile listed = ListedOf(entry);
  detail::AwaitStampsPastRunStartIn(to.fd, to.dev);
  const detail::Crossing crossing{from.dev, to.dev, true};
  // The same two file systems refused the rename before: the copy checks
  // that the file is the one listed.
  if (detail::RenameRefusedBetween(crossing)) return detail::MoveByCopy(from, to, name, listed, crossing);
  // The source taken into the destination's directory first, checked, and
  // only then renamed into its place: a file that is not the one listed
  // never replaces the destination.
  char taken[detail::kPrivateNameSize];
  switch (detail::TakeInto(from.fd, name, listed, to.fd, taken)) {
    case Taken::kYes:
      return detail::PlaceTaken(from, to, name, taken);
    case Taken::kRefused:
      if (errno != EXDEV) return Failure(errno);
      detail::NoteRenameRefused(crossing);
      return detail::MoveByCopy(from, to, name, listed, crossing);
    case Taken::kNotHere:
      break;
  }
  const Outcome renamed = detail::RenameByName(from, to, name, listed);
  if (renamed.Done() || renamed.Reason() != EXDEV) return renamed;
  return detail::MoveByCopy(from, to, name, listed, crossing);
}

Outcome OpenOrMake(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr* out) {
  detail::ReleaseEndingSignals();
  if (parent.fd < 0) return Failure(EBADF);
  const char* name = NativeName(listing, entry);
  // Never through a link: O_NOFOLLOW refuses one (ELOOP), O_DIRECTORY a file.
  int fd = detail::OpenAt(parent.fd, name, detail::kListFlags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent.fd, name, 0777) != 0 && errno != EEXIST) return Failure(errno);
    fd = detail::OpenAt(parent.fd, name, detail::kListFlags);
  }
  bool listable = true;
  if (fd < 0 && errno == EACCES) {
    listable = false;
    fd = detail::OpenAt(parent.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  const Outcome opened = detail::AdoptOpened(fd, listable, out);
  if (opened.Done() && detail::PuttingBackLeft()) {
    (*out)->leftPutBack = true;
    detail::PutBackLeftIn((*out)->fd);
  }
  return opened;
}

Outcome RemoveEmptied(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr walked) {
  detail::ReleaseEndingSignals();
  detail::WatchEndingSignals();
  // Only the very directory the walk was in (else the one listed) goes.
  const dev_t dev = walked ? walked->dev : static_cast<dev_t>(entry.identity.volume);
  const ino_t ino = walked ? walked->ino : static_cast<ino_t>(entry.identity.file);
  walked.reset();
  if (parent.fd < 0) return Failure(EBADF);
  const char* name = NativeName(listing, entry);
  // On overlayfs a directory of the lower layer cannot be renamed (EXDEV),
  // where rmdir removes it: checked by name, as where no rename can refuse
  // to replace.
  if (!detail::CopiesUp(parent)) {
    int error = 0;
    switch (detail::TakeDirectoryForRemoval(parent, name, dev, ino, &error)) {
      case Taken::kYes:
        return Outcome();
      case Taken::kRefused:
        return Failure(error);
      case Taken::kNotHere:
        break;
    }
  }
  struct stat st;
  if (fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Failure(errno);
  if (!S_ISDIR(st.st_mode) || st.st_dev != dev || st.st_ino != ino) return Failure(static_cast<int>(kChangedReason));
  // rmdir never follows a link at the end of the path: a link fails (ENOTDIR).
  if (unlinkat(parent.fd, name, AT_REMOVEDIR) != 0) return Failure(errno);
  return Outcome();
}

}  // namespace os
