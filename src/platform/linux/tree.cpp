// The directories of the tree seam on Linux (platform/tree.h): a directory
// opened by its path or below its open parent, and its one listing.
//
// A listing is one pass of getdents64 over the directory's descriptor. A
// name is matched by its bytes where the pattern allows it (most are refused
// before any conversion, and a file that is only counted is never
// converted); only a matched entry, and one that may be a directory, has its
// status read (statx), which tells a mount point from a directory. What a
// gone run left under a private name is put back as it is met, and handed out
// under the name it got back.
#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/linux/read_ahead.h"
#include "platform/linux/tree_layer.h"

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os {

const uint32_t kChangedReason = ESTALE;

namespace detail {

// The buffer of every directory read (tree_layer.h).
alignas(8) char g_readBuffer[kListBufferSize];

namespace {

Outcome Failure(int error) { return Outcome::Failed(static_cast<uint32_t>(error)); }

/// What statx is asked of a matched entry: the kind, permission bits, inode,
/// size and last write, and the stamps the request wants.
unsigned StatMaskFor(unsigned stamps) {
  unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME;
  if (stamps & kCreationStamp) mask |= STATX_BTIME | STATX_CTIME;
  if (stamps & kAccessStamp) mask |= STATX_ATIME;
  return mask;
}

dev_t DeviceOf(const struct statx& sx) { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

/// A directory that is the root of a mount, or on another device than the
/// directory listed.
bool IsMountRoot(const struct statx& sx, dev_t listed) {
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
  return DeviceOf(sx) != listed;
}

FILETIME FileTimeOf(uint64_t ticks) {
  FILETIME t;
  SetTicks(&t, ticks);
  return t;
}

/// An entry from its own status, read with the mask asked.
void FillFromStatus(const struct statx& sx, unsigned asked, int dirfd, const char* name, dev_t listed, os::Entry* e) {
  const bool mountPoint = S_ISDIR(sx.stx_mode) && IsMountRoot(sx, listed);
  e->attributes = AttributesFrom(sx, dirfd, name, name, mountPoint, &e->reparseTag);
  e->kind = S_ISDIR(sx.stx_mode)   ? (mountPoint ? EntryKind::kMountPoint : EntryKind::kDirectory)
            : S_ISLNK(sx.stx_mode) ? EntryKind::kLink
            : S_ISREG(sx.stx_mode) ? EntryKind::kFile
                                   : EntryKind::kOther;
  e->identity = DirIdentity{DeviceOf(sx), sx.stx_ino};
  // The change time is never earlier than the creation, so where the file
  // system keeps no birth time, /created cannot select a file early.
  const uint64_t creation = !(asked & STATX_BTIME)        ? 0
                            : (sx.stx_mask & STATX_BTIME) ? TicksOf(sx.stx_btime)
                                                          : TicksOf(sx.stx_ctime);
  e->creation = FileTimeOf(creation);
  e->access = FileTimeOf((asked & STATX_ATIME) ? TicksOf(sx.stx_atime) : 0);
  e->write = FileTimeOf(TicksOf(sx.stx_mtime));
}

/// A listed entry whose own status cannot be read: what its listed type and
/// its name tell.
void FillUnknown(unsigned char type, const char* name, os::Entry* e) {
  DWORD a = 0;
  e->kind = EntryKind::kUnknown;
  switch (type) {
    case DT_DIR:
      a = FILE_ATTRIBUTE_DIRECTORY;
      break;
    case DT_LNK:
      a = FILE_ATTRIBUTE_REPARSE_POINT;
      e->reparseTag = kReparseTagSymlink;
      e->kind = EntryKind::kLink;
      break;
    case DT_REG:
      e->kind = EntryKind::kFile;
      break;
    case DT_UNKNOWN:
      break;
    default:
      a = FILE_ATTRIBUTE_DEVICE;
      e->kind = EntryKind::kOther;
      break;
  }
  if (name[0] == '.') a |= FILE_ATTRIBUTE_HIDDEN;
  e->attributes = a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
  e->detailsUnknown = true;
}

/// One listing under way.
struct Reader {
  Directory& dir;
  const ListRequest& request;
  Listing* out;
  unsigned mask = 0;
  bool matchAll = false;
  bool byBytes = false;
};

/// The names that entries a gone run left got back in this listing: a
/// directory holds one entry under a name, so a record met again under such
/// a name (the file system lists a name made during the listing, or not) is
/// not handed out twice. Another name of the same file (a hard link) is an
/// entry of its own. One list for every listing, emptied at its start.
std::vector<std::string>& PutBackNow() {
  static auto* names = new std::vector<std::string>;  // lives as long as the process
  return *names;
}

/// A record whose name begins with a dot: false when the listing passes
/// over it (counted where *counted). A private name of this run's is on its
/// way out and not even counted. One that a gone run left is put back first,
/// and the record then stands for the entry under the name it got back;
/// under /preview, or where its run cannot be told to be gone, it stays as
/// it is and is only counted.
bool LeftBehind(Reader& r, struct dirent64* record, bool* putBack) {
  const char* name = record->d_name;
  if (IsPrivateName(name)) return false;
  LeftEntry left;
  if (!ParsePrivateName(name, &left)) return true;  // an ordinary name
  // Whatever it is, it keeps its directory: counted as such, unless it is
  // handed out below.
  ++r.out->passedOver;
  if (!PuttingBackLeft() || !RunIsGone(left)) return false;
  char placed[NAME_MAX + 1];
  const LeftPutBack done = PutBackLeft(r.dir.fd, name, left, placed);
  if (done != LeftPutBack::kPlaced) return false;
  --r.out->passedOver;
  // Never longer than the private name it replaces in the record.
  memcpy(record->d_name, placed, strlen(placed) + 1);
  PutBackNow().emplace_back(placed);
  *putBack = true;
  return true;
}

bool HandedOutBefore(const struct dirent64* record) {
  const std::vector<std::string>& done = PutBackNow();
  return std::any_of(done.begin(), done.end(), [record](const std::string& name) { return name == record->d_name; });
}

/// The name in UTF-16 at the end of out->names (NUL after it): its length.
size_t AppendWide(Listing* out, const char* name, size_t bytes) {
  const size_t at = out->names.size();
  out->names.resize(at + bytes + 1);  // a UTF-16 name is never longer than its UTF-8
  const size_t length = Utf8ToUtf16(name, bytes, out->names.data() + at, bytes);
  out->names.resize(at + length + 1);
  out->names[at + length] = 0;
  return length;
}

/// What becomes of a record once its entry is described.
enum class Described {
  kHanded,   // an entry to hand out
  kCounted,  // a file after all (a listing that tells no kinds): only counted
  kGone,     // gone since the directory was read: nothing
};

/// What an entry that did not match is, where it may be a directory: its
/// kind and identity, and the directory and reparse bits.
Described DescribeUnmatched(const Reader& r, unsigned char type, const char* name, ino_t ino, os::Entry* e) {
  if (type == DT_LNK) {
    e->kind = EntryKind::kLink;
    e->attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    e->reparseTag = kReparseTagSymlink;
    e->identity = DirIdentity{r.dir.dev, ino};
    struct stat target;
    if (fstatat(r.dir.fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) e->attributes |= FILE_ATTRIBUTE_DIRECTORY;
    return Described::kHanded;
  }
  struct statx sx;
  if (statx(r.dir.fd, name, kStatFlags, STATX_TYPE | STATX_MODE | STATX_INO, &sx) != 0) {
    if (errno == ENOENT) return Described::kGone;
    FillUnknown(type, name, e);
    e->kind = EntryKind::kUnknown;
    e->identity = DirIdentity{r.dir.dev, ino};
    e->attributes &= FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return Described::kHanded;
  }
  if (!S_ISDIR(sx.stx_mode) && !S_ISLNK(sx.stx_mode)) return Described::kCounted;
  FillFromStatus(sx, STATX_TYPE | STATX_MODE | STATX_INO, r.dir.fd, name, r.dir.dev, e);
  e->write = e->creation = e->access = FILETIME{};
  e->attributes &= FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  return Described::kHanded;
}

/// A matched entry, described in full.
Described DescribeMatched(const Reader& r, unsigned char type, const char* name, ino_t ino, os::Entry* e) {
  struct statx sx;
  const bool read = statx(r.dir.fd, name, kStatFlags, r.mask, &sx) == 0;
  const int error = errno;
  ReadAheadStep();
  if (!read) {
    if (error == ENOENT) return Described::kGone;
    FillUnknown(type, name, e);
    e->identity = DirIdentity{r.dir.dev, ino};
    return Described::kHanded;
  }
  FillFromStatus(sx, r.mask, r.dir.fd, name, r.dir.dev, e);
  return Described::kHanded;
}

/// One record of the listing: handed out, counted, or passed over.
void TakeRecord(Reader& r, struct dirent64* record) {
  const char* name = record->d_name;
  if (IsDotOrDotDot(name)) return;
  bool putBack = false;
  if (name[0] == '.' && !LeftBehind(r, record, &putBack)) return;
  if (!putBack && !PutBackNow().empty() && HandedOutBefore(record)) return;
  Listing* out = r.out;
  const size_t bytes = strlen(name);
  const size_t wideAt = out->names.size();
  size_t wideLength = 0;
  bool converted = false;
  bool matched = false;
  if (r.request.pattern != nullptr) {
    if (r.matchAll) {
      matched = true;
    } else if (r.byBytes) {
      matched = r.request.pattern->MatchesBytes(name, bytes);
    } else {
      wideLength = AppendWide(out, name, bytes);
      converted = true;
      matched = r.request.pattern->Matches(out->names.data() + wideAt, wideLength);
    }
  }
  const bool wanted = matched || (r.request.subdirectories && MayBeDirectory(record->d_type));
  os::Entry e;
  const Described described = !wanted   ? Described::kCounted
                              : matched ? DescribeMatched(r, record->d_type, name, record->d_ino, &e)
                                        : DescribeUnmatched(r, record->d_type, name, record->d_ino, &e);
  if (described != Described::kHanded) {
    if (converted) out->names.resize(wideAt);
    // Gone since the directory was read counts as nothing, as it would in a
    // later listing.
    if (described == Described::kCounted) ++out->passedOver;
    return;
  }
  e.matched = matched;
  if (matched && r.request.keep != nullptr && !r.request.keep(r.request.keepContext, e)) {
    if (converted) out->names.resize(wideAt);
    ++out->passedOver;
    return;
  }
  if (!converted) wideLength = AppendWide(out, name, bytes);
  e.nameAt = static_cast<uint32_t>(wideAt);
  e.nameLength = static_cast<uint32_t>(wideLength);
  e.nativeAt = static_cast<uint32_t>(out->native.size());
  e.nativeLength = static_cast<uint32_t>(bytes);
  out->native.insert(out->native.end(), name, name + bytes + 1);
  out->entries.push_back(e);
}

/// The name a literal pattern stands for, looked up rather than listed.
/// False where it is to be listed after all: a directory that may be read but
/// not searched tells only in its listing whether the name is there.
bool LookUp(Reader& r, const WString& wide, Outcome* outcome) {
  char native[NAME_MAX + 1];
  const size_t bytes = Utf16ToUtf8(wide.data(), wide.size(), native, sizeof native);
  if (bytes == 0 || bytes > NAME_MAX) {
    *outcome = Outcome();  // no entry can have that name: none is there
    return true;
  }
  native[bytes] = 0;
  struct statx sx;
  if (statx(r.dir.fd, native, kStatFlags, r.mask, &sx) != 0) {
    if (errno == EACCES) return false;
    *outcome = errno == ENOENT || errno == ENOTDIR ? Outcome() : Failure(errno);
    return true;
  }
  Listing* out = r.out;
  os::Entry e;
  FillFromStatus(sx, r.mask, r.dir.fd, native, r.dir.dev, &e);
  e.matched = true;
  e.nameAt = 0;
  e.nameLength = static_cast<uint32_t>(wide.size());
  out->names.assign(wide.begin(), wide.end());
  out->names.push_back(0);
  e.nativeAt = 0;
  e.nativeLength = static_cast<uint32_t>(bytes);
  out->native.assign(native, native + bytes + 1);
  out->entries.push_back(e);
  *outcome = Outcome();
  return true;
}

/// The descriptor of dir, ready to be read from its start.
Outcome ReadyToRead(Directory& dir) {
  if (!dir.listable) {
    // Opened as a way through; now it is to be read.
    const int fd = OpenAt(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Failure(errno);
    close(dir.fd);
    dir.fd = fd;
    dir.listable = true;
    dir.unread = true;
  }
  if (!dir.unread && lseek(dir.fd, 0, SEEK_SET) < 0) return Failure(errno);
  dir.unread = false;
  return Outcome();
}

}  // namespace

ListedFile ListedOf(const os::Entry& entry) {
  ListedFile listed;
  listed.known = true;
  listed.ino = static_cast<ino_t>(entry.identity.file);
  listed.writeKnown = entry.matched && !entry.detailsUnknown;
  listed.write = TicksOf(entry.write);
  return listed;
}

Outcome OpenChecked(const Directory& parent, const char* name, dev_t dev, ino_t ino, Directory* out) {
  int fd = OpenSubdirectory(parent.fd, name);
  const bool checkedByKernel = fd >= 0;
  // Without openat2, or out of descriptors (OpenAt raises the limit once):
  // a plain open that follows no link, and the status of what it opened.
  if (fd < 0 && (errno == ENOSYS || errno == EMFILE)) fd = OpenAt(parent.fd, name, kListFlags);
  bool listable = true;
  if (fd < 0 && errno == EACCES) {
    listable = false;
    fd = OpenAt(parent.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    // A link now, a mount point, a file, or gone: not the directory listed.
    const int error = errno;
    const bool changed = error == ELOOP || error == EXDEV || error == ENOTDIR || error == ENOENT;
    return Failure(changed ? static_cast<int>(kChangedReason) : error);
  }
  struct statx sx;
  int error = 0;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO, &sx) != 0) {
    error = errno;
  } else if (!S_ISDIR(sx.stx_mode) || DeviceOf(sx) != dev || sx.stx_ino != ino ||
             (!checkedByKernel && IsMountRoot(sx, parent.dev))) {
    error = static_cast<int>(kChangedReason);
  }
  if (error != 0) {
    close(fd);
    return Failure(error);
  }
  out->fd = fd;
  out->dev = dev;
  out->ino = ino;
  out->listable = listable;
  out->unread = true;
  return Outcome();
}

Outcome AdoptOpened(int fd, bool listable, DirectoryPtr* out) {
  if (fd < 0) return Failure(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    return Failure(error);
  }
  DirectoryPtr dir(new Directory);
  dir->fd = fd;
  dir->dev = st.st_dev;
  dir->ino = st.st_ino;
  dir->listable = listable;
  CountDirectoryOpened();
  *out = std::move(dir);
  return Outcome();
}

}  // namespace detail

using detail::Failure;

void DirectoryCloser::operator()(Directory* dir) const {
  detail::GiveHeldWriteBitIn(*dir);
  if (dir->fd >= 0) {
    close(dir->fd);
    detail::CountDirectoryClosed();
  }
  delete dir;
  // What had to stay under a private name is tried again as each directory
  // is done with.
  detail::RetryStranded(false);
}

DirIdentity IdentityOf(const Directory& dir) { return DirIdentity{dir.dev, dir.ino}; }
bool IsOpen(const Directory& dir) { return dir.fd >= 0; }

Outcome OpenNamed(LPCWSTR path, DirectoryPtr* out) {
  detail::NarrowPath p;
  if (!detail::Narrow(path, &p)) return Failure(errno);
  // As the user named it: from the current directory, links followed.
  const int fd = detail::OpenAt(AT_FDCWD, p.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return detail::AdoptOpened(fd, true, out);
}

Outcome List(Directory& dir, const ListRequest& request, Listing* out) {
  detail::ReleaseEndingSignals();  // a signal noted since the last call ends the run before the next listing
  out->Clear();
  detail::PutBackNow().clear();
  if (dir.fd < 0) return Failure(EBADF);
  detail::Reader r{dir, request, out};
  r.mask = detail::StatMaskFor(request.stamps);
  if (request.pattern != nullptr) {
    r.matchAll = request.pattern->MatchesEverything();
    r.byBytes = request.pattern->CanMatchBytes();
    if (request.literal && !request.subdirectories) {
      Outcome looked;
      if (detail::LookUp(r, request.pattern->Text(), &looked)) return looked;
    }
  }
  if (const Outcome ready = detail::ReadyToRead(dir); !ready.Done()) return ready;
  if (request.pattern != nullptr) detail::ReadAheadListing(dir.fd, *request.pattern, r.matchAll);
  if (request.subdirectories) detail::ReadAheadDescending(dir.fd);
  for (bool first = true;; first = false) {
    const ssize_t n = getdents64(dir.fd, detail::g_readBuffer, sizeof detail::g_readBuffer);
    if (n == 0) break;
    if (n < 0) {
      // Nothing read: nothing handed out. Cut short later: what was read
      // stands, as a listing that ends there.
      if (!first) break;
      const int error = errno;
      out->Clear();
      return Failure(error);
    }
    for (size_t pos = 0; pos < static_cast<size_t>(n);) {
      auto* record = reinterpret_cast<struct dirent64*>(detail::g_readBuffer + pos);
      pos += record->d_reclen;
      detail::TakeRecord(r, record);
    }
  }
  return Outcome();
}

bool HoldsNothing(Directory& dir) {
  if (dir.fd < 0 || !detail::ReadyToRead(dir).Done()) return false;
  for (;;) {
    const ssize_t n = getdents64(dir.fd, detail::g_readBuffer, sizeof detail::g_readBuffer);
    if (n == 0) return true;
    if (n < 0) return false;
    for (size_t pos = 0; pos < static_cast<size_t>(n);) {
      const auto* record = reinterpret_cast<const struct dirent64*>(detail::g_readBuffer + pos);
      pos += record->d_reclen;
      // Only this run's own private names are on their way out.
      if (!IsDotOrDotDot(record->d_name) && !detail::IsPrivateName(record->d_name)) return false;
    }
  }
}

Outcome OpenListed(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr* out) {
  detail::ReleaseEndingSignals();  // the previous entry's report line is out
  if (parent.fd < 0) return Failure(EBADF);
  if (entry.kind != EntryKind::kDirectory || entry.detailsUnknown) return Failure(ENOTDIR);
  DirectoryPtr dir(new Directory);
  const Outcome opened =
      detail::OpenChecked(parent, detail::NativeName(listing, entry), static_cast<dev_t>(entry.identity.volume),
                          static_cast<ino_t>(entry.identity.file), dir.get());
  if (!opened.Done()) return opened;
  detail::CountDirectoryOpened();
  *out = std::move(dir);
  return Outcome();
}

void Release(Directory& dir) {
  detail::GiveHeldWriteBitIn(dir);
  if (dir.fd < 0) return;
  close(dir.fd);
  detail::CountDirectoryClosed();
  dir.fd = -1;
}

Outcome Reopen(Directory& parent, const Listing& listing, const Entry& entry, Directory& released) {
  if (released.fd >= 0) return Outcome();
  if (parent.fd < 0) return Failure(EBADF);
  Directory opened;
  const Outcome done =
      detail::OpenChecked(parent, detail::NativeName(listing, entry), released.dev, released.ino, &opened);
  if (!done.Done()) return done;
  released.fd = opened.fd;
  detail::CountDirectoryOpened();
  released.listable = opened.listable;
  released.unread = true;
  return Outcome();
}

void StartPuttingBack(Directory* moveTarget) {
  detail::StartPuttingBackLeft();
  // The /move target, held since the command line was read: what a move
  // into it left there goes back now, whether or not this run moves a file.
  if (moveTarget == nullptr || moveTarget->fd < 0) return;
  moveTarget->leftPutBack = true;
  detail::PutBackLeftIn(moveTarget->fd);
}

}  // namespace os
