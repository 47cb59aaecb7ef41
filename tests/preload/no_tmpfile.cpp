// A stand-in for a file system that cannot make a file without a name, and
// for a kernel that lets only a privileged process give a name to an open
// descriptor: loaded into oldsweep (LD_PRELOAD) by the tests of the copying
// move. With OLDSWEEP_REFUSE_TMPFILE set, every open with O_TMPFILE fails with
// EOPNOTSUPP, as such a file system fails it; with
// OLDSWEEP_REFUSE_EMPTY_PATH_LINK set, every linkat with AT_EMPTY_PATH fails
// with ENOENT, as such a kernel fails it for a process without
// CAP_DAC_READ_SEARCH. Every other call goes on. Linux only; never part of
// the program.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>

namespace {

using Openat = int (*)(int, const char*, int, ...);
using Linkat = int (*)(int, const char*, int, const char*, int);

bool Unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

/// The mode argument, present when the flags ask for one.
mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || Unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int Forward(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
  if (Unnamed(flags) && getenv("OLDSWEEP_REFUSE_TMPFILE") != nullptr) {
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

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if ((flags & AT_EMPTY_PATH) && getenv("OLDSWEEP_REFUSE_EMPTY_PATH_LINK") != nullptr) {
    errno = ENOENT;
    return -1;
  }
  static const auto real = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
  return real(fromDir, from, toDir, to, flags);
}

}  // extern "C"
