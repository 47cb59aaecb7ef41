// Shows which calls a run makes: loaded into oldsweep (LD_PRELOAD) by the
// tests of the report's writes and of the moves across file systems, it
// appends one line to the file OLDSWEEP_CALL_LOG for every write(2) on
// descriptor 1 ("write BYTES") and for every renameat2, copy_file_range,
// ftruncate and open of a file without a name (O_TMPFILE) ("NAME 0", or
// "NAME ERRNO" for one that failed), so that a test counts them, even in a
// run that a signal ended. With OLDSWEEP_RAISE_SIGNAL (a number) and
// OLDSWEEP_RAISE_AT_WRITE (a count), it raises that signal in the run once,
// right after that many writes on descriptor 1: a signal that comes while
// the walk is in the middle of the report. Linux only; never part of the
// program.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_writes = 0;

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

ssize_t RealWrite(int fd, const void* data, size_t n) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, data, n);
}

void Note(const char* call, long value) {
  const char* log = getenv("OLDSWEEP_CALL_LOG");
  if (log == nullptr) return;
  const int saved = errno;
  static auto open = Real<int (*)(const char*, int, ...)>("open");
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[64];
    const int n = snprintf(line, sizeof line, "%s %ld\n", call, value);
    (void)RealWrite(fd, line, static_cast<size_t>(n));
    close(fd);
  }
  errno = saved;
}

/// Notes the result of a call: 0, or the error of one that failed.
template <typename R>
R Noted(const char* call, R result) {
  Note(call, result < 0 ? errno : 0);
  return result;
}

void MaybeRaise() {
  const char* at = getenv("OLDSWEEP_RAISE_AT_WRITE");
  const char* number = getenv("OLDSWEEP_RAISE_SIGNAL");
  if (at == nullptr || number == nullptr || ++g_writes != atoi(at)) return;
  raise(atoi(number));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t n) {
  const ssize_t result = RealWrite(fd, data, n);
  if (fd == 1) {
    Note("write", static_cast<long>(n));
    MaybeRaise();
  }
  return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static auto real = Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return Noted("renameat2", real(fromDir, from, toDir, to, flags));
}

ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t n, unsigned flags) {
  static auto real = Real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
  return Noted("copy_file_range", real(in, inAt, out, outAt, n, flags));
}

int ftruncate(int fd, off_t size) {
  static auto real = Real<int (*)(int, off_t)>("ftruncate");
  return Noted("ftruncate", real(fd, size));
}

int openat(int dir, const char* path, int flags, ...) {
  static auto real = Real<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int result = real(dir, path, flags, mode);
  if ((flags & O_TMPFILE) == O_TMPFILE) Note("openat-tmpfile", result < 0 ? errno : 0);
  return result;
}

}  // extern "C"
