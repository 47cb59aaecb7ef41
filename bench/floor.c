// floor: the least work that any tool must do for the job that
//     oldsweep DIR/*SUFFIX AGE /recurse [/preview]
// does, on one thread in one pass, as the benchmark's lower bound:
//   - each directory opened once, relative to its parent (O_DIRECTORY |
//     O_NOFOLLOW), and read once with getdents64;
//   - one statx (own status, type, mode and last write) per name that ends in
//     SUFFIX, compared on the raw bytes;
//   - subdirectories known from d_type (a statx only for DT_UNKNOWN);
//   - one unlinkat per selected file when deleting; or, with -x, the exact
//     delete that oldsweep's Linux build makes: the file renamed to a private
//     name of the run in its directory (renameat2 with RENAME_NOREPLACE), one
//     statx of what stands under the private name, compared with the inode
//     and last write listed (anything else goes back under its name), and an
//     unlinkat of the private name: three calls per file.
// The selection is oldsweep's default one: regular files and links (not a link
// to a directory), not read-only (no owner write bit), not hidden (no leading
// dot), whose last write lies AGE or more local calendar days before today.
// It does not look for mount points below DIR (the benchmark trees have none).
//
// usage: floor [-d | -x [-n]] [-q] [-r] DIR SUFFIX AGE
//   -d  delete the selected files (else only list them)
//   -x  delete them exactly (see above)
//   -n  with -x, a private name of its own for each file, of the length and
//       form of oldsweep's (the run's fields, a count, the file's own name)
//       instead of one name that every take of the run reuses
//   -q  print nothing (else one relative path a line)
//   -r  read ahead through io_uring (built with -DHAVE_LIBURING -luring):
//       the names of the directories ahead of the walk are read first, and
//       the matching names' statx of the directory it is in and of those
//       ahead issued through io_uring, interleaved across the directories,
//       only to bring their inodes into the cache;
//       the walk then makes its own calls as without -r. FLOOR_AHEAD_DIRS
//       (default 64) directories ahead, FLOOR_AHEAD_DEPTH (default 256) calls in
//       flight, FLOOR_AHEAD_CURRENT=0 not the directory the walk is in;
//       FLOOR_AHEAD_PER_DIR at most that many calls for each directory;
//       FLOOR_AHEAD_TASKRUN=1 the ring set up with COOP_TASKRUN, =2 with
//       DEFER_TASKRUN (completions do not interrupt the walk's calls);
//       FLOOR_AHEAD_ONLY=1 no statx of the walk (the read-ahead alone).
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int g_delete, g_exact, g_named, g_quiet, g_ahead;
static const char *g_suffix;
static size_t g_suffix_len;
static long g_today, g_min_age;
static char g_buf[32 * 1024];  // the size glibc's readdir reads with
static char *g_path;           // the relative path of the directory walked (grown as the walk goes deeper)
static size_t g_path_room;
// Names of the subdirectories still to walk, NUL-separated: each level's
// list follows its parent's, so one buffer serves the whole chain.
static char *g_names;
static size_t g_names_used, g_names_room;
static int g_failed;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
static long days_from_civil(long y, long m, long d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The local calendar day of a moment, by the zone rules in force then.
static long local_day(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == NULL) return 0;
  return days_from_civil(tm.tm_year + 1900L, tm.tm_mon + 1L, tm.tm_mday);
}

static void fail(const char *what, size_t len, const char *name) {
  fprintf(stderr, "floor: %s %.*s%s: %s\n", what, (int)len, g_path, name, strerror(errno));
  g_failed = 1;
}

// --- The exact delete (-x) ---------------------------------------------------

static char g_private[300];      // the private name, the same in every directory (without -n)
static size_t g_private_fields;  // -n: the length of its part before the count
static unsigned g_count;

// -n: ".oldsweep-del-PID-START-NS-BOOT-HOST-" (fields of oldsweep's length),
// then the count, '-' and name, where that fits in a name.
static void name_private(const char *name) {
  char *at = g_private + g_private_fields;
  char digits[12];
  int n = 0;
  for (unsigned rest = ++g_count; n == 0 || rest != 0; rest /= 10) digits[n++] = (char)('0' + rest % 10);
  while (n > 0) *at++ = digits[--n];
  *at++ = '-';
  const size_t length = strlen(name);
  if ((size_t)(at - g_private) + length <= 255) {
    memcpy(at, name, length);
    at += length;
  }
  *at = 0;
}

