// The read-ahead (read_ahead.h): reader threads beside the walk that list the
// directories it will reach and read the status of the names it will
// describe, only so that the walk finds them in the cache.
//
// What the readers do:
// - Their own walk starts at the first directory the walk lists, open again
//   for them (a descriptor of their own, with an offset of its own), and goes
//   the walk's way: depth first, each directory's subdirectories in the order
//   its listing gives them, opened relative to the directory read (no link
//   followed, no mount crossed), and only once the walk goes below the
//   directories it lists. It stays at most kWindow directories ahead of
//   those the walk has listed.
// - A directory read gives its matching names (the walk's pattern) in groups
//   of kGroup, which every reader takes in turn, first come first: so one
//   large directory (the walk reads it from its start) is read by one reader
//   and described by all of them.
// - A status is read with statx into a record that is thrown away.
//
// What they leave alone: every call of the walk, its descriptors and their
// offsets, its signals (blocked in every reader), and the descriptors the
// walk may need: they hold at most a few, out of what the limit leaves beyond
// twice the walk's budget and a reserve, and the first open refused for want
// of descriptors ends the read-ahead. Their calls are not the layer's
// wrappers (calls.h): the failure switch neither counts nor fails them, and
// its build has no readers at all.
#include "platform/linux/read_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/internal.h"

namespace os::detail {

uint32_t g_readAheadCountdown = 0;

namespace {

constexpr unsigned kMostReaders = 8;
constexpr size_t kMostDescriptors = 64;
constexpr size_t kFewestDescriptors = 8;
/// Descriptors left to the process beyond twice the walk's budget: the
/// searches with descriptors of their own, the file acted on, the copies of
/// a move, the report.
constexpr size_t kReserve = 64;
/// Block reads (of 512 bytes, as getrusage counts them) between two looks
/// that show the walk waiting for the disk: 128 KiB.
constexpr long kColdBlocks = 256;
constexpr uint32_t kLongestStride = 16 * 1024;
constexpr size_t kGroup = 64;
constexpr uint64_t kWindow = 512;
constexpr size_t kBufferSize = 32 * 1024;
constexpr size_t kStackSize = 1024 * 1024;

/// A directory the readers hold open, closed by whoever lets go of it last.
struct DirRef {
  int fd = -1;
  dev_t dev = 0;
  std::atomic<int> refs{1};
};

struct Job {
  DirRef* dir = nullptr;    // listing: the directory above; statuses: the directory of the names
  bool list = false;        // a directory to list (names holds its one name), or statuses to read
  bool statuses = true;     // a listing: read the status of its matching names too
  std::vector<char> names;  // NUL-terminated names, one after the other
};

/// A condition on the readers' std::mutex, over the system's own: the
/// program is to run with the C++ library of GCC 11, whose
/// std::condition_variable::wait has another version from GCC 12's.
class Wake {
 public:
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() { pthread_cond_destroy(&cond_); }
  void notify_one() { pthread_cond_signal(&cond_); }
  void notify_all() { pthread_cond_broadcast(&cond_); }
  void wait(std::unique_lock<std::mutex>& hold) { pthread_cond_wait(&cond_, hold.mutex()->native_handle()); }
  void wait_for(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds pause) {
    struct timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    const long long ns = until.tv_nsec + static_cast<long long>(pause.count()) * 1000000LL;
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    pthread_cond_timedwait(&cond_, hold.mutex()->native_handle(), &until);
  }

