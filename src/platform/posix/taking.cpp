// Taking an entry under a private name before acting on it (internal.h).
//
// A delete renames the listed entry to its directory's private name with
// RENAME_NOREPLACE, reads the status of what now stands under the private
// name and removes it only when it is the file listed (its inode and last
// write); anything else goes back under its own name. One rename, one status
// and one unlink per file, a call more than a check by name followed by an
// unlink, with no window between the check and the act; and a file is
// reported deleted only once its unlink has succeeded. A move takes the
// source into the destination's directory the same way and renames it from
// there into its place.
//
// A run killed between the take and the unlink leaves at most the one
// checked, selected file of the directory it was in under its private name,
// never a young one.
#include "platform/platform.h"
#include "platform/posix/internal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// Last: from here on the calls on files go through their wrappers.
#include "platform/posix/calls.h"

namespace os::detail {
namespace {

/// ".oldsweep-PID-RAND-", the start of every private name of the run: RAND
/// is the run's own, so that a name left by another run with the same process
/// ID (every run in a container may be process 1), or a user's file named
/// like one, is not taken for one of this run's and is listed as any other.
struct Prefix {
  char text[48];
  size_t length;
  Prefix() {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
      struct timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      random = static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(now.tv_sec * 2654435761u);
    }
    const int n =
        snprintf(text, sizeof text, ".oldsweep-%ld-%08x-", static_cast<long>(getpid()), static_cast<unsigned>(random));
    length = n > 0 ? static_cast<size_t>(n) : 0;
  }
};
const Prefix& RunPrefix() {
  static const Prefix prefix;
  return prefix;
}

unsigned g_privateNames = 0;  // names handed out, for the next one

void PrivateName(unsigned index, char (&out)[64], const char* suffix) {
  snprintf(out, sizeof out, "%s%u%s", RunPrefix().text, index, suffix);
}

/// A directory's own private name: the same for every delete in it.
void PrivateNameOf(Dir* d, char (&out)[64]) {
  if (d->extra.privateIndex == 0) d->extra.privateIndex = ++g_privateNames;
  PrivateName(d->extra.privateIndex, out, ".del");
}

bool StatTaken(int dir, const char* name, struct statx* sx) {
  return statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_MTIME, sx) == 0;
}

/// Checks what stands under the private name; anything but the file listed
/// goes back (errno ESTALE).
Taken CheckTaken(int takenDir, const char* taken, const ListedFile& listed, int fromDir, const char* fromName) {
  struct statx sx;
  if (!StatTaken(takenDir, taken, &sx)) {
    const int error = errno;
    PutBack(takenDir, taken, fromDir, fromName);
    errno = error;
    return Taken::kRefused;
  }
  if (IsListedFile(listed, sx) && !S_ISDIR(sx.stx_mode)) return Taken::kYes;
  PutBack(takenDir, taken, fromDir, fromName);
  errno = ESTALE;
  return Taken::kRefused;
}

}  // namespace

bool IsPrivateName(const char* name) {
  if (name[0] != '.') return false;
  const Prefix& prefix = RunPrefix();
  return strncmp(name, prefix.text, prefix.length) == 0;
}

void NewPrivateName(char (&out)[64], const char* suffix) { PrivateName(++g_privateNames, out, suffix); }

bool IsListedFile(const ListedFile& listed, const struct statx& sx) {
  return listed.known && sx.stx_ino == listed.ino &&
         (!listed.writeKnown || TicksFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec) == listed.write);
}

