// What the rooms of the Linux directory search share: the search record,
// the constants of listing and describing, and the functions that pass
// between them. Nothing outside src/platform/posix includes this.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paths/wildcard.h"
#include "platform/posix/internal.h"

namespace os::detail {

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr uint32_t kSearchMagic = 0x5EA4C4ED;
constexpr size_t kListBufferSize = 32 * 1024;
constexpr DWORD kReparseTagMountPoint = 0xA0000003;
constexpr DWORD kReparseTagSymlink = 0xA000000C;
/// What a search asks statx for an entry it describes in full: the kind,
/// permission bits, inode, size and last write, and the stamps the run reads
/// (WantStamps).
extern unsigned g_fullMask;
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

/// The change and modification times of a directory: every entry created,
/// removed or renamed in it moves both.
struct DirStamp {
  struct statx_timestamp ctime {};
  struct statx_timestamp mtime {};
  friend bool operator==(const DirStamp& a, const DirStamp& b) {
    return a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

struct Search {
  uint32_t magic = kSearchMagic;
  int fd = -1;    // the descriptor read
  int reads = 0;  // reads of the directory that gave entries
  bool ownFd = false;
  bool single = false;  // a direct lookup: its one entry is already out
  bool namesOnly = false;
  bool dirsOnly = false;  // a names search that wants only what may be a directory
  bool matchAll = false;
  bool eof = false;
  // Its directory was released and, opened again, was another directory (or
  // could not be opened): the listing ended there (SearchInterrupted).
  bool lost = false;
  bool devKnown = false;
  bool changed = false;   // this process changed the directory while it was read
  bool settled = false;   // stamp, taken before the first read, may vouch for the copy
  bool collects = false;  // a settled files search keeping dirRecords for the names search
  Dir* dir = nullptr;     // the registered directory listed; nullptr otherwise
  dev_t dev = 0;          // the listed directory's device, without dir
  size_t pos = 0;
  size_t end = 0;
  DirStamp stamp;
  WildcardPattern pattern;  // translated once for the whole listing
  // The records of the last read, and nothing more: an open search of each
  // level of a deep walk costs what its directory holds, not a read buffer.
  std::vector<char> records;
  // What may be a directory among every record read so far (collects), and
  // how many others there were.
  std::vector<char> dirRecords;
  uint64_t otherRecords = 0;
  uint64_t leftOut = 0;  // a dirsOnly search: the entries passed over
  // The subdirectory this names search opened last (DescribeSubdirectory),
  // and the registry's generation then: once that moved, the record may
  // stand for another directory.
  Dir* opened = nullptr;
  unsigned long long openedGeneration = 0;
  // What the subdirectory handed out last is, as opened for the walk
  // (SearchedDirectoryIdentity): the registered directory that the walk goes
  // into under its name (its identity recorded), and the registry's
  // generation then.
  Dir* handed = nullptr;
  unsigned long long handedGeneration = 0;
  // The entries that a gone run left and this search put back (LeftBehind),
  // by inode and the name they got back: the same record listed again under
  // that name is not handed out twice. Another name of the same file (a hard
  // link) is an entry of its own.
  struct PutBackEntry {
    ino_t ino;
    std::string name;
  };
  std::vector<PutBackEntry> putBack;
  // A direct lookup: the directory of its entry, and the entry's name there
  // (room made for it at the first lookup).
  Dir* singleDir = nullptr;
  std::unique_ptr<char[]> singleName;
};

/// Every read of a directory goes here first; a search keeps a copy of what
/// it got.
extern char g_readBuffer[kListBufferSize];

// --- The search (search.cpp) ----------------------------------------------------

Search* SearchOf(HANDLE h);
void CloseSearch(Search* s);
/// Closes the subdirectory that a names search opened for the walk where the
/// walk never went in.
void ReleaseOpened(Search* s);
/// Before the descriptor the search reads is released: the rest of its
/// listing read into the search, which hands it out from there.
void KeepRestOfListing(Search* s);

// --- Open directories (open_dirs.cpp) -------------------------------------------

/// The registry of the directories the walk holds open.
Registry& Dirs();

/// The registered directory for the directory part text[0, dirLength)
/// (ending in '/'), opening and registering those on the way below the
/// deepest registered one. nullptr with errno set when one cannot be opened,
/// and with errno 0 when the path lies below no registered directory.
Dir* DescendTo(const char* text, size_t dirLength);

// --- The first listing kept for the names search (kept_listing.cpp) -------------

/// Forgets the kept listing.
void DropKept();
/// The directory whose listing is kept, or nullptr.
Dir* KeptDirectory();
/// Whether the kept listing is d's.
bool IsKept(const Dir* d);
/// Before the first read of a files search: its stamp, and whether it may
/// leave its copy for the names search.
void TakeStamp(Search* s);
/// After a read of n bytes into g_readBuffer by a collecting search.
void CollectDirRecords(Search* s, size_t n);
/// When a files search of d closes: keeps its listing where it may serve.
void KeepListing(Search* s, Dir* d);
/// A names search of kept, its directory, served from the kept listing where
/// the directory is as it was read. False: it reads the directory.
bool ReplayKept(Search* s, Dir* kept);
/// Whether a record may stand for a directory.
inline bool MayBeDirectory(unsigned char type) { return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN; }
/// The realtime clock in nanoseconds.
bool ReadClock(int64_t* at);

// --- Describing an entry (describe.cpp) -----------------------------------------

uint64_t TicksOf(const struct statx_timestamp& t);
/// The attributes of an entry from its own (not followed) status, a
/// directory marked a mount point where mountPoint; baseName is its last
/// component, for the hidden rule, and *reparseTag receives its tag.
DWORD AttributesFrom(const struct statx& sx, int dirfd, const char* name, const char* baseName, bool mountPoint,
                     DWORD* reparseTag);
/// Fills everything but the name from the entry's own status sx.
void Describe(const struct statx& sx, int dirfd, const char* name, const char* baseName, Search* listing, bool full,
              WIN32_FIND_DATAW* data);
/// The same from the status read now. False, errno set, when it cannot be
/// read (ENOENT: it has gone since it was listed).
bool Describe(int dirfd, const char* name, const char* baseName, Search* listing, bool full, WIN32_FIND_DATAW* data);
/// Fills an entry from what its listing tells alone.
void FillFromListing(DWORD a, DWORD tag, const char* name, DWORD reserved1, WIN32_FIND_DATAW* data);
/// The subdirectory name of dirfd opened for reading where the kernel can
/// refuse links and mounts on the way (openat2); -1 with errno ENOSYS where it
/// cannot.
int OpenSubdirectory(int dirfd, const char* name);
/// A listed entry whose own status cannot be read.
void DescribeUnknown(unsigned char type, const char* name, WIN32_FIND_DATAW* data);
/// An entry of a names search, from its listed type.
bool DescribeByType(Search* s, unsigned char type, const char* name, WIN32_FIND_DATAW* data);

}  // namespace os::detail