 private:
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};

struct Shared {
  std::mutex lock;
  Wake wake;
  std::deque<Job> groups;         // statuses to read: first come first
  std::vector<Job> dirs;          // directories to list: the last pushed first
  std::atomic<bool> stop{false};  // set with the lock held, read without it between calls
  bool descend = false;
  bool rootListedFlat = false;  // the first directory was listed before the walk went below it
  uint64_t listed = 0;          // directories the readers have begun to list
  std::atomic<uint64_t> walked{0};
  std::atomic<size_t> fds{0};
  size_t mostFds = 0;
  DirRef* root = nullptr;
  std::shared_ptr<const os::NamePattern> pattern;  // the walk's own, copied
  bool matchAll = false;
};

// The walk's side: touched by the walk's thread alone.
enum class Mode { kUndecided, kAuto, kEager, kOff };
Mode g_mode = Mode::kUndecided;
int g_rootFd = -1;
dev_t g_rootDev = 0;
bool g_descending = false;
bool g_havePattern = false;
std::shared_ptr<const os::NamePattern> g_pattern;
bool g_matchAll = false;
long g_lastBlocks = 0;
uint32_t g_stride = kReadAheadStride;  // steps from this look to the next
uint64_t g_listings = 0;               // directories the walk has begun to list
size_t g_mostFds = 0;
Shared* g_shared = nullptr;  // once the readers run; lives as long as the process

long BlocksRead() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return usage.ru_inblock;
}

/// The descriptors the readers may hold, or 0 where that leaves too few.
size_t DescriptorsFree() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const size_t walk = DirectoryBudget();
  if (walk == 0) return 0;  // a walk without bounds leaves nothing certain
  const size_t most = limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
  const size_t kept = 2 * walk + kReserve;
  if (most <= kept) return 0;
  const size_t free = std::min((most - kept) / 2, kMostDescriptors);
  return free < kFewestDescriptors ? 0 : free;
}

unsigned ReaderCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(static_cast<unsigned>(cpus), 1u, kMostReaders);
}

void Release(Shared* s, DirRef* d) {
  if (d == nullptr || d->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ::close(d->fd);
  s->fds.fetch_sub(1, std::memory_order_relaxed);
  delete d;
}

/// Ends the read-ahead: nothing more is read, every descriptor goes once its
/// reader lets go of it. With the lock held.
void StopLocked(Shared* s) {
  if (s->stop) return;
  s->stop.store(true);
  for (Job& j : s->groups) Release(s, j.dir);
  for (Job& j : s->dirs) Release(s, j.dir);
  s->groups.clear();
  s->dirs.clear();
  Release(s, s->root);
  s->root = nullptr;
  s->wake.notify_all();
}

bool Wanted(const Shared* s, const char* name) {
  if (s->matchAll || s->pattern == nullptr || !s->pattern->CanMatchBytes()) return true;
  return s->pattern->MatchesBytes(name, strlen(name));
}

/// Opens the subdirectory name of d for reading as the walk opens it: no
/// link followed, no mount crossed.
int OpenBelow(const DirRef* d, const char* name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, d->fd, name, &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != E2BIG && errno != EPERM)) return fd;
  fd = ::openat(d->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != d->dev) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

void PushGroup(Shared* s, DirRef* d, std::vector<char>* names) {
  if (names->empty()) return;
  d->refs.fetch_add(1, std::memory_order_relaxed);
  Job j;
  j.dir = d;
  j.names.swap(*names);
  std::lock_guard<std::mutex> hold(s->lock);
  if (s->stop) {
    Release(s, d);
    return;
  }
  s->groups.push_back(std::move(j));
  s->wake.notify_one();
}

