// The move across file systems: a copy beside the destination, made durable,
// renamed over it, and only then the source removed.
#include "platform/platform.h"
#include "platform/posix/internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

namespace os::detail {
namespace {


/// The signals that end a run by default are held while a copy is under way,
/// so that it is finished or undone, never left as a temporary file.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

/// Creates a new entry under a unique temporary name in dirfd by create(name).
template <typename Create>
bool CreateTemporary(char (&name)[64], Create create) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    snprintf(name, sizeof name, ".oldsweep-%ld-%u.tmp", static_cast<long>(getpid()), counter++);
    if (create(name)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool CopyData(int in, int out) {
  bool plain = false;  // copy_file_range refused: read and write
  std::unique_ptr<char[]> buffer;
  constexpr size_t kChunk = 256 * 1024;
  for (;;) {
    if (!plain) {
      const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ETXTBSY &&
          errno != EPERM)
        return false;
      plain = true;
      buffer.reset(new char[kChunk]);
    }
    const ssize_t n = read(in, buffer.get(), kChunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(out, buffer.get(), static_cast<size_t>(n))) return false;
  }
}

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool CopyThenReplace(int fromDir, const char* fromName, int toDir, const char* toName, bool destExisted) {
  struct stat src;
  if (fstatat(fromDir, fromName, &src, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(src.st_mode) && !S_ISLNK(src.st_mode)) {
    errno = EXDEV;
    return false;
  }
  SignalsHeld held;
  char temp[64];
  bool tempMade = false;
  int in = -1;
  int out = -1;
  struct stat made {};
  auto fail = [&]() {
    const int saved = errno;
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    if (tempMade) unlinkat(toDir, temp, 0);
    errno = saved;
    return false;
  };
  const timespec times[2] = {src.st_atim, src.st_mtim};
  if (S_ISLNK(src.st_mode)) {
    char target[PATH_MAX + 1];
    const ssize_t n = readlinkat(fromDir, fromName, target, PATH_MAX);
    if (n < 0) return fail();
    target[n] = 0;
    tempMade = CreateTemporary(temp, [&](const char* name) { return symlinkat(target, toDir, name) == 0; });
    if (!tempMade) return fail();
    (void)fchownat(toDir, temp, src.st_uid, src.st_gid, AT_SYMLINK_NOFOLLOW);
    if (utimensat(toDir, temp, times, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    if (fstatat(toDir, temp, &made, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  } else {
    in = openat(fromDir, fromName, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return fail();
    struct stat opened;
    if (fstat(in, &opened) != 0) return fail();
    if (!SameVersion(src, opened)) {
      errno = EAGAIN;
      return fail();
    }
    // A source that cannot be removed afterwards is not copied at all.
    int flags = 0;
    if (ioctl(in, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
      errno = EPERM;
      return fail();
    }
    tempMade = CreateTemporary(temp, [&](const char* name) {
      out = openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      return out >= 0;
    });
    if (!tempMade || !CopyData(in, out)) return fail();
    (void)fchown(out, src.st_uid, src.st_gid);  // only root can; the bits below count
    if (fchmod(out, src.st_mode & 07777) != 0 || futimens(out, times) != 0 || fsync(out) != 0) return fail();
    struct stat after;
    if (fstat(in, &after) != 0 || fstat(out, &made) != 0) return fail();
    if (!SameVersion(src, after)) {  // written to while copied
      errno = EAGAIN;
      return fail();
    }
    const int closing = out;
    out = -1;
    if (close(closing) != 0) return fail();
  }
  // The source must still be the one copied when the copy replaces the
  // destination and when the source is removed.
  struct stat now;
  if (fstatat(fromDir, fromName, &now, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  if (!SameVersion(src, now)) {
    errno = EAGAIN;
    return fail();
  }
  // A hard link keeps an existing destination until the source is gone, so
  // that a source that cannot be removed leaves both as they were.
  char backup[64];
  const bool backedUp = destExisted && CreateTemporary(backup, [&](const char* name) {
    return linkat(toDir, toName, toDir, name, 0) == 0;
  });
  if (renameat(toDir, temp, toDir, toName) != 0) {
    if (backedUp) unlinkat(toDir, backup, 0);
    return fail();
  }
  tempMade = false;
  // The new name must be on disk before the old one goes.
  if (toDir != AT_FDCWD) (void)fsync(toDir);
  if (unlinkat(fromDir, fromName, 0) != 0) {
    const int saved = errno;
    struct stat placed;
    const bool ours = fstatat(toDir, toName, &placed, AT_SYMLINK_NOFOLLOW) == 0 && placed.st_ino == made.st_ino &&
                      placed.st_dev == made.st_dev;
    if (backedUp)
      renameat(toDir, backup, toDir, toName);
    else if (!destExisted && ours)
      unlinkat(toDir, toName, 0);
    if (in >= 0) close(in);
    errno = saved;
    return false;
  }
  if (backedUp) unlinkat(toDir, backup, 0);
  if (in >= 0) close(in);
  return true;
}


}  // namespace os::detail
