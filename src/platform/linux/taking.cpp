// Taking an entry under a private name before acting on it (internal.h).
//
// A delete renames the listed entry to a private name of the run with
// RENAME_NOREPLACE, reads the status of what now stands under the private
// name and removes it only when it is the file listed (its inode and last
// write); anything else goes back under its own name. One rename, one status
// and one unlink per file, a call more than a check by name followed by an
// unlink, with no window between the check and the act; and a file is
// reported deleted only once its unlink has succeeded. A move takes the
// source into the destination's directory the same way and renames it from
// there into its place.
//
// A run killed between the take and the unlink leaves at most one file of
// the directory it was in under its private name, which says what it holds
// and which run made it: a later run that finds the run gone puts it back
// (PutBackLeft), and selects it or not like any other file.
#include "platform/linux/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os::detail {
namespace {

// --- The run's name ------------------------------------------------------------
//
// A private name says what it holds and which run made it, so that a run
// killed midway (by SIGKILL, a crash, a power loss) leaves nothing that the
// next run cannot find:
//
//   .oldsweep-KIND-PID-START-NS-BOOT-HOST-N-NAME
//
// KIND is "del" (an entry taken to be deleted or moved), "tmp" (a move's
// copy under way), "bak" (a destination that a move takes out of its place)
// or "rd" (a directory taken to be removed); PID the run's process ID and
// START its start in clock ticks since the boot (/proc/PID/stat); NS the
// inode of its PID namespace; BOOT the first 16 digits of the boot's ID and
// HOST the first 12 of the machine's ID; N counts the names of the run; NAME
// is the entry's own name, left out where the whole would pass the name
// limit. A field that cannot be read is 0, and a run with such a name cannot
// be told to be gone.

constexpr char kNameStart[] = ".oldsweep-";
constexpr size_t kNameStartLength = sizeof kNameStart - 1;

/// Reads up to n - 1 bytes of the file at path, NUL-terminated; 0 when it
/// cannot be read. Not a call on the walk's files: straight to the system.
size_t ReadSmallFile(const char* path, char* out, size_t n) {
  const int fd = (::open)(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got;
  do got = ::read(fd, out, n - 1);
  while (got < 0 && errno == EINTR);
  (::close)(fd);
  const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
  out[length] = 0;
  return length;
}

/// The start of the process (field 22 of /proc/PID/stat, after the name in
/// parentheses), with its process ID as that file says it (field 1). False
/// when there is no such process (errno ENOENT or ESRCH) or it cannot be read.
bool ReadProcessStart(const char* statPath, unsigned long long* start, long* pid) {
  char text[1024];
  errno = 0;
  if (ReadSmallFile(statPath, text, sizeof text) == 0) {
    if (errno == 0) errno = EIO;
    return false;
  }
  *pid = strtol(text, nullptr, 10);
  const char* close = strrchr(text, ')');
  if (close == nullptr) {
    errno = EIO;
    return false;
  }
  // Fields 3 to 21 follow the name, each after a blank; the 22nd is the start.
  const char* at = close;
  for (int field = 2; field < 22 && at != nullptr; ++field) at = strchr(at + 1, ' ');
  if (at == nullptr) {
    errno = EIO;
    return false;
  }
  *start = strtoull(at + 1, nullptr, 10);
  return true;
}

/// The first digits of a hexadecimal ID (dashes left out), lower case; 0s
/// when there is none.
void HexDigitsOf(const char* path, char* out, size_t digits) {
  char text[128];
  const size_t n = ReadSmallFile(path, text, sizeof text);
  size_t k = 0;
  for (size_t i = 0; i < n && k < digits; ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      out[k++] = c;
    else if (c >= 'A' && c <= 'F')
      out[k++] = static_cast<char>(c - 'A' + 'a');
    else if (c != '-')
      break;
  }
  if (k < digits) k = 0;  // a part of an ID tells nothing
  for (; k < digits; ++k) out[k] = '0';
  out[digits] = 0;
}

bool AllZeros(const char* s) {
  for (; *s; ++s)
    if (*s != '0') return false;
  return true;
}

/// Who this run is, in the fields of its private names.
struct RunIdentity {
  long pid = 0;
  unsigned long long start = 0;
  unsigned long long ns = 0;
  char boot[17] = {};
  char host[13] = {};
  /// "PID-START-NS-BOOT-HOST-": what follows the kind in its names.
  char id[96] = {};
  size_t idLength = 0;
  /// Whether another run's name can be judged at all: this run knows its
  /// boot and namespace, and /proc is that of its namespace.
  bool judges = false;

  RunIdentity() {
    long procPid = 0;
    const bool started = ReadProcessStart("/proc/self/stat", &start, &procPid);
    pid = static_cast<long>(getpid());
    struct stat space {};
    if (::stat("/proc/self/ns/pid", &space) == 0) ns = space.st_ino;
    HexDigitsOf("/proc/sys/kernel/random/boot_id", boot, 16);
    HexDigitsOf("/etc/machine-id", host, 12);
    if (AllZeros(host)) HexDigitsOf("/var/lib/dbus/machine-id", host, 12);
    // A /proc of another namespace would name other processes by these IDs.
    if (!started || procPid != pid) start = 0;
    if (start == 0) ns = 0;
    judges = start != 0 && ns != 0 && !AllZeros(boot);
    if (snprintf(id, sizeof id, "%ld-%llu-%llu-%s-%s-", pid, start, ns, boot, host) < 0) id[0] = 0;
    idLength = strlen(id);
  }
};

const RunIdentity& Me() {
  static const RunIdentity me;
  return me;
}

unsigned g_privateNames = 0;  // names handed out, for the next one

/// The kinds of private names, as they stand in them.
constexpr const char* kKinds[] = {"del", "tmp", "bak", "rd"};

/// Where the kind of a private name ends ('-' follows), or null.
const char* AfterKind(const char* name) {
  // Asked of every name listed: most fail at the first byte.
  if (name[0] != '.') return nullptr;
  if (strncmp(name, kNameStart, kNameStartLength) != 0) return nullptr;
  const char* kind = name + kNameStartLength;
  for (const char* k : kKinds) {
    const size_t n = strlen(k);
    if (strncmp(kind, k, n) == 0 && kind[n] == '-') return kind + n + 1;
  }
  return nullptr;
}

/// Reads the decimal digits at *at up to the next '-'; false if there are none.
bool Number(const char** at, unsigned long long* value) {
  const char* p = *at;
  if (*p < '0' || *p > '9') return false;
  *value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (*value > (~0ull - 9) / 10) return false;
    *value = *value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (*p != '-') return false;
  *at = p + 1;
  return true;
}

bool HexField(const char** at, char* out, size_t digits) {
  const char* p = *at;
  for (size_t i = 0; i < digits; ++i, ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    out[i] = *p;
  }
  out[digits] = 0;
  if (*p != '-') return false;
  *at = p + 1;
  return true;
}

}  // namespace

void NewPrivateName(char (&out)[kPrivateNameSize], const char* kind, const char* name) {
  // Put together by copying: a delete makes one of these a file, and a
  // formatting call for it would cost more than the rest of the delete's own
  // work. The fields before NAME come to at most 120 bytes, well inside the
  // name limit.
  const RunIdentity& me = Me();
  const unsigned index = ++g_privateNames;
  char* at = out;
  memcpy(at, kNameStart, kNameStartLength);
  at += kNameStartLength;
  const size_t kindLength = strlen(kind);
  memcpy(at, kind, kindLength);
  at += kindLength;
  *at++ = '-';
  memcpy(at, me.id, me.idLength);
  at += me.idLength;
  char digits[sizeof index * 3];
  size_t count = 0;
  for (unsigned rest = index; count == 0 || rest != 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
  while (count > 0) *at++ = digits[--count];
  *at++ = '-';
  const size_t used = static_cast<size_t>(at - out);
  const size_t nameLength = strlen(name);
  if (used + nameLength <= NAME_MAX) {
    memcpy(at, name, nameLength);
    at += nameLength;
  }
  *at = 0;
}

bool ParsePrivateName(const char* name, LeftEntry* left) {
  const char* at = AfterKind(name);
  if (at == nullptr) return false;
  const char kind = name[kNameStartLength];
  left->kind = kind == 'd'   ? LeftEntry::kTaken
               : kind == 't' ? LeftEntry::kCopy
               : kind == 'b' ? LeftEntry::kBackup
                             : LeftEntry::kDirectory;
  unsigned long long pid = 0, index = 0;
  if (!Number(&at, &pid) || !Number(&at, &left->start) || !Number(&at, &left->ns) || !HexField(&at, left->boot, 16) ||
      !HexField(&at, left->host, 12) || !Number(&at, &index))
    return false;
  left->pid = static_cast<long>(pid);
  left->name = at;
  // Only a name that could be an entry's: never "." or "..".
  return !(at[0] == '.' && (at[1] == 0 || (at[1] == '.' && at[2] == 0)));
}

bool RunIsGone(const LeftEntry& left) {
  const RunIdentity& me = Me();
  if (!me.judges || left.start == 0 || left.ns == 0 || AllZeros(left.boot)) return false;
  if (strcmp(left.boot, me.boot) != 0) {
    // Another boot: of this machine, it is over; of another, or of a machine
    // that is not known, nothing can be told.
    return !AllZeros(me.host) && strcmp(left.host, me.host) == 0;
  }
  // This boot: a run in another namespace cannot be looked up here.
  if (left.ns != me.ns) return false;
  if (left.pid == me.pid && left.start == me.start) return false;  // this run
  char path[48];
  snprintf(path, sizeof path, "/proc/%ld/stat", left.pid);
  unsigned long long start = 0;
  long pid = 0;
  if (!ReadProcessStart(path, &start, &pid)) return errno == ENOENT || errno == ESRCH;
  return start != left.start;  // the ID is another process's now
}

namespace {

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
  const char* at = AfterKind(name);
  if (at == nullptr) return false;
  const RunIdentity& me = Me();
  return strncmp(at, me.id, me.idLength) == 0;
}

bool IsListedFile(const ListedFile& listed, const struct statx& sx) {
  return listed.known && sx.stx_ino == listed.ino &&
         (!listed.writeKnown || TicksFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec) == listed.write);
}

bool StillListed(int dirfd, const char* name, const ListedFile& listed) {
  if (!listed.known) return true;
  struct statx sx;
  // An entry the listing knows that cannot be looked at is not known to be
  // the file listed (errno kept: gone, or the call failed).
  if (statx(dirfd, name, kStatFlags, STATX_INO | STATX_MTIME, &sx) != 0) return false;
  if (IsListedFile(listed, sx)) return true;
  errno = ESTALE;
  return false;
}

namespace {

/// Under a visible name beside name, in toDir: "NAME.oldsweep-PID-N" (or
/// "oldsweep-PID-N.kept" where that would be too long, or name is empty).
/// *placed (when given) receives the name.
bool PutBeside(int takenDir, const char* taken, int toDir, const char* name, char* placed = nullptr) {
  char beside[NAME_MAX + 1];
  const size_t length = strlen(name);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const unsigned index = ++g_privateNames;
    int n;
    if (length > 0 && length + 32 <= NAME_MAX) {
      n = snprintf(beside, sizeof beside, "%s.oldsweep-%ld-%u", name, static_cast<long>(getpid()), index);
    } else {
      n = snprintf(beside, sizeof beside, "oldsweep-%ld-%u.kept", static_cast<long>(getpid()), index);
    }
    if (n <= 0) return false;
    if (renameat2(takenDir, taken, toDir, beside, RENAME_NOREPLACE) == 0) {
      if (placed != nullptr) memcpy(placed, beside, static_cast<size_t>(n) + 1);
      return true;
    }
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
  char taken[kPrivateNameSize];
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

/// Records the entry to be tried again; where it cannot wait (no descriptor
/// is left to keep its directories by, or too many wait), it goes beside its
/// name under a visible one at once rather than stay hidden.
void Strand(int takenDir, const char* taken, int toDir, const char* name) {
  Stranded s;
  if (StrandedEntries().size() >= kMostStranded || strlen(taken) >= sizeof s.taken || strlen(name) >= sizeof s.name) {
    PutBeside(takenDir, taken, toDir, name);
    return;
  }
  s.takenDir = KeepDir(takenDir);
  s.toDir = s.takenDir == -1 ? -1 : KeepDir(toDir);
  if (s.takenDir == -1 || s.toDir == -1) {
    DropDir(s.takenDir);
    PutBeside(takenDir, taken, toDir, name);
    return;
  }
  strcpy(s.taken, taken);
  strcpy(s.name, name);
  StrandedEntries().push_back(s);
}

}  // namespace

bool PutBack(int takenDir, const char* taken, int toDir, const char* name) {
  if (PutBackNow(takenDir, taken, toDir, name)) return true;
  // Tried again as each directory of the walk closes and before the run ends.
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

namespace {

/// Whether two names in dir are names of one file (and no directory).
bool NamesOfOneFile(int dir, const char* a, const char* b) {
  struct statx x, y;
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  return statx(dir, a, kFlags, STATX_TYPE | STATX_INO, &x) == 0 &&
         statx(dir, b, kFlags, STATX_TYPE | STATX_INO, &y) == 0 && x.stx_ino == y.stx_ino &&
         x.stx_dev_major == y.stx_dev_major && x.stx_dev_minor == y.stx_dev_minor && !S_ISDIR(x.stx_mode);
}

bool g_puttingBackLeft = false;

}  // namespace

bool PuttingBackLeft() { return g_puttingBackLeft; }
void StartPuttingBackLeft() { g_puttingBackLeft = true; }

LeftPutBack PutBackLeft(int dir, const char* name, const LeftEntry& left, char (&placed)[NAME_MAX + 1]) {
  WatchEndingSignals();  // like any action, not cut short by a signal
  if (left.kind == LeftEntry::kCopy) {
    // A copy under way may be partial, and its source is still whole: it goes.
    return unlinkat(dir, name, 0) == 0 || errno == ENOENT ? LeftPutBack::kRemoved : LeftPutBack::kLeft;
  }
  if (left.name[0] != 0) {
    if (renameat2(dir, name, dir, left.name, RENAME_NOREPLACE) == 0) {
      memcpy(placed, left.name, strlen(left.name) + 1);
      return LeftPutBack::kPlaced;
    }
    if (errno != EEXIST) return LeftPutBack::kLeft;
    // Its name is taken. A second name of the file there (a backup made as a
    // hard link) goes, and so does a directory taken to be removed that is
    // still empty; anything else goes beside.
    if (left.kind == LeftEntry::kDirectory) {
      if (unlinkat(dir, name, AT_REMOVEDIR) == 0) return LeftPutBack::kRemoved;
    } else if (NamesOfOneFile(dir, name, left.name)) {
      if (unlinkat(dir, name, 0) == 0) return LeftPutBack::kRemoved;
    }
  }
  return PutBeside(dir, name, dir, left.name, placed) ? LeftPutBack::kPlaced : LeftPutBack::kLeft;
}

void PutBackLeftIn(int dirfd) {
  if (!g_puttingBackLeft) return;
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char records[8192];
  for (;;) {
    const ssize_t n = getdents64(fd, records, sizeof records);
    if (n <= 0) break;
    for (size_t pos = 0; pos < static_cast<size_t>(n);) {
      const auto* record = reinterpret_cast<const struct dirent64*>(records + pos);
      pos += record->d_reclen;
      LeftEntry left;
      if (IsPrivateName(record->d_name) || !ParsePrivateName(record->d_name, &left) || !RunIsGone(left)) continue;
      char placed[NAME_MAX + 1];
      PutBackLeft(fd, record->d_name, left, placed);
    }
  }
  close(fd);
}

bool RenameCopiesUp(int dirfd, const dev_t* dev, unsigned char* answer) {
  constexpr uint32_t kOverlayMagic = 0x794C7630u;
  if (answer != nullptr && *answer != 0) return *answer == 2;
  // Asked once per file system: what the device asked last answered holds
  // for every directory on it (an overlay mount has a device of its own).
  static dev_t lastDev = 0;
  static unsigned char lastAnswer = 0;
  if (answer != nullptr && dev != nullptr && lastAnswer != 0 && *dev == lastDev) {
    *answer = lastAnswer;
    return lastAnswer == 2;
  }
  struct statfs fs;
  if (fstatfs(dirfd, &fs) != 0) return false;  // not told: asked again next time
  const bool copiesUp = static_cast<uint32_t>(fs.f_type) == kOverlayMagic;
  if (answer != nullptr) {
    *answer = copiesUp ? 2 : 1;
    if (dev != nullptr) {
      lastDev = *dev;
      lastAnswer = *answer;
    }
  }
  return copiesUp;
}

Taken TakeForRemoval(int dirfd, const char* name, const ListedFile& listed) {
  char taken[kPrivateNameSize];
  for (unsigned attempt = 0;; ++attempt) {
    NewPrivateName(taken, "del", name);
    if (renameat2(dirfd, name, dirfd, taken, RENAME_NOREPLACE) == 0) break;
    // A name no run of this one's makes twice, unless a user made it: another.
    if (errno == EEXIST && attempt < 100) continue;
    // A file system without RENAME_NOREPLACE: the way by name. The listed
    // entry gone by now (ENOENT) is refused: whatever takes its name later
    // was never checked.
    if (errno == EINVAL) return Taken::kNotHere;
    return Taken::kRefused;
  }
  const Taken result = CheckTaken(dirfd, taken, listed, dirfd, name);
  if (result != Taken::kYes) return result;
  // Removed at once: a file reported deleted is gone.
  if (unlinkat(dirfd, taken, 0) != 0) {
    const int error = errno;
    PutBack(dirfd, taken, dirfd, name);
    errno = error;
    return Taken::kRefused;
  }
  return Taken::kYes;
}

Taken TakeInto(int fromDir, const char* fromName, const ListedFile& listed, int toDir,
               char (&taken)[kPrivateNameSize]) {
  if (!listed.known) return Taken::kNotHere;
  for (unsigned attempt = 0;; ++attempt) {
    NewPrivateName(taken, "del", fromName);
    if (renameat2(fromDir, fromName, toDir, taken, RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    if (errno == EINVAL) return Taken::kNotHere;
    return Taken::kRefused;  // EXDEV among them: another file system
  }
  return CheckTaken(toDir, taken, listed, fromDir, fromName);
}

}  // namespace os::detail