// Takes name under the private name, checks that it is the file listed in
// sx and removes it; 0 when it was not removed.
static int take(int fd, const char *name, const struct statx *listed) {
  if (g_named) name_private(name);
  if (renameat2(fd, name, fd, g_private, RENAME_NOREPLACE) != 0) return 0;
  struct statx now;
  if (statx(fd, g_private, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_MTIME, &now) == 0 &&
      now.stx_ino == listed->stx_ino && now.stx_mtime.tv_sec == listed->stx_mtime.tv_sec &&
      now.stx_mtime.tv_nsec == listed->stx_mtime.tv_nsec && !S_ISDIR(now.stx_mode)) {
    if (unlinkat(fd, g_private, 0) == 0) return 1;
  } else {
    errno = ESTALE;
  }
  const int error = errno;
  renameat2(fd, g_private, fd, name, RENAME_NOREPLACE);  // not the file listed, or not removed: back
  errno = error;
  return 0;
}

// --- The read-ahead (-r) -------------------------------------------------------

static void scout_enter(long index);
static void scout_pump(void);

// The file name in the directory fd, when its name matches.
static void consider(int fd, size_t len, const char *name, const struct statx *sx) {
  const mode_t mode = sx->stx_mode;
  if (S_ISLNK(mode)) {
    struct stat target;
    if (fstatat(fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) return;
  } else if (!S_ISREG(mode) || !(mode & S_IWUSR)) {
    return;
  }
  if (g_today - local_day((time_t)sx->stx_mtime.tv_sec) < g_min_age) return;
  if (g_exact ? !take(fd, name, sx) : g_delete && unlinkat(fd, name, 0) != 0) {
    fail("cannot delete", len, name);
    return;
  }
  if (!g_quiet) {
    fwrite(g_path, 1, len, stdout);
    fputs(name, stdout);
    fputc('\n', stdout);
  }
}

// The walk, without recursion and with no descriptor a level: a directory's
// descriptor is closed as soon as its last subdirectory is open, so a chain of
// any depth holds two at a time (a tree: one for each level with
// subdirectories still to walk), and the relative path grows as it needs,
// beyond PATH_MAX. The walk enters directories in the order of the recursive
// walk (read a directory whole, then walk its subdirectories in turn).
static long g_walked;     // directories the walk has entered, in its order
static int g_ahead_only;  // FLOOR_AHEAD_ONLY=1: the walk makes no statx (the read-ahead alone timed)

struct frame {
  int fd;        // -1 once its last subdirectory is open
  size_t len;    // its relative path is the first len bytes of g_path
  size_t first;  // its subdirectories' names: g_names[first, end)
  size_t end;
  size_t at;  // the next of them to walk
};
static struct frame *g_frames;
static size_t g_frames_used, g_frames_room;

static void path_room(size_t len) {
  if (len <= g_path_room) return;
  g_path_room = 2 * len + (1 << 16);
  if ((g_path = realloc(g_path, g_path_room)) == NULL) abort();
}

// Reads the open directory fd, whose relative path (with a trailing '/', or
// empty for DIR itself) fills the first len bytes of g_path: its files are
// considered, its subdirectories' names kept for the walk; pushes its frame.
static void enter(int fd, size_t len) {
  const size_t first = g_names_used;
  if (g_ahead) scout_enter(g_walked);
  ++g_walked;
  for (;;) {
    if (g_ahead) scout_pump();
    const ssize_t n = getdents64(fd, g_buf, sizeof g_buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", len, "");
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const struct dirent64 *d = (const struct dirent64 *)(g_buf + pos);
      pos += d->d_reclen;
      const char *name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const size_t name_len = strlen(name);
      int is_dir = d->d_type == DT_DIR;
      struct statx sx;
      if (name_len >= g_suffix_len && name[0] != '.' &&
          memcmp(name + name_len - g_suffix_len, g_suffix, g_suffix_len) == 0) {
        if (g_ahead) scout_pump();
        if (g_ahead_only) continue;
        if (statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_MTIME | (g_exact ? STATX_INO : 0),
                  &sx) != 0) {
          fail("cannot stat", len, name);
          continue;
        }
        consider(fd, len, name, &sx);
        if (d->d_type == DT_UNKNOWN) is_dir = S_ISDIR(sx.stx_mode);
      } else if (d->d_type == DT_UNKNOWN) {
        is_dir = statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 && S_ISDIR(sx.stx_mode);
      }
      if (!is_dir) continue;
      if (g_names_used + name_len + 1 > g_names_room) {
        g_names_room = 2 * g_names_room + name_len + 1 + (1 << 16);
        if ((g_names = realloc(g_names, g_names_room)) == NULL) abort();
      }
      memcpy(g_names + g_names_used, name, name_len + 1);
      g_names_used += name_len + 1;
    }
  }
  if (g_frames_used == g_frames_room) {
    g_frames_room = 2 * g_frames_room + 256;
    if ((g_frames = realloc(g_frames, g_frames_room * sizeof *g_frames)) == NULL) abort();
  }
  if (first == g_names_used) {  // no subdirectories
    close(fd);
    fd = -1;
  }
  g_frames[g_frames_used++] = (struct frame){fd, len, first, g_names_used, first};
}

