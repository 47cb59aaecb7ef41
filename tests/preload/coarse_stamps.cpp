// A stand-in for a file system that stamps changes in coarse steps (whole
// seconds, or two as FAT does): loaded into oldsweep (LD_PRELOAD) by the
// tests of a move onto an existing file, it cuts the change time (ctime)
// that statx, fstat and fstatat give for a regular file down to a multiple
// of OLDSWEEP_STAMP_STEP nanoseconds, as such a file system stores it, so
// that every status the program reads agrees. Every other field and call is
// left as it is. Linux only; never part of the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

using Statx = int (*)(int, const char*, int, unsigned, struct statx*);
using Fstat = int (*)(int, struct stat*);
using Fstatat = int (*)(int, const char*, struct stat*, int);

/// The step, or 0 when none is asked for.
long long Step() {
  const char* text = getenv("OLDSWEEP_STAMP_STEP");
  const long long step = text == nullptr ? 0 : atoll(text);
  return step > 0 ? step : 0;
}

/// The stamp (seconds, nanoseconds) cut down to a multiple of step.
template <typename Seconds, typename Nanoseconds>
void Cut(Seconds* sec, Nanoseconds* nsec, long long step) {
  const long long at = static_cast<long long>(*sec) * 1000000000LL + static_cast<long long>(*nsec);
  const long long cut = at - ((at % step) + step) % step;
  long long s = cut / 1000000000LL;
  long long n = cut % 1000000000LL;
  if (n < 0) {
    n += 1000000000LL;
    s -= 1;
  }
  *sec = static_cast<Seconds>(s);
  *nsec = static_cast<Nanoseconds>(n);
}

void CutStat(int result, struct stat* st) {
  const long long step = Step();
  if (result == 0 && step > 0 && S_ISREG(st->st_mode)) Cut(&st->st_ctim.tv_sec, &st->st_ctim.tv_nsec, step);
}

}  // namespace

extern "C" int statx(int dir, const char* path, int flags, unsigned mask, struct statx* sx) {
  static const Statx real = reinterpret_cast<Statx>(dlsym(RTLD_NEXT, "statx"));
  const int result = real(dir, path, flags, mask, sx);
  const long long step = Step();
  if (result != 0 || step == 0 || !S_ISREG(sx->stx_mode) || !(sx->stx_mask & STATX_CTIME)) return result;
  Cut(&sx->stx_ctime.tv_sec, &sx->stx_ctime.tv_nsec, step);
  return result;
}

extern "C" int fstat(int fd, struct stat* st) {
  static const Fstat real = reinterpret_cast<Fstat>(dlsym(RTLD_NEXT, "fstat"));
  const int result = real(fd, st);
  CutStat(result, st);
  return result;
}

extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) {
  static const Fstatat real = reinterpret_cast<Fstatat>(dlsym(RTLD_NEXT, "fstatat"));
  const int result = real(dir, path, st, flags);
  CutStat(result, st);
  return result;
}