namespace {

/// Under a visible name beside name, in toDir: "NAME.oldsweep-PID-N" (or
/// "oldsweep-PID-N.kept" where that would be too long).
bool PutBeside(int takenDir, const char* taken, int toDir, const char* name) {
  char beside[NAME_MAX + 1];
  const size_t length = strlen(name);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const unsigned index = ++g_privateNames;
    int n;
    if (length + 32 <= NAME_MAX) {
      n = snprintf(beside, sizeof beside, "%s.oldsweep-%ld-%u", name, static_cast<long>(getpid()), index);
    } else {
      n = snprintf(beside, sizeof beside, "oldsweep-%ld-%u.kept", static_cast<long>(getpid()), index);
    }
    if (n <= 0) return false;
    if (renameat2(takenDir, taken, toDir, beside, RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool PutBackNow(int takenDir, const char* taken, int toDir, const char* name) {
  // A failure that passes (an I/O error) gets a second try; only a name taken
  // meanwhile sends it beside.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (renameat2(takenDir, taken, toDir, name, RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) break;
  }
  if (errno != EEXIST) return false;
  // The name was taken meanwhile: beside it, under a name of its own.
  return PutBeside(takenDir, taken, toDir, name);
}

/// An entry left under a private name because it could not go back: the
/// directory it is in and the one it came from (their own descriptors, kept
/// as long as it waits), to be tried again.
struct Stranded {
  int takenDir;
  int toDir;
  char taken[64];
  char name[NAME_MAX + 1];
};

std::vector<Stranded>& StrandedEntries() {
  static auto* entries = new std::vector<Stranded>;  // lives as long as the process
  return *entries;
}

int KeepDir(int fd) { return fd == AT_FDCWD ? AT_FDCWD : fcntl(fd, F_DUPFD_CLOEXEC, 0); }
void DropDir(int fd) {
  if (fd >= 0) close(fd);
}

/// At most this many wait at once, each holding two descriptors: a file
/// system that fails every rename leaves the rest where they are.
constexpr size_t kMostStranded = 64;

void Strand(int takenDir, const char* taken, int toDir, const char* name) {
  Stranded s;
  if (StrandedEntries().size() >= kMostStranded) return;
  if (strlen(taken) >= sizeof s.taken || strlen(name) >= sizeof s.name) return;
  s.takenDir = KeepDir(takenDir);
  s.toDir = s.takenDir == -1 ? -1 : KeepDir(toDir);
  if (s.takenDir == -1 || s.toDir == -1) {
    DropDir(s.takenDir);
    return;
  }
  strcpy(s.taken, taken);
  strcpy(s.name, name);
  StrandedEntries().push_back(s);
}

}  // namespace

bool PutBack(int takenDir, const char* taken, int toDir, const char* name) {
  if (PutBackNow(takenDir, taken, toDir, name)) return true;
  // Tried again when its directory's search closes and before the run ends.
  const int error = errno;
  Strand(takenDir, taken, toDir, name);
  errno = error;
  return false;
}

void RetryStranded(bool last) {
  std::vector<Stranded>& entries = StrandedEntries();
  for (size_t i = 0; i < entries.size();) {
    Stranded& s = entries[i];
    bool done = PutBackNow(s.takenDir, s.taken, s.toDir, s.name) || errno == ENOENT;  // ENOENT: nothing left
    // The last try: beside its name under a visible one rather than hidden.
    if (!done && last) done = PutBeside(s.takenDir, s.taken, s.toDir, s.name);
    if (!done && !last) {
      ++i;
      continue;
    }
    DropDir(s.takenDir);
    DropDir(s.toDir);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

Taken TakeForRemoval(const Entry& e) {
  Dir* d = e.dir;
  const ListedFile listed = ListedFileOf(e);
  if (!listed.known || !listed.writeKnown) return Taken::kNotHere;
  DirTraits::Extra& x = d->extra;
  char taken[64];
  PrivateNameOf(d, taken);
  for (unsigned attempt = 0;; ++attempt) {
    if (renameat2(e.dirfd, e.name, e.dirfd, taken, RENAME_NOREPLACE) == 0) break;
    // Not a name of this run's (a run before it with the same process ID
    // left it): another one.
    if (errno == EEXIST && attempt < 100) {
      x.privateIndex = 0;
      PrivateNameOf(d, taken);
      continue;
    }
    // A file system without RENAME_NOREPLACE: the way by name. The listed
    // entry gone by now (ENOENT) is refused: whatever takes its name later
    // was never checked.
    if (errno == EINVAL) return Taken::kNotHere;
    return Taken::kRefused;
  }
  const Taken result = CheckTaken(e.dirfd, taken, listed, e.dirfd, e.name);
  if (result != Taken::kYes) {
    x.privateIndex = 0;  // it may still hold what was not the file listed
    return result;
  }
  // Removed at once: a file reported deleted is gone.
  if (unlinkat(e.dirfd, taken, 0) != 0) {
    const int error = errno;
    PutBack(e.dirfd, taken, e.dirfd, e.name);
    errno = error;
    return Taken::kRefused;
  }
  return Taken::kYes;
}

Taken TakeInto(int fromDir, const char* fromName, const ListedFile& listed, int toDir, char (&taken)[64]) {
  if (!listed.known) return Taken::kNotHere;
  for (unsigned attempt = 0;; ++attempt) {
    NewPrivateName(taken, ".del");
    if (renameat2(fromDir, fromName, toDir, taken, RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    if (errno == EINVAL) return Taken::kNotHere;
    return Taken::kRefused;  // EXDEV among them: another file system
  }
  return CheckTaken(toDir, taken, listed, fromDir, fromName);
}

}  // namespace os::detail