// Walks the open directory fd (DIR itself) and everything below it; closes fd.
static void walk(int fd) {
  enter(fd, 0);
  while (g_frames_used > 0) {
    struct frame *f = &g_frames[g_frames_used - 1];
    if (f->at == f->end) {
      if (f->fd >= 0) close(f->fd);
      g_names_used = f->first;
      --g_frames_used;
      continue;
    }
    const char *name = g_names + f->at;  // g_names moves as the walk below grows it
    const size_t name_len = strlen(name);
    f->at += name_len + 1;
    const int sub = openat(f->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    const size_t len = f->len;
    if (f->at == f->end) {  // its last subdirectory: the walk needs it no more
      close(f->fd);
      f->fd = -1;
    }
    if (sub < 0) {
      errno = error;
      fail("cannot open", len, name);
      continue;
    }
    path_room(len + name_len + 2);
    memcpy(g_path + len, name, name_len);
    g_path[len + name_len] = '/';
    enter(sub, len + name_len + 1);
  }
}

#ifdef HAVE_LIBURING
#include <liburing.h>

// The read-ahead: a second walk in the same order (its own descriptors, one
// a level), a few directories ahead of the walk, which reads each directory's
// names and issues a statx for each matching name through io_uring. Nothing
// it learns is used: it only brings the inodes in.
enum { RING_SLOTS = 4096, JUNK = 4096 };
struct ahead_dir {
  long index;  // its place in the walk's order; -1 when the slot is free
  int fd;      // its own descriptor, closed when it left the window and nothing is in flight
  int live;    // still in the window
  int inflight;
  char *names;  // matching names, NUL-separated
  size_t used, room, next;
  long issued;  // statx issued for it
};
struct level {
  int fd;
  char *subs;  // subdirectories, NUL-separated, walked from at
  size_t used, room, at;
};
static struct io_uring g_ring;
static struct ahead_dir g_ad[RING_SLOTS];
static struct level *g_lv;
static int g_depth, g_lv_room;
static long g_scanned, g_walk_at;  // next index to read ahead; the directory the walk is in
static long g_window = 64, g_qdepth = 256;
static int g_defer;                // FLOOR_AHEAD_TASKRUN=2: completions run only when asked for
static long g_per_dir = 1L << 40;  // statx issued for each directory, at most
static int g_current = 1, g_inflight;
static unsigned long g_issued;
static struct statx g_junk[JUNK];
static char g_sbuf[32 * 1024];

static void append(char **buf, size_t *used, size_t *room, const char *name, size_t len) {
  if (*used + len + 1 > *room) {
    *room = 2 * *room + len + 1 + 4096;
    if ((*buf = realloc(*buf, *room)) == NULL) abort();
  }
  memcpy(*buf + *used, name, len + 1);
  *used += len + 1;
}

static void reap(int wait) {
  struct io_uring_cqe *cqe;
  while ((wait ? io_uring_wait_cqe(&g_ring, &cqe) : io_uring_peek_cqe(&g_ring, &cqe)) == 0) {
    struct ahead_dir *a = &g_ad[cqe->user_data];
    io_uring_cqe_seen(&g_ring, cqe);
    --g_inflight;
    if (--a->inflight == 0 && !a->live) {
      close(a->fd);
      a->index = -1;
    }
    wait = 0;
  }
}

// Reads the open directory fd ahead of the walk (the next in its order),
// which becomes a new level of the second walk.
static void scan(int fd) {
  struct ahead_dir *a = &g_ad[g_scanned % RING_SLOTS];
  while (a->index >= 0) reap(1);  // its slot's directory is still in flight
  a->index = g_scanned++;
  a->fd = dup(fd);
  a->live = 1;
  a->used = a->next = 0;
  a->issued = 0;
  if (g_depth == g_lv_room) {
    const int room = 2 * g_lv_room + 16;
    if ((g_lv = realloc(g_lv, room * sizeof *g_lv)) == NULL) abort();
    memset(g_lv + g_lv_room, 0, (room - g_lv_room) * sizeof *g_lv);
    g_lv_room = room;
  }
  struct level *l = &g_lv[g_depth++];
  l->fd = fd;
  l->used = l->at = 0;
  for (;;) {
    const ssize_t n = getdents64(fd, g_sbuf, sizeof g_sbuf);
    if (n <= 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const struct dirent64 *d = (const struct dirent64 *)(g_sbuf + pos);
      pos += d->d_reclen;
      const char *name = d->d_name;
      if (name[0] == '.') continue;
      const size_t name_len = strlen(name);
      if (d->d_type == DT_DIR)
        append(&l->subs, &l->used, &l->room, name, name_len);
      else if (name_len >= g_suffix_len && memcmp(name + name_len - g_suffix_len, g_suffix, g_suffix_len) == 0)
        append(&a->names, &a->used, &a->room, name, name_len);
    }
  }
}

// Reads the next directory in the walk's order; 0 when there is none.
static int scan_next(void) {
  while (g_depth > 0) {
    struct level *l = &g_lv[g_depth - 1];
    if (l->at < l->used) {
      const char *name = l->subs + l->at;
      l->at += strlen(name) + 1;
      const int sub = openat(l->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        scan(sub);
        return 1;
      }
      continue;
    }
    close(l->fd);
    --g_depth;
  }
  return 0;
}

// Issues statx for the names of the directories in the window, one of each
// directory by turns, until the ring holds g_qdepth.
static void fill(void) {
  if (g_qdepth == 0) return;
  if (g_inflight > g_qdepth / 2) {
    static unsigned calls;
    if (g_defer && ++calls % 8 == 0) io_uring_get_events(&g_ring);
    return;
  }
  const long lo = g_walk_at + (g_current ? 0 : 1);
  int issued = 1;
  while (g_inflight < g_qdepth && issued) {
    issued = 0;
    for (long i = lo; i < g_scanned && g_inflight < g_qdepth; ++i) {
      struct ahead_dir *a = &g_ad[i % RING_SLOTS];
      if (a->index != i || a->next >= a->used || a->issued >= g_per_dir) continue;
      struct io_uring_sqe *sqe = io_uring_get_sqe(&g_ring);
      if (sqe == NULL) break;
      const char *name = a->names + a->next;
      a->next += strlen(name) + 1;
      io_uring_prep_statx(sqe, a->fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_MTIME,
                          &g_junk[g_issued++ % JUNK]);
      sqe->user_data = (unsigned long)(a - g_ad);
      ++a->inflight;
      ++a->issued;
      ++g_inflight;
      issued = 1;
    }
  }
  if (g_defer)
    io_uring_submit_and_get_events(&g_ring);
  else
    io_uring_submit(&g_ring);
}

static void scout_pump(void) {
  reap(0);
  fill();
}

static void scout_enter(long index) {
  g_walk_at = index;
  for (long i = index - 1; i >= 0 && i >= index - 2; --i) {  // the ones the walk has passed leave the window
    struct ahead_dir *a = &g_ad[i % RING_SLOTS];
    if (a->index == i && a->live) {
      a->live = 0;
      if (a->inflight == 0) {
        close(a->fd);
        a->index = -1;
      }
    }
  }
  while (g_scanned <= index + g_window && scan_next()) scout_pump();
  scout_pump();
}

// Waits for everything issued (FLOOR_AHEAD_ONLY: what the read-ahead alone costs).
static void scout_finish(void) {
  while (g_scanned <= g_walk_at + g_window && scan_next()) {
  }
  for (;;) {
    fill();
    if (g_inflight == 0) break;
    reap(1);
  }
}

static int scout_start(const char *dir) {
  const char *e;
  if ((e = getenv("FLOOR_AHEAD_DIRS"))) g_window = strtol(e, NULL, 10);
  if ((e = getenv("FLOOR_AHEAD_DEPTH"))) g_qdepth = strtol(e, NULL, 10);
  if ((e = getenv("FLOOR_AHEAD_CURRENT"))) g_current = strtol(e, NULL, 10) != 0;
  if ((e = getenv("FLOOR_AHEAD_PER_DIR"))) g_per_dir = strtol(e, NULL, 10);
  if ((e = getenv("FLOOR_AHEAD_ONLY"))) g_ahead_only = strtol(e, NULL, 10) != 0;
  if (g_qdepth < 0 || g_qdepth > 4096) g_qdepth = 256;  // 0: the names read ahead, no statx
  for (int i = 0; i < RING_SLOTS; ++i) g_ad[i].index = -1;
  unsigned flags = 0;
  if ((e = getenv("FLOOR_AHEAD_TASKRUN"))) {
    const long t = strtol(e, NULL, 10);
    if (t == 1) flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    if (t == 2) flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    g_defer = t == 2;
  }
  const int r = io_uring_queue_init(4096, &g_ring, flags);
  if (r < 0) {
    fprintf(stderr, "floor: no io_uring: %s\n", strerror(-r));
    return 0;
  }
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  scan(fd);
  return 1;
}
#else
static void scout_finish(void) {}
static void scout_enter(long index) { (void)index; }
static void scout_pump(void) {}
static int scout_start(const char *dir) {
  (void)dir;
  fprintf(stderr, "floor: built without liburing, no -r\n");
  return 0;
}
#endif

int main(int argc, char **argv) {
  int opt;
  while ((opt = getopt(argc, argv, "dxnqr")) != -1) {
    if (opt == 'd')
      g_delete = 1;
    else if (opt == 'x')
      g_delete = g_exact = 1;
    else if (opt == 'n')
      g_named = 1;
    else if (opt == 'q')
      g_quiet = 1;
    else if (opt == 'r')
      g_ahead = 1;
    else
      return 2;
  }
  if (argc - optind != 3) {
    fprintf(stderr, "usage: floor [-d | -x [-n]] [-q] [-r] DIR SUFFIX AGE\n");
    return 2;
  }
  if (g_named)
    g_private_fields =
        (size_t)snprintf(g_private, sizeof g_private,
                         ".oldsweep-del-%ld-1234567-4026531836-0123456789abcdef-0123456789ab-", (long)getpid());
  else
    snprintf(g_private, sizeof g_private, ".floor-%ld.del", (long)getpid());
  g_suffix = argv[optind + 1];
  g_suffix_len = strlen(g_suffix);
  g_min_age = strtol(argv[optind + 2], NULL, 10);
  g_today = local_day(time(NULL));
  static char out[1 << 16];
  setvbuf(stdout, out, _IOFBF, sizeof out);
  const int fd = open(argv[optind], O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // DIR as named, links followed
  if (fd < 0) {
    fprintf(stderr, "floor: cannot open %s: %s\n", argv[optind], strerror(errno));
    return 1;
  }
  if (g_ahead && !scout_start(argv[optind])) return 1;
  path_room(1);
  walk(fd);
  if (g_ahead_only) scout_finish();
  if (fflush(stdout) != 0) g_failed = 1;
  return g_failed;
}
