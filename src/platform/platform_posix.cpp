// The Win32 calls of platform.h, implemented on Linux with the results the
// program relies on.
//
// Two conversions happen here and nowhere else: names between UTF-8 and
// UTF-16 (lossless: a byte that is not part of valid UTF-8 travels as the lone
// surrogate U+DC00 + byte), and times between timespec and 100 ns ticks since
// 1601-01-01 UTC.
//
// Directories that the walk holds open are kept in a small registry (path ->
// descriptor). A subdirectory of a registered directory is opened relative to
// it without following a link, and every call on an entry of a registered
// directory works relative to its descriptor, so a directory swapped for a
// link while the walk runs cannot redirect a delete or a move out of the tree.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "paths/wildcard.h"

namespace {

// --- UTF-8 <-> UTF-16 --------------------------------------------------------

/// A byte b (0x80..0xFF) that is not part of valid UTF-8 travels as U+DC00 + b.
constexpr char16_t kByteEscape = 0xDC00;

/// Length of the valid UTF-8 sequence at s (n > 0 bytes left) with its code
/// point in *cp, or 0 when the byte at s begins none (overlong forms,
/// surrogates and values above U+10FFFF are not valid).
inline size_t DecodeSequence(const unsigned char* s, size_t n, char32_t* cp) {
  const unsigned lead = s[0];
  size_t length;
  char32_t value;
  char32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (s[i] & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return length;
}

/// Decodes n bytes; writes at most capacity units to out and returns the
/// number of units the whole text needs.
size_t Utf8ToUtf16(const char* text, size_t n, WCHAR* out, size_t capacity) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t k = 0;
  auto put = [&](char16_t unit) {
    if (k < capacity) out[k] = unit;
    ++k;
  };
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      put(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t length = DecodeSequence(s + i, n - i, &cp);
    if (length == 0) {
      put(static_cast<char16_t>(kByteEscape + c));
      ++i;
    } else if (cp >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      i += length;
    } else {
      put(static_cast<char16_t>(cp));
      i += length;
    }
  }
  return k;
}

/// Encodes n units; writes at most capacity bytes and returns the number of
/// bytes the whole text needs. An escaped byte gives back that byte; any other
/// lone surrogate gives replacement (and sets *usedDefault).
size_t Utf16ToUtf8(const WCHAR* s, size_t n, char* out, size_t capacity, char replacement = '?',
                   bool* usedDefault = nullptr) {
  size_t k = 0;
  auto put = [&](unsigned value) {
    if (k < capacity) out[k] = static_cast<char>(value);
    ++k;
  };
  for (size_t i = 0; i < n; ++i) {
    const char32_t c = s[i];
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else if (c >= kByteEscape + 0x80 && c <= kByteEscape + 0xFF) {
      put(c - kByteEscape);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(static_cast<unsigned char>(replacement));
      if (usedDefault) *usedDefault = true;
    } else {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return k;
}

size_t WideLength(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

WString Widen(const char* text, size_t n) {
  WString out(Utf8ToUtf16(text, n, nullptr, 0), u'\0');
  Utf8ToUtf16(text, n, out.data(), out.size());
  return out;
}

/// A path in UTF-8, NUL-terminated, on the stack: the calls on files make no
/// heap allocation. Every UTF-16 unit takes at most three bytes.
struct NarrowPath {
  char text[3 * kPathLimit + 1];
  size_t length = 0;
};

/// False (errno set) for a missing, empty or too long path.
bool Narrow(LPCWSTR path, NarrowPath* out) {
  if (path == nullptr || path[0] == 0) {
    errno = ENOENT;
    return false;
  }
  const size_t n = WideLength(path);
  const size_t need = Utf16ToUtf8(path, n, out->text, sizeof out->text - 1);
  if (need > sizeof out->text - 1) {
    errno = ENAMETOOLONG;
    return false;
  }
  out->text[need] = 0;
  out->length = need;
  return true;
}

/// Drops the slashes at the end of a path, keeping a lone root slash.
void StripTrailingSlashes(NarrowPath* p) {
  while (p->length > 1 && p->text[p->length - 1] == '/') p->text[--p->length] = 0;
}

// --- Time --------------------------------------------------------------------

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
/// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr int64_t kEpochDelta = 11644473600;
/// Days from 1970-01-01 back to 1601-01-01.
constexpr int64_t kDays1601 = -134774;

uint64_t TicksOf(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

void SetTicks(FILETIME* t, uint64_t ticks) {
  t->dwLowDateTime = static_cast<DWORD>(ticks);
  t->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

/// A Unix time to ticks since 1601; a time before 1601 gives 0.
uint64_t TicksFromUnix(int64_t seconds, int64_t nanoseconds) {
  if (seconds < -kEpochDelta) return 0;
  const uint64_t since1601 = static_cast<uint64_t>(seconds + kEpochDelta);
  if (since1601 > (UINT64_MAX - 9999999) / kTicksPerSecond) return UINT64_MAX;
  return since1601 * kTicksPerSecond + static_cast<uint64_t>(nanoseconds / 100);
}

// Proleptic Gregorian day counts relative to 1970-01-01 (H. Hinnant's
// algorithms); exact over the whole FILETIME range, unlike gmtime.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool IsValidSystemTime(const SYSTEMTIME& t) {
  static constexpr unsigned char kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1) return false;
  const unsigned days = kMonthDays[t.wMonth - 1] + (t.wMonth == 2 && IsLeapYear(t.wYear) ? 1 : 0);
  return t.wDay <= days && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

// --- Lower case ----------------------------------------------------------------

struct LowerRun {
  uint16_t first;
  uint16_t last;
  uint8_t stride;
  int32_t delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "lower_case_table.inc"
};

WCHAR LowerUnit(WCHAR c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c;
  const auto* end = std::end(kLowerRuns);
  const auto* it = std::upper_bound(std::begin(kLowerRuns), end, c,
                                    [](WCHAR v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<WCHAR>(c + it->delta);
}

// --- Console -----------------------------------------------------------------

HANDLE HandleOfFd(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1); }

int FdOfHandle(HANDLE h) {
  const intptr_t v = reinterpret_cast<intptr_t>(h);
  return (v >= 1 && v <= INT_MAX) ? static_cast<int>(v - 1) : -1;
}

/// isatty, asked once per standard stream: a redirected run would otherwise
/// pay one more system call for every line.
bool IsTerminal(int fd) {
  static signed char known[3] = {-1, -1, -1};
  if (fd < 0 || fd > 2) return fd >= 0 && isatty(fd);
  if (known[fd] < 0) known[fd] = isatty(fd) ? 1 : 0;
  return known[fd] == 1;
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// --- Command line --------------------------------------------------------------

WCHAR* g_commandLine = nullptr;

/// `"arg0" "arg1" ...`, each argument with its double quotes removed: cut by the
/// program's rules this gives back exactly the arguments, an empty one included.
void BuildCommandLine(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += '"';
    for (char c : args[i])
      if (c != '"') text += c;
    text += '"';
  }
  const size_t n = Utf8ToUtf16(text.data(), text.size(), nullptr, 0);
  // Lives for the whole process, as the system's own command line does.
  auto* line = new WCHAR[n + 1];
  Utf8ToUtf16(text.data(), text.size(), line, n);
  line[n] = 0;
  g_commandLine = line;
}

// glibc hands (argc, argv, envp) to the functions of .init_array. The text is
// built here, before main, because main may rearrange argv (test runners do).
__attribute__((constructor)) void SaveCommandLine(int argc, char** argv, char**) {
  if (argc <= 0 || argv == nullptr) return;
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);
  BuildCommandLine(args);
}

void ReadProcCommandLine() {
  std::vector<std::string> args;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
    close(fd);
    for (size_t start = 0; start < all.size();) {
      const size_t end = all.find('\0', start);
      const size_t stop = end == std::string::npos ? all.size() : end;
      args.emplace_back(all, start, stop - start);
      start = stop + 1;
    }
  }
  BuildCommandLine(args);
}

// --- Open directories ------------------------------------------------------------

struct Search;

struct OpenDir {
  std::string path;  // UTF-8, ends in '/'; exactly as the program names it
  int fd = -1;
  dev_t dev = 0;
  bool devKnown = false;
  int searches = 0;      // open searches listing this directory
  bool fdInUse = false;  // one of them reads fd itself
  bool detached = false; // removed or renamed: no longer found by its path
  Search* reader = nullptr;  // the search that reads fd itself
};

// The walk lists each directory twice: its files, then at once every entry
// for the subdirectories. When the files search read the whole directory in
// one read and this process changed nothing in it since but the entries it
// removed (marked in the copy), the names search that follows reads this copy
// instead of the directory. One copy at a time; any other search drops it.
struct KeptListing {
  OpenDir* dir = nullptr;
  std::vector<char> bytes;
};
KeptListing& g_kept = *new KeptListing;

// The registry and the spare records live as long as the process (never
// destroyed at exit, so nothing they hold is ever unreachable).
std::vector<OpenDir*>& g_dirs = *new std::vector<OpenDir*>;       // most recently opened last
std::vector<OpenDir*>& g_spareDirs = *new std::vector<OpenDir*>;  // records kept for reuse

bool IsPrefix(const std::string& prefix, const char* text, size_t n) {
  return prefix.size() <= n && memcmp(prefix.data(), text, prefix.size()) == 0;
}

OpenDir* FindDir(const char* dir, size_t n) {
  for (auto it = g_dirs.rbegin(); it != g_dirs.rend(); ++it)
    if (!(*it)->detached && (*it)->path.size() == n && memcmp((*it)->path.data(), dir, n) == 0) return *it;
  return nullptr;
}

/// The registered directory with the longest path that dir (ending in '/')
/// begins with.
OpenDir* DeepestAncestor(const char* dir, size_t n) {
  OpenDir* best = nullptr;
  for (OpenDir* d : g_dirs)
    if (!d->detached && IsPrefix(d->path, dir, n) && (!best || d->path.size() > best->path.size())) best = d;
  return best;
}

void DropDir(OpenDir* d) {
  close(d->fd);
  g_dirs.erase(std::find(g_dirs.begin(), g_dirs.end(), d));
  d->path.clear();  // keeps its capacity for the next directory
  d->fd = -1;
  d->dev = 0;
  if (g_kept.dir == d) g_kept.dir = nullptr;
  d->devKnown = d->fdInUse = d->detached = false;
  d->searches = 0;
  d->reader = nullptr;
  g_spareDirs.push_back(d);
}

/// Closes the idle directories that dir (ending in '/') does not lie below: a
/// directory whose search has closed stays open only while the walk is still
/// below it, ready for its next pass.
void EvictFor(const char* dir, size_t n) {
  for (size_t i = g_dirs.size(); i-- > 0;) {
    OpenDir* d = g_dirs[i];
    if (d->searches == 0 && !IsPrefix(d->path, dir, n)) DropDir(d);
  }
}

/// After a removal or rename of path: its directory and everything below no
/// longer answer to their old paths.
void DetachBelow(const char* path, size_t n) {
  while (n > 1 && path[n - 1] == '/') --n;
  for (size_t i = g_dirs.size(); i-- > 0;) {
    OpenDir* d = g_dirs[i];
    if (d->path.size() > n && memcmp(d->path.data(), path, n) == 0 && d->path[n] == '/') {
      if (d->searches == 0)
        DropDir(d);
      else
        d->detached = true;
    }
  }
}

/// Where a call on an entry goes: the directory to work relative to and the
/// name relative to it.
struct Entry {
  int dirfd = AT_FDCWD;
  const char* name = nullptr;
  int ownedFd = -1;
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    if (ownedFd >= 0) close(ownedFd);
  }
};

/// Maps a path to its directory: a registered directory's descriptor when the
/// path lies below one (the components between are opened one by one without
/// following links), else the path itself against the current directory.
bool ResolveEntry(const NarrowPath& p, Entry* e) {
  const char* text = p.text;
  e->dirfd = AT_FDCWD;
  e->name = text;
  const char* slash = static_cast<const char*>(memrchr(text, '/', p.length));
  if (slash == nullptr || slash == text + p.length - 1) return true;
  const size_t dirLength = static_cast<size_t>(slash - text) + 1;
  OpenDir* d = DeepestAncestor(text, dirLength);
  if (d == nullptr) return true;
  e->name = slash + 1;
  int fd = d->fd;
  for (size_t i = d->path.size(); i < dirLength;) {
    size_t j = i;
    while (text[j] != '/') ++j;
    const size_t length = j - i;
    if (length == 0 || (length == 1 && text[i] == '.')) {
      i = j + 1;
      continue;
    }
    char component[NAME_MAX + 1];
    if (length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(component, text + i, length);
    component[length] = 0;
    const int next = openat(fd, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    if (e->ownedFd >= 0) close(e->ownedFd);
    e->ownedFd = next;
    if (next < 0) {
      errno = saved;
      return false;
    }
    fd = next;
    i = j + 1;
  }
  e->dirfd = fd;
  return true;
}

/// openat, and on running out of descriptors (a deep walk holds one per
/// level) once more after raising the soft limit to the hard one.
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

// --- Searches ------------------------------------------------------------------

constexpr uint32_t kSearchMagic = 0x5EA4C4ED;
constexpr size_t kListBufferSize = 32 * 1024;
constexpr DWORD kReparseTagMountPoint = 0xA0000003;
constexpr DWORD kReparseTagSymlink = 0xA000000C;
// d_type of a listed entry that this process has removed since.
constexpr unsigned char kRemovedEntry = 0xFF;

struct Search {
  uint32_t magic = kSearchMagic;
  OpenDir* dir = nullptr;  // the registered directory listed; nullptr otherwise
  int fd = -1;             // the descriptor read
  bool ownFd = false;
  bool single = false;     // a direct lookup: its one entry is already out
  bool namesOnly = false;
  bool matchAll = false;
  bool eof = false;
  dev_t dev = 0;           // the listed directory's device, without dir
  bool devKnown = false;
  size_t pos = 0;
  size_t end = 0;
  int reads = 0;           // reads of the directory that gave entries
  size_t lastRecord = 0;   // where the entry handed out last lies in buffer
  bool changed = false;    // this process changed the directory while it was read
  WString pattern;
  WCHAR name[MAX_PATH];
  alignas(8) char buffer[kListBufferSize];
};

std::vector<Search*>& g_spareSearches = *new std::vector<Search*>;

Search* NewSearch() {
  if (g_spareSearches.empty()) return new Search;
  Search* s = g_spareSearches.back();
  g_spareSearches.pop_back();
  return s;
}

void CloseSearch(Search* s) {
  if (s->ownFd) close(s->fd);
  if (OpenDir* d = s->dir) {
    if (!s->ownFd) {
      d->fdInUse = false;
      d->reader = nullptr;
      if (!s->namesOnly && s->eof && s->reads == 1 && !s->changed) {
        g_kept.dir = d;
        g_kept.bytes.assign(s->buffer, s->buffer + s->end);
      }
    }
    if (--d->searches == 0 && d->detached) DropDir(d);
  }
  s->reads = 0;
  s->lastRecord = 0;
  s->changed = false;
  s->dir = nullptr;
  s->fd = -1;
  s->ownFd = s->single = s->namesOnly = s->matchAll = s->eof = s->devKnown = false;
  s->pos = s->end = 0;
  if (g_spareSearches.size() < 64)
    g_spareSearches.push_back(s);
  else
    delete s;
}

Search* SearchOf(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* s = static_cast<Search*>(h);
  return s->magic == kSearchMagic ? s : nullptr;
}

/// Opens the directory dir (its path, ending in '/', n bytes) for listing by s.
bool OpenForListing(const char* dir, size_t n, bool namesOnly, Search* s) {
  OpenDir* const kept = g_kept.dir;
  g_kept.dir = nullptr;
  if (n == 0) {  // a bare pattern: the current directory
    s->fd = OpenAt(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    s->ownFd = true;
    return s->fd >= 0;
  }
  EvictFor(dir, n);
  if (OpenDir* d = FindDir(dir, n)) {
    if (!d->fdInUse && namesOnly && d == kept) {
      memcpy(s->buffer, g_kept.bytes.data(), g_kept.bytes.size());
      s->end = g_kept.bytes.size();
      s->eof = true;
      d->fdInUse = true;
      d->reader = s;
      s->fd = d->fd;
    } else if (!d->fdInUse) {
      if (lseek(d->fd, 0, SEEK_SET) < 0) return false;
      d->fdInUse = true;
      d->reader = s;
      s->fd = d->fd;
    } else {  // listed already by an open search: a descriptor of its own
      s->fd = OpenAt(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (s->fd < 0) return false;
      s->ownFd = true;
    }
    ++d->searches;
    s->dir = d;
    return true;
  }
  NarrowPath p;
  memcpy(p.text, dir, n);
  p.text[n] = 0;
  p.length = n;
  StripTrailingSlashes(&p);
  Entry e;
  int fd;
  if (p.length == 1 && p.text[0] == '/') {
    fd = OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    if (!ResolveEntry(p, &e)) return false;
    // Below a registered directory a link is never followed; a directory
    // outside them (the base directory) is opened as the user named it.
    const int nofollow = e.dirfd == AT_FDCWD ? 0 : O_NOFOLLOW;
    fd = OpenAt(e.dirfd, e.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  }
  if (fd < 0) return false;
  OpenDir* d;
  if (g_spareDirs.empty()) {
    d = new OpenDir;
  } else {
    d = g_spareDirs.back();
    g_spareDirs.pop_back();
  }
  d->path.assign(dir, n);
  d->fd = fd;
  d->searches = 1;
  d->fdInUse = true;
  d->reader = s;
  g_dirs.push_back(d);
  s->dir = d;
  s->fd = fd;
  return true;
}

bool ListedDevice(Search* s, dev_t* dev) {
  bool* known = s->dir ? &s->dir->devKnown : &s->devKnown;
  dev_t* value = s->dir ? &s->dir->dev : &s->dev;
  if (!*known) {
    struct stat st;
    if (fstat(s->fd, &st) != 0) return false;
    *value = st.st_dev;
    *known = true;
  }
  *dev = *value;
  return true;
}

bool IsDotName(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

/// A directory that is the root of a mount, or (where the listing is known)
/// on another device than the directory listed.
bool IsMountPoint(const struct statx& sx, Search* listing) {
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
  dev_t listed;
  return listing && ListedDevice(listing, &listed) && makedev(sx.stx_dev_major, sx.stx_dev_minor) != listed;
}

/// Attributes of an entry from its own (not followed) status; baseName is its
/// last component, for the hidden rule.
DWORD AttributesOf(const struct statx& sx, int dirfd, const char* name, const char* baseName, Search* listing,
                   DWORD* reparseTag) {
  const mode_t mode = sx.stx_mode;
  DWORD a = 0;
  *reparseTag = 0;
  if (S_ISDIR(mode)) {
    a = FILE_ATTRIBUTE_DIRECTORY;
    if (!IsDotName(baseName) && IsMountPoint(sx, listing)) {
      a |= FILE_ATTRIBUTE_REPARSE_POINT;
      *reparseTag = kReparseTagMountPoint;
    }
  } else if (S_ISLNK(mode)) {
    a = FILE_ATTRIBUTE_REPARSE_POINT;
    *reparseTag = kReparseTagSymlink;
    struct stat target;
    if (fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (!S_ISREG(mode)) {
    a = FILE_ATTRIBUTE_DEVICE;  // FIFO, socket, device: never a file to select
  }
  if (!S_ISLNK(mode) && !(mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (baseName[0] == '.' && !IsDotName(baseName)) a |= FILE_ATTRIBUTE_HIDDEN;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

uint64_t TicksOf(const struct statx_timestamp& t) { return TicksFromUnix(t.tv_sec, t.tv_nsec); }

constexpr unsigned kFullMask = STATX_BASIC_STATS | STATX_BTIME;
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

/// Fills everything but the name from the entry's own status. False when it
/// cannot be read (it has gone since it was listed).
bool Describe(int dirfd, const char* name, const char* baseName, Search* listing, bool full,
              WIN32_FIND_DATAW* data) {
  struct statx sx;
  if (statx(dirfd, name, kStatFlags, full ? kFullMask : STATX_TYPE | STATX_MODE, &sx) != 0) return false;
  data->dwFileAttributes = AttributesOf(sx, dirfd, name, baseName, listing, &data->dwReserved0);
  data->dwReserved1 = 0;
  data->cAlternateFileName[0] = 0;
  if (!full) {
    data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = FILETIME{0, 0};
    data->nFileSizeHigh = data->nFileSizeLow = 0;
    return true;
  }
  // The change time is never earlier than the creation, so where the file
  // system keeps no birth time, /created cannot select a file early.
  SetTicks(&data->ftCreationTime, TicksOf((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime));
  SetTicks(&data->ftLastAccessTime, TicksOf(sx.stx_atime));
  SetTicks(&data->ftLastWriteTime, TicksOf(sx.stx_mtime));
  const uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return true;
}

/// The names-only search: d_type answers for most entries; a status is read
/// only for a directory (is it a mount point?), a link (does it point to a
/// directory?) and an entry of unknown type.
bool DescribeByType(Search* s, unsigned char type, const char* name, WIN32_FIND_DATAW* data) {
  DWORD a;
  DWORD tag = 0;
  switch (type) {
    case DT_DIR:
      if (!IsDotName(name)) return Describe(s->fd, name, name, s, false, data);
      a = FILE_ATTRIBUTE_DIRECTORY;
      break;
    case DT_LNK: {
      a = FILE_ATTRIBUTE_REPARSE_POINT;
      tag = kReparseTagSymlink;
      struct stat target;
      if (fstatat(s->fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
      break;
    }
    case DT_UNKNOWN:
      return Describe(s->fd, name, name, s, false, data);
    case DT_REG:
      a = 0;
      break;
    default:
      a = FILE_ATTRIBUTE_DEVICE;
      break;
  }
  if (name[0] == '.' && !IsDotName(name)) a |= FILE_ATTRIBUTE_HIDDEN;
  data->dwFileAttributes = a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
  data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = FILETIME{0, 0};
  data->nFileSizeHigh = data->nFileSizeLow = 0;
  data->dwReserved0 = tag;
  data->dwReserved1 = 0;
  data->cAlternateFileName[0] = 0;
  return true;
}

/// The next entry that matches, handed out as it is read.
bool NextEntry(Search* s, WIN32_FIND_DATAW* data) {
  for (;;) {
    if (s->pos >= s->end) {
      if (s->eof) return false;
      ssize_t n;
      do n = getdents64(s->fd, s->buffer, sizeof s->buffer);
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        s->eof = true;
        return false;
      }
      s->pos = 0;
      s->end = static_cast<size_t>(n);
      ++s->reads;
    }
    const size_t recordPos = s->pos;
    const auto* record = reinterpret_cast<const struct dirent64*>(s->buffer + s->pos);
    s->pos += record->d_reclen;
    if (record->d_type == kRemovedEntry) continue;
    const char* name = record->d_name;
    const size_t length = Utf8ToUtf16(name, strlen(name), s->name, MAX_PATH - 1);
    if (length > MAX_PATH - 1) continue;  // cFileName cannot hold it
    if (!s->matchAll && !MatchesPattern(s->name, length, s->pattern.data(), s->pattern.size(), false)) continue;
    const bool described = s->namesOnly ? DescribeByType(s, record->d_type, name, data)
                                        : Describe(s->fd, name, name, s, true, data);
    if (!described) continue;
    memcpy(data->cFileName, s->name, length * sizeof(WCHAR));
    data->cFileName[length] = 0;
    s->lastRecord = recordPos;
    return true;
  }
}

HANDLE StartSearch(LPCWSTR path, WIN32_FIND_DATAW* data, bool namesOnly) {
  if (path == nullptr || data == nullptr) return INVALID_HANDLE_VALUE;
  const size_t wideLength = WideLength(path);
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
    if (patternLength > MAX_PATH - 1 || !ResolveEntry(p, &e) ||
        !Describe(e.dirfd, e.name, baseName, nullptr, !namesOnly, data)) {
      CloseSearch(s);
      return INVALID_HANDLE_VALUE;
    }
    memcpy(data->cFileName, pattern, patternLength * sizeof(WCHAR));
    data->cFileName[patternLength] = 0;
    s->single = true;
    return s;
  }
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  const size_t dirLength = slash ? static_cast<size_t>(slash - p.text) + 1 : 0;
  if (!OpenForListing(p.text, dirLength, namesOnly, s)) {
    const int saved = errno;
    CloseSearch(s);
    errno = saved;
    return INVALID_HANDLE_VALUE;
  }
  s->pattern.assign(pattern, patternLength);
  s->matchAll = s->pattern == u"*" || s->pattern == u"*.*";
  s->namesOnly = namesOnly;
  if (!NextEntry(s, data)) {
    CloseSearch(s);
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  return s;
}

/// The registered directory whose own descriptor is dirfd, if any.
OpenDir* DirOfFd(int dirfd) {
  if (dirfd == AT_FDCWD) return nullptr;
  for (OpenDir* d : g_dirs)
    if (d->fd == dirfd) return d;
  return nullptr;
}

/// Something in the directory changed through this process: no listing of it
/// read so far tells what a new search would read.
void NoteChanged(int dirfd) {
  if (OpenDir* d = DirOfFd(dirfd)) {
    if (g_kept.dir == d) g_kept.dir = nullptr;
    if (d->reader) d->reader->changed = true;
  }
}

/// name left the directory. When it is the entry that the directory's search
/// handed out last (the walk acts on each file as it is listed), the listing
/// being read stays true without it; any other removal is a change.
void NoteRemoved(int dirfd, const char* name) {
  OpenDir* d = DirOfFd(dirfd);
  if (d == nullptr) return;
  Search* s = d->reader;
  auto* record = s ? reinterpret_cast<struct dirent64*>(s->buffer + s->lastRecord) : nullptr;
  if (record && s->end > s->lastRecord && strcmp(record->d_name, name) == 0 && record->d_type != kRemovedEntry) {
    record->d_type = kRemovedEntry;
    return;
  }
  NoteChanged(dirfd);
}

// --- Moving across file systems --------------------------------------------------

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

/// The move across file systems: a copy beside the destination, made durable,
/// renamed over it, and only then the source removed. Any failure undoes the
/// copy and leaves source and destination as they were.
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

}  // namespace

// --- Process and console -------------------------------------------------------

LPWSTR GetCommandLineW() {
  if (g_commandLine == nullptr) ReadProcCommandLine();
  return g_commandLine;
}

HANDLE GetStdHandle(DWORD stdHandle) {
  // A reader that went away makes a write fail, as on Windows, instead of
  // ending the run in the middle of the walk.
  signal(SIGPIPE, SIG_IGN);
  if (stdHandle == STD_OUTPUT_HANDLE) return HandleOfFd(1);
  if (stdHandle == STD_ERROR_HANDLE) return HandleOfFd(2);
  return INVALID_HANDLE_VALUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL) { return TRUE; }

BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD chars, LPDWORD written, LPVOID) {
  const int fd = FdOfHandle(console);
  if (written) *written = 0;
  if (fd < 0 || !IsTerminal(fd) || (buffer == nullptr && chars > 0)) return FALSE;
  const auto* text = static_cast<const WCHAR*>(buffer);
  char local[1024];
  std::unique_ptr<char[]> heap;
  char* bytes = local;
  const size_t need = Utf16ToUtf8(text, chars, local, sizeof local);
  if (need > sizeof local) {
    heap.reset(new char[need]);
    bytes = heap.get();
    Utf16ToUtf8(text, chars, bytes, need);
  }
  if (!WriteAll(fd, bytes, need)) return FALSE;
  if (written) *written = chars;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPVOID) {
  const int fd = FdOfHandle(file);
  if (written) *written = 0;
  if (fd < 0) return FALSE;
  ssize_t n;
  do n = write(fd, buffer, bytes);
  while (n < 0 && errno == EINTR);
  if (n < 0) return FALSE;
  if (written) *written = static_cast<DWORD>(n);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE) { return TRUE; }

void ExitProcess(UINT exitCode) { exit(static_cast<int>(exitCode)); }

// --- Time ----------------------------------------------------------------------

void GetSystemTimeAsFileTime(FILETIME* now) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  SetTicks(now, TicksFromUnix(ts.tv_sec, ts.tv_nsec));
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (utc == nullptr || local == nullptr) return FALSE;
  const time_t now = time(nullptr);
  tm parts{};
  if (localtime_r(&now, &parts) == nullptr) return FALSE;
  // Plain 64-bit arithmetic, as Windows does: a stamp near 1601 west of UTC
  // becomes a small negative number when read as signed.
  const uint64_t bias = static_cast<uint64_t>(static_cast<int64_t>(parts.tm_gmtoff) * kTicksPerSecond);
  SetTicks(local, TicksOf(*utc) + bias);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out) {
  if (time == nullptr || out == nullptr) return FALSE;
  const uint64_t ticks = TicksOf(*time);
  if (ticks >> 63) return FALSE;
  const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
  const uint64_t rest = ticks % kTicksPerDay;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days + kDays1601, &year, &month, &day);
  out->wYear = static_cast<WORD>(year);
  out->wMonth = static_cast<WORD>(month);
  out->wDay = static_cast<WORD>(day);
  out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  out->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  out->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
  out->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  out->wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* out) {
  if (time == nullptr || out == nullptr || !IsValidSystemTime(*time)) return FALSE;
  const int64_t days = DaysFromCivil(time->wYear, time->wMonth, time->wDay) - kDays1601;
  const int64_t seconds = ((days * 24 + time->wHour) * 60 + time->wMinute) * 60 + time->wSecond;
  SetTicks(out, static_cast<uint64_t>(seconds) * kTicksPerSecond + uint64_t{time->wMilliseconds} * 10000);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  if (zone != nullptr || utc == nullptr || local == nullptr || !IsValidSystemTime(*utc)) return FALSE;
  const int64_t days = DaysFromCivil(utc->wYear, utc->wMonth, utc->wDay);
  const time_t seconds = static_cast<time_t>(((days * 24 + utc->wHour) * 60 + utc->wMinute) * 60 + utc->wSecond);
  tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return FALSE;
  const long year = parts.tm_year + 1900L;
  if (year < 1601 || year > 30827) return FALSE;
  local->wYear = static_cast<WORD>(year);
  local->wMonth = static_cast<WORD>(parts.tm_mon + 1);
  local->wDay = static_cast<WORD>(parts.tm_mday);
  local->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  local->wHour = static_cast<WORD>(parts.tm_hour);
  local->wMinute = static_cast<WORD>(parts.tm_min);
  local->wSecond = static_cast<WORD>(parts.tm_sec);
  local->wMilliseconds = utc->wMilliseconds;
  return TRUE;
}

// --- Text ----------------------------------------------------------------------

LPWSTR CharLowerW(LPWSTR text) {
  if (text == nullptr) return text;
  for (WCHAR* c = text; *c; ++c) *c = LowerUnit(*c);
  return text;
}

int MultiByteToWideChar(UINT, DWORD flags, LPCSTR text, int length, LPWSTR out, int outLength) {
  if (flags != 0 || text == nullptr || length == 0 || length < -1 || outLength < 0 || (outLength > 0 && !out))
    return 0;
  const size_t n = length == -1 ? strlen(text) + 1 : static_cast<size_t>(length);
  const size_t capacity = static_cast<size_t>(outLength);
  const size_t need = Utf8ToUtf16(text, n, out, capacity);
  if (need > INT_MAX || (outLength > 0 && need > capacity)) return 0;
  return static_cast<int>(need);
}

int WideCharToMultiByte(UINT, DWORD flags, LPCWSTR text, int length, LPSTR out, int outLength, LPCSTR defaultChar,
                        BOOL* usedDefault) {
  if (usedDefault) *usedDefault = FALSE;
  if (flags != 0 || text == nullptr || length == 0 || length < -1 || outLength < 0 || (outLength > 0 && !out))
    return 0;
  const size_t n = length == -1 ? WideLength(text) + 1 : static_cast<size_t>(length);
  const size_t capacity = static_cast<size_t>(outLength);
  bool replaced = false;
  const size_t need = Utf16ToUtf8(text, n, out, capacity, defaultChar ? defaultChar[0] : '?', &replaced);
  if (usedDefault) *usedDefault = replaced ? TRUE : FALSE;
  if (need > INT_MAX || (outLength > 0 && need > capacity)) return 0;
  return static_cast<int>(need);
}

// --- Paths and files -----------------------------------------------------------

DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (filePart) *filePart = nullptr;
  if (path == nullptr || path[0] == 0) return 0;
  WString full;
  if (path[0] != u'/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    full = Widen(cwd, strlen(cwd));
    full += u'/';
  }
  full += path;
  // Repeated slashes and "." components go; ".." stays, since folding it
  // can name another directory where a link is involved. A path that ends in
  // a slash or in "." names a directory and keeps its final slash.
  size_t lastEnd = full.size();
  while (lastEnd > 0 && full[lastEnd - 1] == u'/') --lastEnd;
  size_t lastStart = lastEnd;
  while (lastStart > 0 && full[lastStart - 1] != u'/') --lastStart;
  const bool endsAtDirectory = full.back() == u'/' || (lastEnd - lastStart == 1 && full[lastStart] == u'.');
  WString folded = u"/";
  for (size_t i = 0, n = full.size(); i < n;) {
    while (i < n && full[i] == u'/') ++i;
    const size_t start = i;
    while (i < n && full[i] != u'/') ++i;
    const size_t length = i - start;
    if (length == 0 || (length == 1 && full[start] == u'.')) continue;
    if (folded.back() != u'/') folded += u'/';
    folded.append(full, start, length);
  }
  if (endsAtDirectory && folded.back() != u'/') folded += u'/';
  const size_t length = folded.size();
  if (length + 1 > bufferLength || buffer == nullptr) return static_cast<DWORD>(length + 1);
  memcpy(buffer, folded.c_str(), (length + 1) * sizeof(WCHAR));
  if (filePart && folded.back() != u'/') *filePart = buffer + folded.rfind(u'/') + 1;
  return static_cast<DWORD>(length);
}

DWORD GetFileAttributesW(LPCWSTR path) {
  NarrowPath p;
  if (!Narrow(path, &p)) return INVALID_FILE_ATTRIBUTES;
  StripTrailingSlashes(&p);
  Entry e;
  if (!ResolveEntry(p, &e)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (fstatat(e.dirfd, e.name, &st, 0) != 0) return INVALID_FILE_ATTRIBUTES;
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : S_ISREG(st.st_mode) ? 0 : FILE_ATTRIBUTE_DEVICE;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  const char* baseName = slash ? slash + 1 : p.text;
  if (baseName[0] == '.' && !IsDotName(baseName)) a |= FILE_ATTRIBUTE_HIDDEN;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  NarrowPath p;
  if (!Narrow(path, &p)) return FALSE;
  Entry e;
  if (!ResolveEntry(p, &e)) return FALSE;
  struct stat st;
  if (fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FALSE;
  if (S_ISLNK(st.st_mode)) return TRUE;  // a link has no permission bits of its own
  const mode_t bits = st.st_mode & 07777;
  const mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? bits & ~mode_t{S_IWUSR} : bits | S_IWUSR;
  if (wanted == bits) return TRUE;
  // Never through a link that took the entry's place since the lookup.
  if (fchmodat(e.dirfd, e.name, wanted, AT_SYMLINK_NOFOLLOW) == 0) return TRUE;
  return (errno == EOPNOTSUPP || errno == ENOTSUP) ? TRUE : FALSE;
}

BOOL DeleteFileW(LPCWSTR path) {
  NarrowPath p;
  if (!Narrow(path, &p)) return FALSE;
  Entry e;
  if (!ResolveEntry(p, &e)) return FALSE;
  // unlink removes a link itself and fails on a directory (EISDIR).
  if (unlinkat(e.dirfd, e.name, 0) != 0) return FALSE;
  NoteRemoved(e.dirfd, e.name);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  NarrowPath source, target;
  if (!Narrow(from, &source) || !Narrow(to, &target)) return FALSE;
  Entry f, t;
  if (!ResolveEntry(source, &f) || !ResolveEntry(target, &t)) return FALSE;
  // The common case, a new name, costs one call; the destination is looked
  // at only when it exists (a directory is never replaced) or the move
  // crosses file systems.
  int renamed = renameat2(f.dirfd, f.name, t.dirfd, t.name, RENAME_NOREPLACE);
  if (renamed != 0 && errno != EXDEV) {
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return FALSE;
    struct stat dest;
    const bool exists = fstatat(t.dirfd, t.name, &dest, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(dest.st_mode)) {
      errno = EISDIR;
      return FALSE;
    }
    if (exists && !(flags & MOVEFILE_REPLACE_EXISTING)) {
      errno = EEXIST;
      return FALSE;
    }
    renamed = renameat(f.dirfd, f.name, t.dirfd, t.name);
  }
  if (renamed == 0) {
    DetachBelow(source.text, source.length);
    NoteRemoved(f.dirfd, f.name);
    NoteChanged(t.dirfd);
    return TRUE;
  }
  if (errno != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED)) return FALSE;
  struct stat dest;
  const bool destExists = fstatat(t.dirfd, t.name, &dest, AT_SYMLINK_NOFOLLOW) == 0;
  if (destExists && (S_ISDIR(dest.st_mode) || !(flags & MOVEFILE_REPLACE_EXISTING))) {
    errno = S_ISDIR(dest.st_mode) ? EISDIR : EEXIST;
    return FALSE;
  }
  // The copy works inside the destination's directory, which must be open
  // for the flush of its new entry.
  int toDir = t.dirfd;
  const char* toName = t.name;
  int ownedDir = -1;
  if (toDir == AT_FDCWD) {
    const char* slash = strrchr(t.name, '/');
    if (slash == nullptr) {
      ownedDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (slash == t.name) {
      ownedDir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      std::string dir(t.name, static_cast<size_t>(slash - t.name));
      ownedDir = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (ownedDir < 0) return FALSE;
    toDir = ownedDir;
    toName = slash ? slash + 1 : t.name;
  }
  const bool moved = CopyThenReplace(f.dirfd, f.name, toDir, toName, destExists);
  const int saved = errno;
  NoteChanged(t.dirfd);
  if (moved) {
    NoteRemoved(f.dirfd, f.name);
  } else {
    NoteChanged(f.dirfd);
  }
  if (ownedDir >= 0) close(ownedDir);
  errno = saved;
  return moved ? TRUE : FALSE;
}

BOOL CreateDirectoryW(LPCWSTR path, void* securityAttributes) {
  if (securityAttributes != nullptr) return FALSE;
  NarrowPath p;
  if (!Narrow(path, &p)) return FALSE;
  StripTrailingSlashes(&p);
  Entry e;
  if (!ResolveEntry(p, &e)) return FALSE;
  if (mkdirat(e.dirfd, e.name, 0777) != 0) return FALSE;
  NoteChanged(e.dirfd);
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  NarrowPath p;
  if (!Narrow(path, &p)) return FALSE;
  StripTrailingSlashes(&p);
  Entry e;
  if (!ResolveEntry(p, &e)) return FALSE;
  // rmdir never follows a link at the end of the path: a link fails (ENOTDIR).
  if (unlinkat(e.dirfd, e.name, AT_REMOVEDIR) != 0) return FALSE;
  DetachBelow(p.text, p.length);
  NoteRemoved(e.dirfd, e.name);
  return TRUE;
}

UINT GetDriveTypeW(LPCWSTR) { return DRIVE_NO_ROOT_DIR; }

// --- Directory search ------------------------------------------------------------

HANDLE FindFirstFileW(LPCWSTR path, WIN32_FIND_DATAW* data) { return StartSearch(path, data, false); }

HANDLE FindFirstNameW(LPCWSTR path, WIN32_FIND_DATAW* data) { return StartSearch(path, data, true); }

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
  Search* s = SearchOf(search);
  if (s == nullptr || data == nullptr || s->single) return FALSE;
  return NextEntry(s, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE search) {
  Search* s = SearchOf(search);
  if (s == nullptr) return FALSE;
  CloseSearch(s);
  return TRUE;
}