void List(Shared* s, Job& job, char* buffer) {
  const char* name = job.names.data();
  if (s->fds.load(std::memory_order_relaxed) >= s->mostFds) return;  // passed over: the walk reads it cold
  s->fds.fetch_add(1, std::memory_order_relaxed);
  const int fd = OpenBelow(job.dir, name);
  if (fd < 0) {
    s->fds.fetch_sub(1, std::memory_order_relaxed);
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
      std::lock_guard<std::mutex> hold(s->lock);
      StopLocked(s);
    }
    return;
  }
  auto* d = new DirRef;
  d->fd = fd;
  d->dev = job.dir->dev;
  bool descend;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    descend = s->descend;
    if (!descend && job.dir == s->root) s->rootListedFlat = true;
  }
  std::vector<char> group;
  std::vector<char> subdirs;
  size_t inGroup = 0;
  for (;;) {
    if (s->stop) break;
    const ssize_t n = ::getdents64(fd, buffer, kBufferSize);
    if (n <= 0) break;
    for (size_t pos = 0; pos < static_cast<size_t>(n);) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer + pos);
      pos += record->d_reclen;
      const char* entry = record->d_name;
      if (entry[0] == '.' && (entry[1] == 0 || (entry[1] == '.' && entry[2] == 0))) continue;
      const size_t length = strlen(entry) + 1;
      const bool mayBeDir = record->d_type == DT_DIR || record->d_type == DT_UNKNOWN;
      if (descend && mayBeDir) subdirs.insert(subdirs.end(), entry, entry + length);
      if (!job.statuses || record->d_type == DT_DIR || !Wanted(s, entry)) continue;
      group.insert(group.end(), entry, entry + length);
      if (++inGroup == kGroup) {
        PushGroup(s, d, &group);
        group.clear();
        inGroup = 0;
      }
    }
  }
  PushGroup(s, d, &group);
  if (!subdirs.empty()) {
    // Pushed last to first, so that the first comes out first.
    std::vector<size_t> starts;
    for (size_t at = 0; at < subdirs.size(); at += strlen(subdirs.data() + at) + 1) starts.push_back(at);
    std::lock_guard<std::mutex> hold(s->lock);
    if (!s->stop) {
      for (size_t i = starts.size(); i-- > 0;) {
        const char* sub = subdirs.data() + starts[i];
        Job j;
        j.dir = d;
        j.list = true;
        j.names.assign(sub, sub + strlen(sub) + 1);
        d->refs.fetch_add(1, std::memory_order_relaxed);
        s->dirs.push_back(std::move(j));
      }
      s->wake.notify_all();
    }
  }
  Release(s, d);
}

void ReadStatuses(Shared* s, const Job& job) {
  struct statx sx;
  for (size_t at = 0; at < job.names.size() && !s->stop; at += strlen(job.names.data() + at) + 1)
    ::statx(job.dir->fd, job.names.data() + at, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_MODE | STATX_MTIME, &sx);
}

void* Reader(void* argument) {
  auto* s = static_cast<Shared*>(argument);
  auto* buffer = static_cast<char*>(malloc(kBufferSize));
  if (buffer == nullptr) return nullptr;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(s->lock);
      for (;;) {
        if (s->stop) {
          hold.unlock();
          free(buffer);
          return nullptr;
        }
        if (!s->groups.empty()) {
          job = std::move(s->groups.front());
          s->groups.pop_front();
          break;
        }
        if (!s->dirs.empty()) {
          if (s->listed >= s->walked.load(std::memory_order_relaxed) + kWindow) {
            s->wake.wait_for(hold, std::chrono::milliseconds(2));
            continue;
          }
          job = std::move(s->dirs.back());
          s->dirs.pop_back();
          ++s->listed;
          break;
        }
        s->wake.wait(hold);
      }
    }
    if (job.list)
      List(s, job, buffer);
    else
      ReadStatuses(s, job);
    Release(s, job.dir);
  }
}

/// Starts the readers over the first directory listed.
void Start() {
  g_readAheadCountdown = 0;
  g_mode = Mode::kOff;  // decided for good, whatever follows
  auto* s = new Shared;
  s->mostFds = g_mostFds;
  s->pattern = g_pattern;
  s->matchAll = g_matchAll;
  s->descend = g_descending;
  s->root = new DirRef;
  s->root->fd = g_rootFd;
  s->root->dev = g_rootDev;
  s->fds = 1;
  s->walked = g_listings;
  g_rootFd = -1;
  Job first;
  first.dir = s->root;
  first.list = true;
  first.names = {'.', 0};
  s->root->refs.fetch_add(1, std::memory_order_relaxed);
  s->dirs.push_back(std::move(first));

  // The readers take no signal: every one goes to the walk as without them.
  sigset_t all;
  sigset_t former;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &former);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, kStackSize);
  unsigned started = 0;
  for (unsigned i = ReaderCount(); i > 0; --i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, Reader, s) != 0) break;
    ++started;
  }
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &former, nullptr);
  std::lock_guard<std::mutex> hold(s->lock);
  if (started == 0) {
    StopLocked(s);
    return;
  }
  g_shared = s;
}

