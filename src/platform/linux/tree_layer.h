// What the two rooms of the Linux side of the tree seam share (tree.cpp,
// tree_actions.cpp): the open directory and the listed file an action checks
// against. Nothing outside src/platform/posix includes this but the layer's
// own tests.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/linux/internal.h"
#include "platform/tree.h"

namespace os {

/// A directory the walk holds: its descriptor (-1 while released), what it
/// is, and what the layer learned of it.
struct Directory {
  int fd = -1;
  /// Its device and inode, read from the descriptor at the first open: what
  /// it must be when it is opened again.
  dev_t dev = 0;
  ino_t ino = 0;
  /// The descriptor can be read (O_RDONLY); else it only leads the way
  /// (O_PATH: a directory that may be searched but not read).
  bool listable = false;
  /// Opened and not read yet: its read position is at the start.
  bool unread = true;
  /// What gone runs left in it was put back, before the first move into it.
  bool leftPutBack = false;
  /// Whether its file system copies an entry's data on a rename
  /// (RenameCopiesUp): 0 not asked yet, 1 no, 2 yes.
  unsigned char copiesUp = 0;
};

namespace detail {

constexpr size_t kListBufferSize = 32 * 1024;
/// Every read of a directory goes here first (a listing, HoldsNothing).
extern char g_readBuffer[kListBufferSize];

/// Whether a listed record may stand for a directory.
inline bool MayBeDirectory(unsigned char type) { return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN; }

/// The entry's own name, as listed (NUL-terminated in the listing).
inline const char* NativeName(const Listing& listing, const os::Entry& entry) {
  return listing.native.data() + entry.nativeAt;
}

/// What the listing showed of the entry, for the checks of an action: its
/// inode and, where its details were read, its last write.
ListedFile ListedOf(const os::Entry& entry);

/// Whether a rename in the directory copies the entry up first (overlayfs).
inline bool CopiesUp(Directory& dir) { return RenameCopiesUp(dir.fd, &dir.dev, &dir.copiesUp); }

/// Where an action begins: a signal noted before ends the run here; one that
/// comes from here on waits until the action is done or undone. A write bit
/// held back (ClearAttributes on overlayfs) is given first, unless this call
/// deletes that very file (deleting: the directory and the name).
void StartAction(const Directory* deletingIn = nullptr, const char* deleting = nullptr);
/// Gives the held write bit of a file of dir, before dir closes.
void GiveHeldWriteBitIn(const Directory& dir);

/// Takes the directory just opened as fd (-1: the open failed, errno set)
/// into out, with what it is read from its descriptor; the descriptor is
/// closed when that cannot be read.
Outcome AdoptOpened(int fd, bool listable, DirectoryPtr* out);

/// Opens the subdirectory name of parent for listing, following no link and
/// crossing no mount point, and only when it is the directory of identity
/// (device, inode): out filled. Fails with the reason (kChangedReason where
/// something else stands under the name).
Outcome OpenChecked(const Directory& parent, const char* name, dev_t dev, ino_t ino, Directory* out);

}  // namespace detail
}  // namespace os
