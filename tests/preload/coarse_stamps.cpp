// A stand-in for a file system that stamps changes in coarse steps (whole
// seconds, or two as FAT does): loaded into oldsweep (LD_PRELOAD) by the
// tests of a move onto an existing file, it cuts the change time (ctime)
// that statx gives for a regular file down to a multiple of
// OLDSWEEP_STAMP_STEP nanoseconds, as such a file system stores it. Every
// other field and call is left as it is. Linux only; never part of the
// program.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

using Statx = int (*)(int, const char*, int, unsigned, struct statx*);

}  // namespace

extern "C" int statx(int dir, const char* path, int flags, unsigned mask, struct statx* sx) {
  static const Statx real = reinterpret_cast<Statx>(dlsym(RTLD_NEXT, "statx"));
  const int result = real(dir, path, flags, mask, sx);
  const char* text = getenv("OLDSWEEP_STAMP_STEP");
  if (result != 0 || text == nullptr || !S_ISREG(sx->stx_mode) || !(sx->stx_mask & STATX_CTIME)) {
    return result;
  }
  const long long step = atoll(text);
  if (step <= 0) return result;
  const long long at = static_cast<long long>(sx->stx_ctime.tv_sec) * 1000000000LL + sx->stx_ctime.tv_nsec;
  const long long cut = at - ((at % step) + step) % step;
  sx->stx_ctime.tv_sec = cut / 1000000000LL - (cut % 1000000000LL < 0 ? 1 : 0);
  sx->stx_ctime.tv_nsec = static_cast<unsigned>(cut - static_cast<long long>(sx->stx_ctime.tv_sec) * 1000000000LL);
  return result;
}
