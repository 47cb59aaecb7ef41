// Open directories and the directory search on Linux.
//
// Directories that the walk holds open are kept in the registry that both
// layers share (platform/open_dirs.h: roots held for the run, one node per
// name component below them). A subdirectory of a registered directory is
// opened relative to it without following a link, and every call on an entry
// of a registered directory works relative to its descriptor, so a directory
// swapped for a link while the walk runs cannot redirect a delete or a move
// out of the tree. Paths of any length up to kPathLimit are taken apart here,
// and an open search costs what its directory holds, so a tree of any depth
// is walked in memory in proportion to its depth.
#include "paths/path_helpers.h"
#include "platform/posix/internal.h"
#include "platform/posix/search.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Last: from here on the calls on files go through their wrappers.
#include "platform/posix/calls.h"

namespace os::detail {

namespace {

/// Of the descriptors the process may have open, the walk keeps at most this
/// share, and never more than kMostOpen; the rest is left for the searches
/// of their own, the files acted on and whatever else the process holds.
/// Under a small limit it keeps no more than the descriptors left free
/// allow, less those it opens beside its directories.
constexpr size_t kMostOpen = 256;
constexpr size_t kFewestOpen = 4;
/// A soft limit that leaves the full budget needs no raising.
constexpr rlim_t kAmpleLimit = 4 * kMostOpen;
/// The descriptors that the walk opens beside those of the registered
/// directories, at most at once: the subdirectory that a names search opens
/// before the budget is kept again (or the file whose read-only bit changes)
/// takes one; a copying move's source and copy take two.
constexpr size_t kBesideDirs = 1;
constexpr size_t kBesideDirsOfMove = 2;

/// The soft limit of open files, raised toward the hard one (as far as
/// kAmpleLimit) where it is lower and that is allowed.
rlim_t RaisedLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kAmpleLimit && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kAmpleLimit ? kAmpleLimit : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

/// How many of the descriptors below the limit are open now: one poll, which
/// tells a closed one by POLLNVAL. Only asked under a limit below
/// kAmpleLimit.
size_t OpenDescriptors(rlim_t limit) {
  pollfd fds[kAmpleLimit];
  const size_t n = static_cast<size_t>(limit < kAmpleLimit ? limit : kAmpleLimit);
  for (size_t i = 0; i < n; ++i) fds[i] = pollfd{static_cast<int>(i), 0, 0};
  if (poll(fds, n, 0) < 0) return n;  // not told: none free
  size_t open = 0;
  for (size_t i = 0; i < n; ++i) open += (fds[i].revents & POLLNVAL) ? 0 : 1;
  return open;
}

/// What the limit of open files leaves the walk.
struct Room {
  size_t budget = kMostOpen;  // of open directories, registered ones included
  size_t limit = SIZE_MAX;    // the soft limit, raised (SIZE_MAX: none)
  size_t open = 0;            // descriptors open now
};

/// The budget of open directories under the limit, the descriptors open now
/// counted (registered of them are registered directories, which count in
/// the budget as well) and beside of the free ones left for other files.
Room OpenBudget(size_t registered, size_t beside) {
  Room room;
  const rlim_t limit = RaisedLimit();
  if (limit == RLIM_INFINITY || limit >= kAmpleLimit) return room;
  room.limit = static_cast<size_t>(limit);
  room.open = OpenDescriptors(limit);
  const size_t quarter = room.limit / 4;
  room.budget = quarter < kFewestOpen ? kFewestOpen : quarter;
  const size_t free = room.limit > room.open ? room.limit - room.open : 0;
  const size_t fits = free > beside ? free - beside + registered : registered;
  if (fits < room.budget) room.budget = fits;
  return room;
}

/// What the directory is, from its open descriptor, recorded once.
bool RecordIdentity(Dir* d) {
  if (d->extra.idKnown) return true;
  struct stat st;
  if (fstat(d->handle, &st) != 0) return false;
  d->extra.SetIdentity(st.st_dev, st.st_ino);
  return true;
}

/// A directory is let go of only while nothing but a names search reads it
/// (that search keeps the rest of its listing), and once what it is is known.
bool Releasable(const Dir* d) {
  const auto* reader = static_cast<const Search*>(d->reader);
  if (reader != nullptr && !reader->namesOnly) return false;
  return d->extra.idKnown || RecordIdentity(const_cast<Dir*>(d));
}

void Releasing(Dir* d) {
  if (IsKept(d)) DropKept();
  if (auto* reader = static_cast<Search*>(d->reader)) KeepRestOfListing(reader);
}

/// Opens d below parent as the names search first opened it (never through
/// a link, never across a mount), and checks that it is the directory it was.
bool Reopen(Dir* parent, Dir* d) {
  const std::string& name = d->Name();
  int fd;
  if (d->extra.listable) {
    fd = OpenSubdirectory(parent->handle, name.c_str());
    if (fd < 0 && errno == ENOSYS) fd = OpenAt(parent->handle, name.c_str(), kListFlags);
  } else {
    fd = OpenAt(parent->handle, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !(DirIdentity{st.st_dev, st.st_ino} == d->extra.Identity())) {
    close(fd);
    errno = ESTALE;
    return false;
  }
  d->handle = fd;
  d->extra.unread = true;
  d->extra.preStamped = false;
  return true;
}

Registry::Hooks DirHooks() {
  Registry::Hooks hooks;
  hooks.releasable = Releasable;
  hooks.releasing = Releasing;
  hooks.reopen = Reopen;
  return hooks;
}

/// After a call has reached d (a move's destination while another directory
/// is walked, one opened again on the way back): when more directories are
/// open than the budget, the way down to d that no search reads goes first,
/// then the levels of the walk whose names searches keep their listings.
void KeepWithinBudget(const Dir* d) {
  Dirs().TrimIdleAbove(d);
  Dirs().TrimListed(d);
}

}  // namespace

Registry& Dirs() {
  static Registry& registry = []() -> Registry& {
    auto* r = new Registry;  // lives as long as the process
    // Set again once the run knows what it needs (FitOpenDirectories).
    const size_t budget = OpenBudget(0, kBesideDirsOfMove).budget;
    r->SetBudget(budget == 0 ? 1 : budget, DirHooks());
    return *r;
  }();
  return registry;
}

bool Reach(Dir* d) {
  errno = 0;
  if (Dirs().Ensure(d)) {
    KeepWithinBudget(d);
    return true;
  }
  if (errno == 0 || d->lost) errno = ESTALE;
  return false;
}

void DirTraits::Close(int fd) {
  if (fd >= 0) close(fd);
}

void DetachBelow(const char* path, size_t n) {
  while (n > 1 && path[n - 1] == '/') --n;
  std::string key(path, n);
  key += '/';
  // A held directory keeps the name the run gave it ("a/../target/" stays the
  // target when "a" goes).
  Dir* d = Dirs().Find(key.data(), key.size());
  if (d != nullptr && !d->held) Dirs().Detach(d);
}

/// Opens the subdirectory name of d relative to it, never through a link, and
/// registers it: readable where it may be read, else as a way through.
Dir* OpenBelow(Dir* d, const char* name, size_t length) {
  char component[NAME_MAX + 1];
  if (length > NAME_MAX) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  memcpy(component, name, length);
  component[length] = 0;
  bool listable = true;
  int fd = OpenAt(d->handle, component, kListFlags);
  if (fd < 0 && errno == EACCES) {
    listable = false;
    fd = OpenAt(d->handle, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return nullptr;
  Dir* child = Dirs().Add(d, component, length, fd);
  child->extra.listable = listable;
  child->extra.unread = true;
  RecordIdentity(child);
  return child;
}

/// The registered directory for the directory part text[0, dirLength)
/// (ending in '/'), opening and registering those on the way below the
/// deepest registered one. nullptr with errno set when one cannot be opened,
/// and with errno 0 when the path lies below no registered directory.
Dir* DescendTo(const char* text, size_t dirLength) {
  const Registry::Place place = Dirs().Locate(text, dirLength);
  if (place.dir == nullptr) {
    errno = 0;
    return nullptr;
  }
  Dir* d = place.dir;
  if (!Reach(d)) return nullptr;
  // The directories opened on the way are this call's own: past the budget,
  // each is let go of again once the next one is open.
  const uint64_t since = Dirs().NextSerial();
  for (size_t i = place.rest; i < dirLength;) {
    size_t j = i;
    while (j < dirLength && text[j] != '/') ++j;
    if (!DirTraits::Skipped(text + i, j - i)) {
      d = OpenBelow(d, text + i, j - i);
      if (d == nullptr) {
        if (errno == 0) errno = ENOENT;
        return nullptr;
      }
      Dirs().TrimOpenedSince(d, since);
    }
    i = j + 1;
  }
  if (d != place.dir) KeepWithinBudget(d);
  return d;
}

bool ResolveDirectoryPath(LPCWSTR path, NarrowPath* p, Entry* e) {
  if (!Narrow(path, p)) return false;
  StripTrailingSlashes(p);
  return ResolveEntry(*p, e);
}

bool ResolveEntry(const NarrowPath& p, Entry* e) {
  const char* text = p.text;
  e->dirfd = AT_FDCWD;
  e->name = text;
  e->dir = nullptr;
  const char* slash = static_cast<const char*>(memrchr(text, '/', p.length));
  if (slash == nullptr || slash == text + p.length - 1) return true;
  const size_t dirLength = static_cast<size_t>(slash - text) + 1;
  Dir* d = DescendTo(text, dirLength);
  if (d == nullptr) return errno == 0;  // below none: the path itself
  e->name = slash + 1;
  e->dirfd = d->handle;
  e->dir = d;
  return true;
}

bool ResolveActedOn(LPCWSTR path, NarrowPath* p, Entry* e, LastDirectory* lastDir) {
  LastDirectory& last = *lastDir;
  if (path == nullptr) return Narrow(path, p);
  if (last.d != nullptr && last.generation == Dirs().Generation()) {
    // Compared unit by unit up to the end of the directory acted in last (a
    // shorter path differs at its NUL), so that a path in it is read once
    // and only its name is converted.
    const size_t k = last.dir.size();
    const WCHAR* dir = last.dir.data();
    size_t i = 0;
    while (i < k && path[i] == dir[i]) ++i;
    if (i == k && path[k] != 0) {
      const WCHAR* end = path + k;
      while (*end != 0 && *end != u'/') ++end;
      if (*end == 0) {
        if (!Narrow(path + k, p) || !Reach(last.d)) return false;
        e->dirfd = last.d->handle;
        e->name = p->text;
        e->dir = last.d;
        return true;
      }
    }
  }
  if (!Narrow(path, p) || !ResolveEntry(*p, e)) return false;
  last.d = nullptr;
  const char* slash = static_cast<const char*>(memrchr(p->text, '/', p->length));
  if (e->dir != nullptr && slash != nullptr && slash != p->text + p->length - 1) {
    // The directory part in UTF-16: up to the last slash of the path.
    size_t nameStart = NameLength(path);
    while (nameStart > 0 && path[nameStart - 1] != u'/') --nameStart;
    last.dir.assign(path, nameStart);
    last.d = e->dir;
    last.generation = Dirs().Generation();
  }
  return true;
}

bool ResolvedInLastDirectory(const NarrowPath& p, const Entry& e) { return e.dir != nullptr && e.name == p.text; }

void DetachNamed(const NarrowPath& p, const Entry& e) {
  if (!ResolvedInLastDirectory(p, e)) {
    DetachBelow(p.text, p.length);
    return;
  }
  Dir* d = Dirs().Child(e.dir, e.name, strlen(e.name));
  if (d != nullptr && !d->held) Dirs().Detach(d);
}

/// openat, and on running out of descriptors once more after raising the
/// soft limit to the hard one.
int OpenAt(int dirfd, const char* name, int flags) {
  int fd = openat(dirfd, name, flags);
  static bool raised = false;
  if (fd < 0 && errno == EMFILE && !raised) {
    raised = true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &limit) == 0) fd = openat(dirfd, name, flags);
    }
  }
  return fd;
}

void NoteChanged(const Entry& e) {
  if (Dir* d = e.dir) {
    if (IsKept(d)) DropKept();
    if (d->reader) static_cast<Search*>(d->reader)->changed = true;
  }
}

// A removal moves the directory's times too, and a removal by another
// process between the last look and this one would hide behind it.
void NoteRemoved(const Entry& e) { NoteChanged(e); }

ListedFile ListedFileOf(const Entry& e) {
  ListedFile listed;
  const Dir* d = e.dir;
  if (d == nullptr || d->extra.lastName == nullptr || strcmp(d->extra.lastName, e.name) != 0) return listed;
  listed.known = true;
  listed.ino = d->extra.lastIno;
  listed.writeKnown = d->extra.lastWriteKnown;
  listed.write = d->extra.lastWrite;
  return listed;
}

bool StillListed(const Entry& e) { return StillListed(e.dirfd, e.name, ListedFileOf(e)); }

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

}  // namespace os::detail

