// The move across file systems: a copy beside the destination, made durable,
// renamed over it, and only then the source removed.
//
// The copy is made without a name (O_TMPFILE) in the destination's directory
// and gets its temporary name only once it is complete, so that a run killed
// while it copies leaves nothing behind there: the kernel frees a file that
// has no name when its last descriptor closes. A file system that cannot make
// such a file gets a named temporary file, removed on every failure.
//
// No step removes the last copy of the data. Up to the rename the source is
// untouched. The copy takes a free destination name only while it is free,
// and an existing destination's place by exchanging names with it: what the
// exchange brings out under the temporary name must be the destination file
// checked before (else it is exchanged back and the move fails), and it stays
// there as the backup. (A file system that cannot exchange names gives the
// destination a second name, a hard link, as the backup, and the copy is
// renamed over it.) So undoing means dropping the temporary file and putting
// the backup back. After the rename the copy is in place; the source is removed, and
// should that fail while the source is still the file copied, the
// destination is put back as it was. A source that is already gone at that
// point (another run moved it, or it was deleted meanwhile) leaves the copy
// where it is: it may hold the only data left, and the file has arrived. So
// does another file found under the source's name then: it is not removed.
//
// A terminating signal noted while the copy runs, before its rename, abandons
// it (signals.cpp): the temporary file goes, source and destination stay as
// they were, and the process ends by the signal.
#include "platform/linux/copy_data.h"
#include "platform/linux/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os::detail {
namespace {

/// Creates a new entry under a unique private name of the kind ("tmp": a
/// copy under way; "bak": what holds, or will hold, the destination's file
/// taken out of its place) for the destination's name, by create(name).
template <typename Create>
bool CreateTemporary(char (&name)[kPrivateNameSize], const char* kind, const char* toName, Create create) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    NewPrivateName(name, kind, toName);
    if (create(name)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

/// Whether a failed O_TMPFILE open means that the file system (EOPNOTSUPP)
/// or the kernel (EISDIR: it took the flag for O_DIRECTORY) cannot make a
/// file without a name, rather than that no file can be made there.
bool UnnamedRefused(int error) { return error == EOPNOTSUPP || error == EISDIR; }

/// Gives the file open as fd (made with O_TMPFILE) the name in dir. Linking a
/// descriptor itself needs a privilege on older kernels (ENOENT without it);
/// its link in /proc names the same file for everyone.
bool LinkDescriptor(int fd, int dir, const char* name) {
  if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT) return false;
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

/// Removes a name that the move itself made (its temporary copy, its backup
/// of the destination), once more when the first try fails, so that none is
/// left behind by a passing failure.
void RemoveOwn(int dir, const char* name) {
  if (unlinkat(dir, name, 0) != 0) (void)unlinkat(dir, name, 0);
}

/// The status that fstat gives, from the same fields of statx.
struct stat StatOf(const struct statx& sx) {
  struct stat st {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = timespec{sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st.st_mtim = timespec{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st.st_ctim = timespec{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  return st;
}

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/// The same file with the same data: SameVersion but for the change time,
/// which a rename moves.
bool SameData(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

/// The file a status shows, to be told again by IsCheckedFile.
ListedFile CheckedFileOf(const struct stat& st) {
  ListedFile f;
  f.known = true;
  f.ino = st.st_ino;
  f.writeKnown = true;
  f.write = TicksFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return f;
}

/// One copying move: the source's entry in fromDir, the destination's in
/// toDir, the temporary copy beside the destination, and what undoes it.
class CopyingMove {
 public:
  /// Whether the source is immutable or append-only, where its status told.
  enum class Fixed { kUnknown, kNo, kYes };

  CopyingMove(int fromDir, const char* fromName, int toDir, const char* toName, const struct stat& src, Fixed fixed,
              bool destExists, CrossingFacts* facts)
      : fromDir_(fromDir),
        fromName_(fromName),
        toDir_(toDir),
        toName_(toName),
        src_(src),
        destExists_(destExists),
        facts_(facts),
        fixed_(fixed) {}
  CopyingMove(const CopyingMove&) = delete;
  CopyingMove& operator=(const CopyingMove&) = delete;
  ~CopyingMove() {
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  /// Whether the change of the copy's owner to the source's, with this
  /// result, lets the move go on. Only a process that may give files away
  /// (root) can make it; for any other the copy stays its own, as a copy on
  /// Windows becomes its maker's (EPERM), and so it does on a file system that
  /// keeps no owners. Any other failure fails the move.
  static bool CopyOwner(int result) { return result == 0 || errno == EPERM; }

  /// A link is made again as a link, with the same target.
  bool CopyLink() {
    char target[PATH_MAX + 1];
    const ssize_t n = readlinkat(fromDir_, fromName_, target, PATH_MAX);
    if (n < 0) return Fail();
    target[n] = 0;
    tempMade_ =
        CreateTemporary(temp_, "tmp", toName_, [&](const char* name) { return symlinkat(target, toDir_, name) == 0; });
    if (!tempMade_) return Fail();
    if (!CopyOwner(fchownat(toDir_, temp_, src_.st_uid, src_.st_gid, AT_SYMLINK_NOFOLLOW))) return Fail();
    const timespec times[2] = {src_.st_atim, src_.st_mtim};
    if (utimensat(toDir_, temp_, times, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    if (fstatat(toDir_, temp_, &made_, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    return true;
  }

  /// A file: data, owner, permission bits, extended attributes and times,
  /// flushed to disk.
  bool CopyFile() {
    // Opened without blocking, so that a FIFO or a device put in the file's
    // place is opened without waiting for a writer, and then refused.
    in_ = openat(fromDir_, fromName_, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (in_ < 0) return Fail();
    struct stat opened;
    if (fstat(in_, &opened) != 0) return Fail();
    if (!S_ISREG(opened.st_mode) || !SameVersion(src_, opened)) {
      errno = EAGAIN;
      return Fail();
    }
    // Of the flags the open set, only O_NONBLOCK is one that F_SETFL changes:
    // 0 clears it, and the flags need not be read first.
    if (fcntl(in_, F_SETFL, 0) != 0) return Fail();
    // A source that cannot be removed afterwards is not copied at all. Its
    // status told already where the file system reports those attributes: a
    // change of them changes the file's status change time, which the
    // version just checked holds.
    int flags = 0;
    if (fixed_ == Fixed::kUnknown && ioctl(in_, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
      fixed_ = Fixed::kYes;
    if (fixed_ == Fixed::kYes) {
      errno = EPERM;
      return Fail();
    }
    // A destination that made no file without a name before is not asked again.
    out_ =
        facts_ != nullptr && facts_->unnamedRefused ? -1 : openat(toDir_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (out_ < 0) {
      if (facts_ != nullptr && facts_->unnamedRefused) {
        errno = EOPNOTSUPP;
      } else if (!UnnamedRefused(errno)) {
        return Fail();
      } else if (facts_ != nullptr) {
        facts_->unnamedRefused = true;
      }
      tempMade_ = CreateTemporary(temp_, "tmp", toName_, [&](const char* name) {
        out_ = openat(toDir_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return out_ >= 0;
      });
      if (!tempMade_) return Fail();
    }
    if (!CopyData(in_, out_, src_.st_size, facts_)) return EndingSignalCaught() ? Abandon() : Fail();
    // The owner first: a change of owner clears the set-user-ID bits and the
    // file capabilities that the next two steps set.
    if (!CopyOwner(fchown(out_, src_.st_uid, src_.st_gid))) return Fail();
    if (fchmod(out_, src_.st_mode & 07777) != 0 || !CopyExtendedAttributes(in_, out_)) return Fail();
    const timespec times[2] = {src_.st_atim, src_.st_mtim};
    if (futimens(out_, times) != 0 || fsync(out_) != 0) return Fail();
    struct stat after;
    if (fstat(in_, &after) != 0 || fstat(out_, &made_) != 0) return Fail();
    if (!SameVersion(src_, after)) {  // written to while copied
      errno = EAGAIN;
      return Fail();
    }
    if (!tempMade_) {
      // Named only now, complete. A copy that is to change places with an
      // existing destination is named as what that name will hold after the
      // exchange, the destination's file: should the run be killed on the
      // way, a later run puts it back rather than remove it.
      tempIsBackup_ = destExists_;
      tempMade_ = CreateTemporary(temp_, destExists_ ? "bak" : "tmp", toName_,
                                  [&](const char* name) { return LinkDescriptor(out_, toDir_, name); });
      if (!tempMade_) return Fail();
    }
    const int closing = out_;
    out_ = -1;
    if (close(closing) != 0) return Fail();
    return true;
  }

  /// Puts the copy in the destination's place and removes the source.
  bool Replace(const ListedFile* dest) {
    // The last point where a terminating signal abandons the move.
    if (EndingSignalCaught()) return Abandon();
    // The source must still be the one copied when the copy replaces the
    // destination.
    struct stat now;
    if (fstatat(fromDir_, fromName_, &now, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    if (!SameVersion(src_, now)) {
      errno = EAGAIN;
      return Fail();
    }
    if (!PutCopyInPlace(dest)) return false;
    tempMade_ = false;
    destExisted_ = dest != nullptr;
    // The new name must be on disk before the old one goes.
    (void)fsync(toDir_);
    // Only the file copied is removed: it is taken under a private name
    // first and looked at there, so that one that has taken the source's name
    // since (a log rotated in its place) is never removed; that one was never
    // copied and goes back, and the copy is what is left of the one copied.
    // (On overlayfs the take would copy a lower-layer file's data up once
    // more: there it goes by its name.)
    if (RenameCopiesUp(fromDir_)) return RemoveByName();
    char taken[kPrivateNameSize];
    bool isTaken = false;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      NewPrivateName(taken, "del", fromName_);
      isTaken = renameat2(fromDir_, fromName_, fromDir_, taken, RENAME_NOREPLACE) == 0;
      if (isTaken || errno != EEXIST) break;
    }
    // No rename without replacing here, or no source by that name: the way
    // by name tells whether it is gone.
    if (!isTaken && (errno == EINVAL || errno == ENOENT)) return RemoveByName();
    int removeError = errno;
    if (isTaken) {
      // The rename moved its change time; the rest tells the version.
      if (fstatat(fromDir_, taken, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        // What was taken cannot be told: it goes back, and so does the
        // destination.
        removeError = errno;
        PutBack(fromDir_, taken, fromDir_, fromName_);
        return KeepSource(removeError);
      }
      if (!SameData(src_, now)) {
        PutBack(fromDir_, taken, fromDir_, fromName_);
        return Arrived();
      }
      if (unlinkat(fromDir_, taken, 0) == 0) return Arrived();
      removeError = errno;
      // It stays as it was, under its own name where that is still free.
      PutBack(fromDir_, taken, fromDir_, fromName_);
    }
    return KeepSource(removeError);
  }

 private:
  /// The source removed by its name, looked at once more right before: for a
  /// file system that cannot rename without replacing.
  bool RemoveByName() {
    struct stat now;
    if (fstatat(fromDir_, fromName_, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Arrived();
      return KeepSource(errno);  // not told: nothing unchecked is removed
    }
    if (!SameVersion(src_, now)) return Arrived();
    if (unlinkat(fromDir_, fromName_, 0) == 0) return Arrived();
    const int unlinkError = errno;
    if (unlinkError == ENOENT) return Arrived();
    if (fstatat(fromDir_, fromName_, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Arrived();
      // Whether the source is still there cannot be told: both stay.
      errno = unlinkError;
      return false;
    }
    // Another file under the source's name: the one copied is gone, and the
    // copy is what is left of it.
    if (!SameVersion(src_, now)) return Arrived();
    return KeepSource(unlinkError);
  }

  /// Before a copy changes places with the destination: the copy under a
  /// name of the kind "bak", what that name holds after the exchange (a copy
  /// named from the start, or a link, has one of the kind "tmp" until now).
  bool NameAsBackup() {
    if (tempIsBackup_) return true;
    char backup[kPrivateNameSize];
    for (int attempt = 0; attempt < 100; ++attempt) {
      NewPrivateName(backup, "bak", toName_);
      if (renameat2(toDir_, temp_, toDir_, backup, RENAME_NOREPLACE) == 0) {
        memcpy(temp_, backup, sizeof temp_);
        tempIsBackup_ = true;
        return true;
      }
      if (errno == EINVAL) return true;  // no rename without replacing here: the exchange tells
      if (errno != EEXIST) return false;
    }
    return false;
  }

  /// Renames the copy into the destination's place. A destination that did
  /// not exist is never replaced: one that has come since fails the move
  /// (EEXIST). An existing one is exchanged with the copy, and what the
  /// exchange brought under the temporary name must be the file checked
  /// before: it is then the backup, kept until the source is gone; anything
  /// else goes back (EEXIST). Where the file system can do neither, the
  /// destination gets a second name (a hard link, the backup) and the copy
  /// is renamed over it.
  bool PutCopyInPlace(const ListedFile* dest) {
    if (dest == nullptr) {
      if (renameat2(toDir_, temp_, toDir_, toName_, RENAME_NOREPLACE) == 0) return true;
      if (errno != EINVAL) return Fail();
    } else if (!NameAsBackup()) {
      return Fail();
    } else if (renameat2(toDir_, temp_, toDir_, toName_, RENAME_EXCHANGE) == 0) {
      if (IsCheckedFile(toDir_, temp_, *dest)) {
        memcpy(backup_, temp_, sizeof backup_);
        backedUp_ = true;
        exchanged_ = true;
        return true;
      }
      // Another file took the destination's name since it was checked: it
      // gets it back, and the copy goes.
      if (renameat2(toDir_, temp_, toDir_, toName_, RENAME_EXCHANGE) != 0 &&
          renameat2(toDir_, temp_, toDir_, toName_, RENAME_EXCHANGE) != 0) {
        // The copy stays in the destination's place, the file that came
        // beside it under a visible name; the source stays too.
        tempMade_ = false;
        PutBack(toDir_, temp_, toDir_, toName_);
      }
      errno = EEXIST;
      return Fail();
    } else if (errno != EINVAL) {
      return Fail();
    }
    // A hard link keeps an existing destination until the source is gone, so
    // that a source that cannot be removed leaves both as they were.
    backedUp_ = dest != nullptr && CreateTemporary(backup_, "bak", toName_, [&](const char* name) {
                  return linkat(toDir_, toName_, toDir_, name, 0) == 0;
                });
    if (renameat(toDir_, temp_, toDir_, toName_) != 0) {
      const int saved = errno;
      if (backedUp_) DropBackupOfUnchangedDestination();
      errno = saved;
      return Fail();
    }
    return true;
  }

  /// The source could not be removed and stays as it was, so the copy may go:
  /// the destination is put back as it was. Only the copy is ever removed
  /// from the destination's name: a file that has taken that name since stays.
  bool KeepSource(int error) {
    if (exchanged_) {
      // The backup exchanged back into place; what comes out must be the
      // copy, else it goes back, and the backup stays beside, visible.
      bool restored = false;
      for (int attempt = 0; attempt < 2 && !restored; ++attempt)
        restored = renameat2(toDir_, backup_, toDir_, toName_, RENAME_EXCHANGE) == 0;
      if (restored && IsCheckedFile(toDir_, backup_, CheckedFileOf(made_))) {
        RemoveOwn(toDir_, backup_);
      } else {
        // Not exchanged back, or what came out is another file: the file
        // that holds the name by then keeps it, the other stays beside.
        if (restored) (void)renameat2(toDir_, backup_, toDir_, toName_, RENAME_EXCHANGE);
        PutBack(toDir_, backup_, toDir_, toName_);
      }
      backedUp_ = false;
    } else if (backedUp_) {
      // Tried twice; should both fail, both stay.
      if (renameat(toDir_, backup_, toDir_, toName_) != 0 && renameat(toDir_, backup_, toDir_, toName_) != 0)
        backedUp_ = false;
    } else if (!destExisted_) {
      // The copy taken from the destination's name and looked at there.
      char taken[kPrivateNameSize];
      switch (TakeInto(toDir_, toName_, CheckedFileOf(made_), toDir_, taken)) {
        case Taken::kYes:
          RemoveOwn(toDir_, taken);
          break;
        case Taken::kRefused:
          break;
        case Taken::kNotHere: {
          // No rename without replacing here: looked at by name, then removed.
          struct stat placed;
          bool known = fstatat(toDir_, toName_, &placed, AT_SYMLINK_NOFOLLOW) == 0;
          if (!known && errno != ENOENT) known = fstatat(toDir_, toName_, &placed, AT_SYMLINK_NOFOLLOW) == 0;
          if (known && placed.st_ino == made_.st_ino && placed.st_dev == made_.st_dev) RemoveOwn(toDir_, toName_);
          break;
        }
      }
    }
    errno = error;
    return false;
  }

  /// The move is done: the copy is in the destination's place.
  bool Arrived() {
    if (backedUp_) RemoveOwn(toDir_, backup_);  // the destination replaced, as a move replaces it
    return true;
  }

  /// Undoes what was made so far; the source was not touched.
  bool Fail() {
    const int saved = errno;
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (tempMade_) RemoveOwn(toDir_, temp_);
    tempMade_ = false;
    errno = saved;
    return false;
  }

  /// Undoes the copy for a terminating signal and ends the process by it.
  bool Abandon() {
    Fail();
    ReleaseEndingSignals();
    errno = EINTR;
    return false;
  }

  /// After a failed rename the destination should still be the file the
  /// backup names too; should it have gone meanwhile, the backup is all that
  /// is left of it and goes back in its place.
  void DropBackupOfUnchangedDestination() {
    struct stat backup;
    bool known = fstatat(toDir_, backup_, &backup, AT_SYMLINK_NOFOLLOW) == 0;
    if (!known) known = fstatat(toDir_, backup_, &backup, AT_SYMLINK_NOFOLLOW) == 0;
    if (known && backup.st_nlink > 1) {
      RemoveOwn(toDir_, backup_);
    } else if (renameat2(toDir_, backup_, toDir_, toName_, RENAME_NOREPLACE) != 0 && errno != EEXIST) {
      (void)renameat2(toDir_, backup_, toDir_, toName_, RENAME_NOREPLACE);
    }
    backedUp_ = false;
  }

  const int fromDir_;
  const char* const fromName_;
  const int toDir_;
  const char* const toName_;
  const struct stat src_;
  char temp_[kPrivateNameSize] = {};
  char backup_[kPrivateNameSize] = {};
  const bool destExists_;
  CrossingFacts* const facts_;  // what the run learned about the two file systems, or null
  Fixed fixed_;
  bool tempIsBackup_ = false;  // temp_ is a name of the kind "bak" (see CopyFile)
  bool tempMade_ = false;
  bool backedUp_ = false;
  bool exchanged_ = false;  // the backup is the destination itself, exchanged with the copy
  bool destExisted_ = false;
  int in_ = -1;
  int out_ = -1;
  struct stat made_ {};
};

}  // namespace

ListedFile CheckedFile(const struct statx& sx) {
  ListedFile f;
  f.known = true;
  f.ino = sx.stx_ino;
  f.writeKnown = true;
  f.write = TicksFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  return f;
}

bool IsCheckedFile(int dir, const char* name, const ListedFile& checked) {
  struct statx sx;
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  constexpr unsigned kMask = STATX_TYPE | STATX_INO | STATX_MTIME;
  // Once more after a failure that may pass: not told counts as another file.
  if (statx(dir, name, kFlags, kMask, &sx) != 0 && (errno == ENOENT || statx(dir, name, kFlags, kMask, &sx) != 0))
    return false;
  return !S_ISDIR(sx.stx_mode) && IsListedFile(checked, sx);
}

bool CopyThenReplace(int fromDir, const char* fromName, const ListedFile& listed, int toDir, const char* toName,
                     const ListedFile* dest, const Crossing& crossing) {
  // The status with the attributes that say whether the file can be
  // removed: one call for both.
  struct statx sx;
  if (statx(fromDir, fromName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) return false;
  const struct stat src = StatOf(sx);
  constexpr uint64_t kFixed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  const auto fixed = (sx.stx_attributes_mask & kFixed) != kFixed ? CopyingMove::Fixed::kUnknown
                     : (sx.stx_attributes & kFixed) != 0         ? CopyingMove::Fixed::kYes
                                                                 : CopyingMove::Fixed::kNo;
  // The file copied is the one listed: the opening below checks that it is
  // still the version read here.
  if (listed.known && (src.st_ino != listed.ino ||
                       (listed.writeKnown && TicksFromUnix(src.st_mtim.tv_sec, src.st_mtim.tv_nsec) != listed.write))) {
    errno = ESTALE;
    return false;
  }
  if (!S_ISREG(src.st_mode) && !S_ISLNK(src.st_mode)) {
    errno = EXDEV;
    return false;
  }
  WatchEndingSignals();
  CopyingMove move(fromDir, fromName, toDir, toName, src, fixed, dest != nullptr, FactsOf(crossing));
  if (!(S_ISLNK(src.st_mode) ? move.CopyLink() : move.CopyFile())) return false;
  return move.Replace(dest);
}

}  // namespace os::detail
