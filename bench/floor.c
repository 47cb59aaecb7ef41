// floor: the least work that any tool must do for the job that
//     oldsweep DIR/*SUFFIX AGE /recurse [/preview]
// does, on one thread in one pass, as the benchmark's lower bound:
//   - each directory opened once, relative to its parent (O_DIRECTORY |
//     O_NOFOLLOW), and read once with getdents64;
//   - one statx (own status, type, mode and last write) per name that ends in
//     SUFFIX, compared on the raw bytes;
//   - subdirectories known from d_type (a statx only for DT_UNKNOWN);
//   - one unlinkat per selected file when deleting.
// The selection is oldsweep's default one: regular files and links (not a link
// to a directory), not read-only (no owner write bit), not hidden (no leading
// dot), whose last write lies AGE or more local calendar days before today.
// It does not look for mount points below DIR (the benchmark trees have none).
//
// usage: floor [-d] [-q] DIR SUFFIX AGE
//   -d  delete the selected files (else only list them)
//   -q  print nothing (else one relative path a line)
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

static int g_delete, g_quiet;
static const char *g_suffix;
static size_t g_suffix_len;
static long g_today, g_min_age;
static char g_buf[32 * 1024];  // the size glibc's readdir reads with
static char g_path[1 << 16];   // the relative path of the directory walked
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
  if (g_delete && unlinkat(fd, name, 0) != 0) {
    fail("cannot delete", len, name);
    return;
  }
  if (!g_quiet) {
    fwrite(g_path, 1, len, stdout);
    fputs(name, stdout);
    fputc('\n', stdout);
  }
}

// Walks the open directory fd, whose relative path (with a trailing '/', or
// empty for DIR itself) fills the first len bytes of g_path; closes fd.
static void walk(int fd, size_t len) {
  const size_t first = g_names_used;
  for (;;) {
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
        if (statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_MTIME, &sx) != 0) {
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
  const size_t end = g_names_used;
  for (size_t at = first; at < end;) {
    const char *name = g_names + at;  // g_names moves as the walk below grows it
    const size_t name_len = strlen(name);
    at += name_len + 1;
    const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      fail("cannot open", len, name);
      continue;
    }
    if (len + name_len + 2 > sizeof g_path) {
      errno = ENAMETOOLONG;
      fail("cannot walk", len, name);
      close(sub);
      continue;
    }
    memcpy(g_path + len, name, name_len);
    g_path[len + name_len] = '/';
    walk(sub, len + name_len + 1);
  }
  g_names_used = first;
  close(fd);
}

int main(int argc, char **argv) {
  int opt;
  while ((opt = getopt(argc, argv, "dq")) != -1) {
    if (opt == 'd')
      g_delete = 1;
    else if (opt == 'q')
      g_quiet = 1;
    else
      return 2;
  }
  if (argc - optind != 3) {
    fprintf(stderr, "usage: floor [-d] [-q] DIR SUFFIX AGE\n");
    return 2;
  }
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
  walk(fd, 0);
  if (fflush(stdout) != 0) g_failed = 1;
  return g_failed;
}