namespace os {

using detail::Entry;
using detail::Narrow;
using detail::NarrowPath;
using detail::OpenAt;

bool HoldDirectory(LPCWSTR path, DirIdentity* identity) {
  NarrowPath p;
  if (!Narrow(path, &p)) return false;
  // As the user named it: from the current directory, links followed.
  const int fd = OpenAt(AT_FDCWD, p.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool existed = false;
  detail::Dir* d = detail::Dirs().Hold(p.text, p.length, fd, &existed);
  if (existed) {
    close(fd);  // already registered under this name: the first opening counts
  } else {
    d->extra.listable = true;
    d->extra.unread = true;
  }
  struct stat st;
  if (fstat(d->handle, &st) != 0) return false;
  identity->volume = st.st_dev;
  identity->file = st.st_ino;
  return true;
}

bool FitOpenDirectories(bool recurse, bool move, WString* refusal) {
  detail::Registry& dirs = detail::Dirs();
  // What must be open at once, at the least: the base directory and the
  // /move target; with /recurse a directory of the walk, and with both a
  // destination directory below the target. Beside them: the subdirectory
  // opened below the one walked (or the file whose read-only bit changes),
  // and for a move the source and the copy of a move across file systems.
  const size_t fewest = 1 + (move ? 1 : 0) + (recurse ? 1 : 0) + (recurse && move ? 1 : 0);
  const size_t beside = move ? detail::kBesideDirsOfMove : detail::kBesideDirs;
  const size_t registered = dirs.OpenCount() + detail::NamedDirectoriesOpen();
  const detail::Room room = detail::OpenBudget(registered, beside);
  if (room.budget >= fewest) {
    dirs.SetBudget(room.budget, detail::DirHooks());
    return true;
  }
  const size_t needed = room.open + (fewest > registered ? fewest - registered : 0) + beside;
  char text[160];
  snprintf(text, sizeof text, "Too few files may be open (%zu): this run needs %zu", room.limit, needed);
  *refusal = detail::Widen(text, strlen(text));
  return false;
}

void ReleaseHeldDirectories() {
  detail::DropKept();
  detail::Dirs().ReleaseAll();
}

bool GetDirectoryIdentity(LPCWSTR path, DirIdentity* identity) {
  NarrowPath p;
  Entry e;
  if (!ResolveDirectoryPath(path, &p, &e)) return false;
  struct stat st;
  if (fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  identity->volume = st.st_dev;
  identity->file = st.st_ino;
  return true;
}

}  // namespace os
