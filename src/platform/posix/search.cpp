// The directory search of the Linux layer: FindFirstFileW and the names
// search of the walk over a registered directory's descriptor, the entries
// handed out as they are read and matched, and the search's records.
#include "platform/posix/search.h"
#include "platform/posix/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "paths/path_helpers.h"
#include "paths/wildcard.h"
#include "platform/posix/read_ahead.h"

// Last: from here on the calls on files go through their wrappers.
#include "platform/posix/calls.h"

namespace os::detail {

alignas(8) char g_readBuffer[kListBufferSize];

std::vector<Search*>& g_spareSearches = *new std::vector<Search*>;

Search* NewSearch() {
  if (g_spareSearches.empty()) return new Search;
  Search* s = g_spareSearches.back();
  g_spareSearches.pop_back();
  return s;
}

/// The subdirectory that a names search opened for the walk, closed again
/// where the walk never went in: so a names search holds at most one such
/// directory open, however many it hands out.
void ReleaseOpened(Search* s) {
  Dir* d = s->opened;
  s->opened = nullptr;
  if (d == nullptr || s->openedGeneration != Dirs().Generation()) return;
  if (d->extra.unread && Registry::Unused(d)) Dirs().Detach(d);
}

void CloseSearch(Search* s) {
  ReleaseOpened(s);
  s->handed = nullptr;
  if (s->ownFd) close(s->fd);
  if (Dir* d = s->singleDir) {
    if (d->extra.lastSearch == s) {
      d->extra.lastSearch = nullptr;
      d->extra.lastName = nullptr;
    }
    s->singleDir = nullptr;
  }
  if (Dir* d = s->dir) {
    if (d->extra.lastSearch == s) {
      d->extra.lastSearch = nullptr;
      d->extra.lastName = nullptr;
    }
    if (d->reader == s) {
      d->reader = nullptr;
      KeepListing(s, d);
    }
    Dirs().SearchClosed(d);
  }
  s->reads = 0;
  s->lost = false;
  s->changed = s->settled = s->collects = false;
  s->dirRecords.clear();
  s->putBack.clear();
  s->otherRecords = s->leftOut = 0;
  s->dir = nullptr;
  s->fd = -1;
  s->ownFd = s->single = s->namesOnly = s->dirsOnly = s->matchAll = s->eof = s->devKnown = false;
  s->pos = s->end = 0;
  // A search that read a large directory gives its room back.
  if (s->records.capacity() > 4096) std::vector<char>().swap(s->records);
  // Only a files search collects; the names search of each level of a deep
  // walk reuses this record and would keep the room for nothing.
  if (s->dirRecords.capacity() > 0) std::vector<char>().swap(s->dirRecords);
  if (g_spareSearches.size() < 64)
    g_spareSearches.push_back(s);
  else
    delete s;
}

/// A names search that wants only what may be a directory keeps only the
/// records of those, and counts the others at once (a deep walk keeps one
/// such search open per level, for as long as it is below).
void KeepDirectoryRecords(Search* s) {
  char* records = s->records.data();
  size_t kept = s->pos;
  for (size_t pos = s->pos; pos < s->end;) {
    const auto* record = reinterpret_cast<const struct dirent64*>(records + pos);
    const size_t length = record->d_reclen;
    const bool keep = !IsPrivateName(record->d_name) && MayBeDirectory(record->d_type);
    if (!keep && !IsPrivateName(record->d_name)) ++s->leftOut;
    if (keep) {
      if (kept != pos) memmove(records + kept, records + pos, length);
      kept += length;
    }
    pos += length;
  }
  s->end = kept;
  s->records.resize(kept);
  if (s->records.capacity() > kept) s->records.shrink_to_fit();
}

void KeepRestOfListing(Search* s) {
  if (s->fd < 0) return;
  Dir* d = s->dir;
  char* records = s->records.data();
  // What was handed out already goes, but for the entry handed out last,
  // which its directory's calls still compare with: it comes first.
  const bool pointsIn = d != nullptr && d->extra.lastSearch == s && d->extra.lastName != nullptr;
  size_t kept = 0;
  if (pointsIn) {
    const size_t lastAt = static_cast<size_t>(d->extra.lastName - records) - offsetof(struct dirent64, d_name);
    const size_t length = reinterpret_cast<const struct dirent64*>(records + lastAt)->d_reclen;
    if (lastAt != 0) memmove(records, records + lastAt, length);
    kept = length;
  }
  if (s->pos > kept && s->pos < s->end) memmove(records + kept, records + s->pos, s->end - s->pos);
  s->end = kept + (s->end - std::min(s->pos, s->end));
  s->pos = kept;
  s->records.resize(s->end);
  while (!s->eof) {
    ssize_t n;
    do n = getdents64(s->fd, g_readBuffer, sizeof g_readBuffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    ++s->reads;
    for (size_t pos = 0; pos < static_cast<size_t>(n);) {
      const auto* record = reinterpret_cast<const struct dirent64*>(g_readBuffer + pos);
      pos += record->d_reclen;
      if (IsPrivateName(record->d_name)) continue;
      if (s->dirsOnly && !MayBeDirectory(record->d_type)) {
        ++s->leftOut;
        continue;
      }
      const char* bytes = reinterpret_cast<const char*>(record);
      s->records.insert(s->records.end(), bytes, bytes + record->d_reclen);
    }
  }
  s->records.shrink_to_fit();
  s->eof = true;
  s->end = s->records.size();
  if (pointsIn) d->extra.lastName = s->records.data() + offsetof(struct dirent64, d_name);
  s->fd = -1;
}

Search* SearchOf(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* s = static_cast<Search*>(h);
  return s->magic == kSearchMagic ? s : nullptr;
}

/// Opens the directory dir (its path, ending in '/', n bytes) for listing by s.
bool OpenForListing(const char* dir, size_t n, Search* s) {
  Dir* const kept = KeptDirectory();
  DropKept();
  if (n == 0) {  // a bare pattern: the current directory
    s->fd = OpenAt(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    s->ownFd = true;
    return s->fd >= 0;
  }
  Dir* d = DescendTo(dir, n);
  if (d == nullptr && errno != 0) return false;
  if (d == nullptr) {
    // Below no registered directory (the base directory before it is held):
    // opened as the user named it, and registered by that name.
    NarrowPath p;
    memcpy(p.text, dir, n);
    p.text[n] = 0;
    p.length = n;
    StripTrailingSlashes(&p);
    const int fd = OpenAt(AT_FDCWD, p.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool existed = false;
    d = Dirs().AddRoot(dir, n, fd, &existed);
    if (existed) {
      close(fd);
    } else {
      d->extra.listable = true;
      d->extra.unread = true;
    }
  }
  Dirs().Evict(d);
  Dirs().Trim(d);
  if (!d->extra.listable) {
    // Registered as a way through; now it is to be read.
    const int fd = OpenAt(d->handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(d->handle);
    d->handle = fd;
    d->extra.listable = true;
    d->extra.unread = true;
  }
  if (d->reader == nullptr && d == kept && ReplayKept(s, d)) {
    d->reader = s;
    s->fd = d->handle;
    if (s->dirsOnly) KeepDirectoryRecords(s);
  } else if (d->reader == nullptr) {
    if (!d->extra.unread) {  // read before: back to its start, and its stamp no longer comes first
      d->extra.preStamped = false;
      if (lseek(d->handle, 0, SEEK_SET) < 0) return false;
    }
    d->extra.unread = false;
    d->reader = s;
    s->fd = d->handle;
  } else {  // listed already by an open search: a descriptor of its own
    s->fd = OpenAt(d->handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->fd < 0) return false;
    s->ownFd = true;
  }
  Dirs().SearchOpened(d);
  s->dir = d;
  return true;
}

/// Looks at a record whose name begins with a dot: false when the search
/// passes over it. A private name of this run's is on its way out. One that
/// a run that is gone left is put back first (PutBackLeft), and the record
/// then stands for the entry under the name it was put back under (which is
/// never longer than the private name); under /preview, or where the run that
/// left it cannot be told to be gone, it is left alone and not handed out.
bool LeftBehind(Search* s, struct dirent64* record, bool* putBackNow) {
  const char* name = record->d_name;
  if (IsPrivateName(name)) return false;
  LeftEntry left;
  if (!ParsePrivateName(name, &left)) return true;  // an ordinary name
  if (s->dirsOnly) ++s->leftOut;                    // whatever it is, it keeps its directory
  if (!PuttingBackLeft() || !RunIsGone(left)) return false;
  char placed[NAME_MAX + 1];
  const LeftPutBack done = PutBackLeft(s->fd, name, left, placed);
  if (done == LeftPutBack::kLeft) return false;
  // The directory changed: its listing is no longer what a new search reads.
  s->changed = true;
  if (Dir* d = s->dir) {
    if (IsKept(d)) DropKept();
  }
  if (done == LeftPutBack::kRemoved) return false;
  if (s->dirsOnly) --s->leftOut;  // handed out now, and counted as the walk sees it
  memcpy(record->d_name, placed, strlen(placed) + 1);
  s->putBack.push_back({record->d_ino, placed});
  *putBackNow = true;
  return true;
}

/// The next entry that matches, handed out as it is read.
bool NextEntry(Search* s, WIN32_FIND_DATAW* data) {
  if (s->lost) return false;
  if (s->fd < 0 && s->dir != nullptr) {
    // Released while the walk was deeper: opened again, and checked, before
    // anything more of it is handed out or the listing ends. What the walk
    // has left below goes first.
    Dirs().Evict(s->dir);
    if (!Reach(s->dir)) {
      s->lost = true;
      return false;
    }
    s->fd = s->dir->handle;
    Dirs().Trim(s->dir);
  }
  for (;;) {
    if (s->pos >= s->end) {
      if (s->eof) return false;
      if (s->reads == 0 && !s->namesOnly && s->dir && !s->ownFd) TakeStamp(s);
      if (s->reads == 0 && !s->namesOnly) ReadAheadListing(s->fd, s->pattern, s->matchAll);
      const ssize_t n = getdents64(s->fd, g_readBuffer, sizeof g_readBuffer);
      if (n <= 0) {
        s->eof = true;
        return false;
      }
      if (s->dir && s->dir->extra.lastSearch == s) s->dir->extra.lastName = nullptr;
      s->records.assign(g_readBuffer, g_readBuffer + n);
      if (s->collects) CollectDirRecords(s, static_cast<size_t>(n));
      s->pos = 0;
      s->end = static_cast<size_t>(n);
      ++s->reads;
      if (s->dirsOnly) {
        KeepDirectoryRecords(s);
        if (s->pos >= s->end) continue;  // nothing here that may be a directory
      }
    }
    auto* record = reinterpret_cast<struct dirent64*>(s->records.data() + s->pos);
    s->pos += record->d_reclen;
    const char* name = record->d_name;
    bool putBackNow = false;
    if (name[0] == '.' && !LeftBehind(s, record, &putBackNow)) continue;
    // The same file once more, under the name it was put back under: it was
    // handed out already.
    if (!putBackNow && !s->putBack.empty() &&
        std::any_of(s->putBack.begin(), s->putBack.end(), [record](const Search::PutBackEntry& p) {
          return p.ino == record->d_ino && p.name == record->d_name;
        }))
      continue;
    if (s->dirsOnly && !MayBeDirectory(record->d_type)) {
      ++s->leftOut;
      continue;
    }
    const size_t bytes = strlen(name);
    // Most names are refused by an ASCII pattern before they are converted.
    const bool byBytes = s->pattern.CanMatchBytes();
    if (!s->matchAll && byBytes && !s->pattern.MatchesBytes(name, bytes)) continue;
    // Converted straight into the record handed out: a name passed over
    // leaves only its own text there, which the next one overwrites.
    WCHAR* const wide = data->cFileName;
    const size_t length = Utf8ToUtf16(name, bytes, wide, MAX_PATH - 1);
    if (length > MAX_PATH - 1) continue;  // cFileName cannot hold it
    wide[length] = 0;
    if (!s->matchAll && !byBytes && !s->pattern.Matches(wide, length)) continue;
    s->handed = nullptr;
    const bool described =
        s->namesOnly ? DescribeByType(s, record->d_type, name, data) : Describe(s->fd, name, name, s, true, data);
    if (!s->namesOnly) ReadAheadStep();
    if (!described) {
      if (errno == ENOENT) continue;  // gone since the directory was read
      DescribeUnknown(record->d_type, name, data);
    }
    if (Dir* d = s->dir) {
      d->extra.lastSearch = s;
      d->extra.lastName = name;
      d->extra.lastIno = record->d_ino;
      d->extra.lastWriteKnown = !s->namesOnly && !(data->dwReserved1 & kEntryDetailsUnknown);
      d->extra.lastWrite = TicksOf(data->ftLastWriteTime);
    }
    return true;
  }
}

HANDLE StartSearch(LPCWSTR path, WIN32_FIND_DATAW* data, bool namesOnly, bool dirsOnly) {
  ReleaseEndingSignals();  // a signal noted since the last call ends the run before the next listing
  if (path == nullptr || data == nullptr) return INVALID_HANDLE_VALUE;
  const size_t wideLength = NameLength(path);
  size_t patternStart = wideLength;
  while (patternStart > 0 && path[patternStart - 1] != u'/') --patternStart;
  const WCHAR* pattern = path + patternStart;
  const size_t patternLength = wideLength - patternStart;
  if (patternLength == 0) {  // a path that ends in a slash names no entry
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  NarrowPath p;
  if (!Narrow(path, &p)) return INVALID_HANDLE_VALUE;
  const bool wild = std::any_of(pattern, pattern + patternLength, [](WCHAR c) { return c == u'*' || c == u'?'; });
  Search* s = NewSearch();
  if (!wild) {  // one name: looked up directly, no listing
    Entry e;
    const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
    const char* baseName = slash ? slash + 1 : p.text;
    bool described = false;
    bool listInstead = false;
    if (patternLength <= MAX_PATH - 1 && ResolveEntry(p, &e)) {
      struct statx sx;
      described = statx(e.dirfd, e.name, kStatFlags, namesOnly ? STATX_TYPE | STATX_MODE : g_fullMask, &sx) == 0;
      if (described) {
        Describe(sx, e.dirfd, e.name, baseName, nullptr, !namesOnly, data);
        // The entry the walk acts on next, as a listing's would be.
        const size_t nameLength = strlen(e.name);
        if (e.dir != nullptr && !namesOnly && nameLength <= NAME_MAX) {
          if (!s->singleName) s->singleName = std::make_unique<char[]>(NAME_MAX + 1);
          memcpy(s->singleName.get(), e.name, nameLength + 1);
          s->singleDir = e.dir;
          DirTraits::Extra& x = e.dir->extra;
          x.lastSearch = s;
          x.lastName = s->singleName.get();
          x.lastIno = sx.stx_ino;
          x.lastWriteKnown = true;
          x.lastWrite = TicksOf(sx.stx_mtime);
        }
      }
      // A directory that may be read but not searched: only its listing
      // tells whether the name is there (matched as a pattern, a name
      // without wildcards is only itself).
      listInstead = !described && errno == EACCES;
    }
    if (described) {
      memcpy(data->cFileName, pattern, patternLength * sizeof(WCHAR));
      data->cFileName[patternLength] = 0;
      s->single = true;
      return s;
    }
    if (!listInstead) {
      CloseSearch(s);
      return INVALID_HANDLE_VALUE;
    }
  }
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  const size_t dirLength = slash ? static_cast<size_t>(slash - p.text) + 1 : 0;
  s->namesOnly = namesOnly;
  s->dirsOnly = dirsOnly;
  if (!OpenForListing(p.text, dirLength, s)) {
    const int saved = errno;
    CloseSearch(s);
    errno = saved;
    return INVALID_HANDLE_VALUE;
  }
  if (dirsOnly) ReadAheadDescending(s->fd);
  s->pattern = WildcardPattern(pattern, patternLength, false);
  s->matchAll = s->pattern.MatchesEverything();
  if (s->matchAll) s->pattern = WildcardPattern();  // "*.*" of every level's names search: nothing to keep
  if (!NextEntry(s, data)) {
    if (s->dirsOnly && s->leftOut > 0) {
      // Files only, on a file system that lists no "." either: the search
      // still starts, so that its count of them can be asked.
      FillFromListing(FILE_ATTRIBUTE_DIRECTORY, 0, ".", 0, data);
      data->cFileName[0] = u'.';
      data->cFileName[1] = 0;
      return s;
    }
    CloseSearch(s);
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  return s;
}

}  // namespace os::detail

namespace os {

using detail::CloseSearch;
using detail::NextEntry;
using detail::Search;
using detail::SearchOf;
using detail::StartSearch;

HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW* data) { return StartSearch(path, data, false, false); }

HANDLE FindFirstNameW(LPCWSTR path, WIN32_FIND_DATAW* data, NamesWanted wanted) {
  return StartSearch(path, data, true, wanted == NamesWanted::kDirectories);
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
  detail::ReleaseEndingSignals();  // the previous entry's report line is out
  Search* s = SearchOf(search);
  if (s == nullptr || data == nullptr || s->single) return FALSE;
  return NextEntry(s, data) ? TRUE : FALSE;
}

bool SearchedDirectoryIdentity(HANDLE search, DirIdentity* identity) {
  const Search* s = SearchOf(search);
  if (s == nullptr || s->handed == nullptr || s->handedGeneration != detail::Dirs().Generation()) return false;
  *identity = s->handed->extra.Identity();
  return true;
}

bool SearchInterrupted(HANDLE search) {
  const Search* s = SearchOf(search);
  return s != nullptr && s->lost;
}

uint64_t NamesLeftOut(HANDLE search) {
  const Search* s = SearchOf(search);
  return s == nullptr ? 0 : s->leftOut;
}

BOOL FindClose(HANDLE search) {
  detail::ReleaseEndingSignals();
  Search* s = SearchOf(search);
  if (s == nullptr) return FALSE;
  CloseSearch(s);
  detail::RetryStranded(false);
  return TRUE;
}

}  // namespace os
