// A stand-in for a file system that cannot make a file without a name: loaded
// into oldsweep (LD_PRELOAD) by the tests of the copying move, it fails every
// open with O_TMPFILE with EOPNOTSUPP, as such a file system does, and passes
// every other open on. Linux only; never part of the program.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

namespace {

using Openat = int (*)(int, const char*, int, ...);

bool Unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

/// The mode argument, present when the flags ask for one.
mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || Unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int Forward(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
  if (Unnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const auto real = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, symbol));
  return real(dir, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Forward("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return Forward("openat64", dir, path, flags, mode);
}

}  // extern "C"
