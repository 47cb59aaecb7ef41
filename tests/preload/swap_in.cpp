// A stand-in for another process that renames a file over a name at the worst
// moment: loaded into oldsweep (LD_PRELOAD) by the race tests, it renames the
// file OLDSWEEP_SWAP_WITH (an absolute path) over the entry that the run is
// about to remove or rename, just before the OLDSWEEP_SWAP_AT-th call
// (default 1) of unlinkat (a file's or a directory's), renameat, renameat2 or
// fchmodat whose source is an entry named OLDSWEEP_SWAP_NAME, and only then
// lets that call go on. With OLDSWEEP_SWAP_ONTO set, the renames counted are
// those whose destination is an entry so named, and the file is renamed over
// that destination. With OLDSWEEP_SWAP_AWAY (an absolute path) set, the
// entry itself is first renamed there just before the
// OLDSWEEP_SWAP_AWAY_AT-th such call (default 1): the listed file leaves, and
// the young one may come at a later call. With
// OLDSWEEP_SWAP_DIR set, at that moment it swaps a directory instead: the
// directory OLDSWEEP_SWAP_DIR goes to OLDSWEEP_SWAP_DIR_ASIDE, and
// OLDSWEEP_SWAP_WITH takes its place (all absolute paths). With
// OLDSWEEP_SWAP_PID set, getpid answers that number, as in a container whose
// first process the run is. Linux only; never part of the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);

int g_calls = 0;

int RealRename(int fromDir, const char* from, int toDir, const char* to) {
  static Renameat2 real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  return real(fromDir, from, toDir, to, 0);
}

/// Renames the swapped-in file over dir/path when this is the call asked for.
void MaybeSwap(int dir, const char* path, bool onto = false) {
  if ((getenv("OLDSWEEP_SWAP_ONTO") != nullptr) != onto) return;
  const char* name = getenv("OLDSWEEP_SWAP_NAME");
  if (name == nullptr || path == nullptr) return;
  const char* slash = strrchr(path, '/');
  if (strcmp(slash ? slash + 1 : path, name) != 0) return;
  ++g_calls;
  if (const char* away = getenv("OLDSWEEP_SWAP_AWAY")) {
    const char* awayAt = getenv("OLDSWEEP_SWAP_AWAY_AT");
    if (g_calls == (awayAt ? atoi(awayAt) : 1) && RealRename(dir, path, AT_FDCWD, away) != 0) {
      static const char kFailed[] = "swap_in: the rename of the entry away failed\n";
      (void)!write(2, kFailed, sizeof kFailed - 1);
    }
  }
  const char* with = getenv("OLDSWEEP_SWAP_WITH");
  if (with == nullptr) return;
  const char* at = getenv("OLDSWEEP_SWAP_AT");
  if (g_calls != (at ? atoi(at) : 1)) return;
  if (const char* swapped = getenv("OLDSWEEP_SWAP_DIR")) {
    const char* aside = getenv("OLDSWEEP_SWAP_DIR_ASIDE");
    if (aside == nullptr || RealRename(AT_FDCWD, swapped, AT_FDCWD, aside) != 0 ||
        RealRename(AT_FDCWD, with, AT_FDCWD, swapped) != 0) {
      static const char kFailed[] = "swap_in: the swap of the directory failed\n";
      (void)!write(2, kFailed, sizeof kFailed - 1);
    }
    return;
  }
  if (RealRename(AT_FDCWD, with, dir, path) != 0) {
    static const char kFailed[] = "swap_in: the rename over the entry failed\n";
    (void)!write(2, kFailed, sizeof kFailed - 1);
  }
}

}  // namespace

extern "C" {

pid_t getpid(void) {
  if (const char* pid = getenv("OLDSWEEP_SWAP_PID")) return static_cast<pid_t>(atoi(pid));
  return static_cast<pid_t>(syscall(SYS_getpid));
}

int unlinkat(int dir, const char* path, int flags) {
  using Unlinkat = int (*)(int, const char*, int);
  static Unlinkat real = reinterpret_cast<Unlinkat>(dlsym(RTLD_NEXT, "unlinkat"));
  MaybeSwap(dir, path);
  return real(dir, path, flags);
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  using Fchmodat = int (*)(int, const char*, mode_t, int);
  static Fchmodat real = reinterpret_cast<Fchmodat>(dlsym(RTLD_NEXT, "fchmodat"));
  MaybeSwap(dir, path);
  return real(dir, path, mode, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using Renameat = int (*)(int, const char*, int, const char*);
  static Renameat real = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
  MaybeSwap(fromDir, from);
  MaybeSwap(toDir, to, true);
  return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static Renameat2 real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  MaybeSwap(fromDir, from);
  MaybeSwap(toDir, to, true);
  return real(fromDir, from, toDir, to, flags);
}

}  // extern "C"