#ifdef OLDSWEEP_FAULTS
constexpr bool kFaultSwitch = true;
#else
constexpr bool kFaultSwitch = false;
#endif

void Decide() {
  if (kFaultSwitch) {
    g_mode = Mode::kOff;
    return;
  }
  const char* setting = getenv("OLDSWEEP_READAHEAD");
  g_mode = setting != nullptr && strcmp(setting, "0") == 0   ? Mode::kOff
           : setting != nullptr && strcmp(setting, "1") == 0 ? Mode::kEager
                                                             : Mode::kAuto;
  if (g_mode != Mode::kOff) {
    g_mostFds = DescriptorsFree();
    if (g_mostFds == 0) g_mode = Mode::kOff;
  }
}

/// The readers' own descriptor of the walk's first directory, open as fd.
bool TakeRoot(int fd) {
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (own < 0) return false;
  if (fstat(own, &st) != 0) {
    ::close(own);
    return false;
  }
  g_rootFd = own;
  g_rootDev = st.st_dev;
  return true;
}

void GiveUp() {
  g_mode = Mode::kOff;
  g_readAheadCountdown = 0;
  if (g_rootFd >= 0) ::close(g_rootFd);
  g_rootFd = -1;
}

}  // namespace

void ReadAheadLook() {
  if (g_mode != Mode::kAuto) return;
  const long blocks = BlocksRead();
  if (blocks - g_lastBlocks >= kColdBlocks) {
    Start();
    return;
  }
  // Warm so far: the next look comes later each time, so that a walk that
  // the cache serves throughout asks only a few times in all.
  g_lastBlocks = blocks;
  g_stride = std::min(2 * g_stride, kLongestStride);
  g_readAheadCountdown = g_stride;
}

void ReadAheadListing(int fd, const os::NamePattern& pattern, bool matchAll) {
  ++g_listings;
  if (Shared* s = g_shared) {
    s->walked.store(g_listings, std::memory_order_relaxed);
    return;
  }
  if (g_mode == Mode::kUndecided) Decide();
  if (g_mode == Mode::kOff) return;
  if (!g_havePattern) {
    if (g_rootFd < 0 && !TakeRoot(fd)) return GiveUp();
    g_pattern = pattern.Clone();
    g_matchAll = matchAll;
    g_havePattern = true;
    if (g_mode == Mode::kEager) return Start();
    g_lastBlocks = BlocksRead();
    g_readAheadCountdown = kReadAheadStride;
  }
  ReadAheadStep();
}

void ReadAheadDescending(int fd) {
  if (Shared* s = g_shared) {
    if (g_descending) return;
    g_descending = true;
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->stop) return;
    s->descend = true;
    if (s->rootListedFlat && s->root != nullptr) {
      // The first directory was listed for its files alone: once more, for
      // what lies below it.
      Job again;
      again.dir = s->root;
      again.list = true;
      again.statuses = false;
      again.names = {'.', 0};
      s->root->refs.fetch_add(1, std::memory_order_relaxed);
      s->dirs.push_back(std::move(again));
      s->wake.notify_one();
    }
    return;
  }
  g_descending = true;
  if (g_mode == Mode::kUndecided) Decide();
  if (g_mode == Mode::kOff || g_rootFd >= 0 || g_havePattern) return;
  // The walk lists no file of its first directory (it starts below it): the
  // readers start there all the same.
  if (!TakeRoot(fd)) GiveUp();
}

}  // namespace os::detail
