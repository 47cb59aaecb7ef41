// The system calls on files that the Linux layer makes, each through one
// wrapper: a call interrupted by a signal is made again (close excepted: a
// descriptor is gone after an interrupted close, which counts as closed), and
// a test build (OLDSWEEP_FAULTS, faults.cpp) can make any one of them fail.
//
// Included last in every source of the layer that calls them: the plain names
// below are redirected to the wrappers, and the system's headers must have
// been read before.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

// Every call of the table, by the name the layer uses.
#define OLDSWEEP_POSIX_CALLS(X) \
  X(open)                       \
  X(openat)                     \
  X(openat2)                    \
  X(close)                      \
  X(fstat)                      \
  X(fstatat)                    \
  X(statx)                      \
  X(fstatfs)                    \
  X(faccessat)                  \
  X(getdents64)                 \
  X(lseek)                      \
  X(renameat)                   \
  X(renameat2)                  \
  X(unlinkat)                   \
  X(linkat)                     \
  X(symlinkat)                  \
  X(readlinkat)                 \
  X(mkdirat)                    \
  X(pread)                      \
  X(pwrite)                     \
  X(copy_file_range)            \
  X(ftruncate)                  \
  X(fsync)                      \
  X(fchown)                     \
  X(fchownat)                   \
  X(fchmod)                     \
  X(fchmodat)                   \
  X(futimens)                   \
  X(utimensat)                  \
  X(fcntl)                      \
  X(ioctl)                      \
  X(flistxattr)                 \
  X(fgetxattr)                  \
  X(fsetxattr)

namespace os::detail::calls {

// One enumerator for each call of the table, so that a fault can be tied to one call by number.
// The values follow the order of the table from 0, and kCount, last, equals the number of calls.
// The enum is scoped, so open or close here does not collide with the system function of that
// name. A new call needs its line in the table, a wrapper and a redirection at the end.
enum class Call : unsigned {
#define OLDSWEEP_CALL_ENUM(name) name,
  OLDSWEEP_POSIX_CALLS(OLDSWEEP_CALL_ENUM)
#undef OLDSWEEP_CALL_ENUM
      kCount
};

#ifdef OLDSWEEP_FAULTS
/// The errno that this call is to fail with, or 0 (faults.cpp). Counts it.
int FaultFor(Call call);
#else
// In a normal build the answer is a constant 0, so the branch for planted failures in Retried can
// never be taken.
constexpr int FaultFor(Call) { return 0; }
#endif

/// Makes the call f, again while it is interrupted; a failure that the switch
/// plants takes the call's place.
template <typename F>
inline auto Retried(Call call, F f) -> decltype(f()) {
  // There is no limit on the number of attempts: only a result or an errno other than EINTR ends
  // the loop.
  for (;;) {
    // Asked before every attempt, repeats included. When a failure is planted, f is not run, so
    // the failed call has had no effect on the files.
    if (const int planted = FaultFor(call); planted != 0) {
      errno = planted;
      // A planted EINTR takes the path of a real one: round again, with FaultFor asked anew. It
      // must at some point answer something else for the loop to end.
      if (planted == EINTR) continue;
      return -1;
    }
    const auto result = f();
    // errno means something only after -1, hence the order of the test. With -1 and EINTR the call
    // is repeated; with -1 and ENOENT the -1 goes back, errno intact; a count such as 4096 goes
    // back as it is, even if more was asked for.
    if (result != -1 || errno != EINTR) return result;
  }
}

// The mode counts only when the flags can create a file (O_CREAT, O_TMPFILE); a caller that
// creates one must pass it, or the file gets no permission bits.
inline int Open(const char* path, int flags, mode_t mode = 0) {
  return Retried(Call::open, [&] { return ::open(path, flags, mode); });
}
// os::detail::OpenAt comes through here. EMFILE is not retried but returned at once, which lets
// that function raise the limit and call again.
inline int Openat(int dir, const char* name, int flags, mode_t mode = 0) {
  return Retried(Call::openat, [&] { return ::openat(dir, name, flags, mode); });
}
// Made by number through syscall, so no libc function is needed. syscall returns a long, narrowed
// here to the int of a descriptor; a kernel without the call gives -1 with ENOSYS.
inline int Openat2(int dir, const char* name, open_how* how, size_t size) {
  return Retried(Call::openat2, [&] { return static_cast<int>(::syscall(SYS_openat2, dir, name, how, size)); });
}
/// A descriptor is released by close whatever it returns; interrupted, it
/// counts as closed.
inline int Close(int fd) {
  // The fault is drawn first but the descriptor is closed regardless, so a planted failure leaks
  // nothing. Drawing it before the call also keeps FaultFor from disturbing the errno that close
  // leaves.
  const int planted = FaultFor(Call::close);
  const int result = ::close(fd);
  // Not repeated: Linux has already freed the number, and a second close could hit a file opened
  // since under the same one.
  if (result != 0 && errno == EINTR) return 0;
  // A planted EIO, say, is reported as -1 although the close took place; a planted EINTR falls
  // through to the real result.
  if (planted != 0 && planted != EINTR) {
    errno = planted;
    return -1;
  }
  return result;
}
inline int Fstat(int fd, struct stat* st) {
  return Retried(Call::fstat, [&] { return ::fstat(fd, st); });
}
inline int Fstatat(int dir, const char* name, struct stat* st, int flags) {
  return Retried(Call::fstatat, [&] { return ::fstatat(dir, name, st, flags); });
}
// Success does not mean that every field in mask was filled in: stx_mask in the result tells which
// were.
inline int Statx(int dir, const char* name, int flags, unsigned mask, struct statx* sx) {
  return Retried(Call::statx, [&] { return ::statx(dir, name, flags, mask, sx); });
}
inline int Fstatfs(int fd, struct statfs* fs) {
  return Retried(Call::fstatfs, [&] { return ::fstatfs(fd, fs); });
}
inline int Faccessat(int dir, const char* name, int mode, int flags) {
  return Retried(Call::faccessat, [&] { return ::faccessat(dir, name, mode, flags); });
}
// The result is a count of bytes, not of entries; 0 is the end of the directory.
inline ssize_t Getdents64(int fd, void* buffer, size_t size) {
  return Retried(Call::getdents64, [&] { return ::getdents64(fd, buffer, size); });
}
inline off_t Lseek(int fd, off_t at, int whence) {
  return Retried(Call::lseek, [&] { return ::lseek(fd, at, whence); });
}
inline int Renameat(int fromDir, const char* from, int toDir, const char* to) {
  return Retried(Call::renameat, [&] { return ::renameat(fromDir, from, toDir, to); });
}
// Unlike renameat, which replaces an existing target, this can refuse to with RENAME_NOREPLACE
// (EEXIST).
inline int Renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return Retried(Call::renameat2, [&] { return ::renameat2(fromDir, from, toDir, to, flags); });
}
inline int Unlinkat(int dir, const char* name, int flags) {
  return Retried(Call::unlinkat, [&] { return ::unlinkat(dir, name, flags); });
}
inline int Linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return Retried(Call::linkat, [&] { return ::linkat(fromDir, from, toDir, to, flags); });
}
inline int Symlinkat(const char* target, int dir, const char* name) {
  return Retried(Call::symlinkat, [&] { return ::symlinkat(target, dir, name); });
}
// The text gets no terminating NUL, and a result equal to size may mean that it was cut short.
inline ssize_t Readlinkat(int dir, const char* name, char* buffer, size_t size) {
  return Retried(Call::readlinkat, [&] { return ::readlinkat(dir, name, buffer, size); });
}
inline int Mkdirat(int dir, const char* name, mode_t mode) {
  return Retried(Call::mkdirat, [&] { return ::mkdirat(dir, name, mode); });
}
inline ssize_t Pread(int fd, void* buffer, size_t n, off_t at) {
  return Retried(Call::pread, [&] { return ::pread(fd, buffer, n, at); });
}
// Fewer than n bytes may be written. If 4096 of 8192 were, 4096 is returned and the caller has to
// go on at at + 4096.
inline ssize_t Pwrite(int fd, const void* data, size_t n, off_t at) {
  return Retried(Call::pwrite, [&] { return ::pwrite(fd, data, n, at); });
}
// Offsets given by pointer are advanced by the kernel and the file positions stay put; with a null
// pointer the file position is used and moved. 0 means the end of the source.
inline ssize_t CopyFileRange(int in, off_t* inAt, int out, off_t* outAt, size_t n, unsigned flags) {
  return Retried(Call::copy_file_range, [&] { return ::copy_file_range(in, inAt, out, outAt, n, flags); });
}
inline int Ftruncate(int fd, off_t size) {
  return Retried(Call::ftruncate, [&] { return ::ftruncate(fd, size); });
}
inline int Fsync(int fd) {
  return Retried(Call::fsync, [&] { return ::fsync(fd); });
}
inline int Fchown(int fd, uid_t uid, gid_t gid) {
  return Retried(Call::fchown, [&] { return ::fchown(fd, uid, gid); });
}
inline int Fchownat(int dir, const char* name, uid_t uid, gid_t gid, int flags) {
  return Retried(Call::fchownat, [&] { return ::fchownat(dir, name, uid, gid, flags); });
}
inline int Fchmod(int fd, mode_t mode) {
  return Retried(Call::fchmod, [&] { return ::fchmod(fd, mode); });
}
inline int Fchmodat(int dir, const char* name, mode_t mode, int flags) {
  return Retried(Call::fchmodat, [&] { return ::fchmodat(dir, name, mode, flags); });
}
inline int Futimens(int fd, const struct timespec* times) {
  return Retried(Call::futimens, [&] { return ::futimens(fd, times); });
}
inline int Utimensat(int dir, const char* name, const struct timespec* times, int flags) {
  return Retried(Call::utimensat, [&] { return ::utimensat(dir, name, times, flags); });
}
// The variadic argument is fixed as a long, 0 for commands that take none. A command that wants a
// pointer does not compile without a cast.
inline int Fcntl(int fd, int command, long argument = 0) {
  return Retried(Call::fcntl, [&] { return ::fcntl(fd, command, argument); });
}
inline int Ioctl(int fd, unsigned long request, void* argument) {
  return Retried(Call::ioctl, [&] { return ::ioctl(fd, request, argument); });
}
// With size 0 only the length needed is returned; a buffer too small gives ERANGE. The same holds
// for Fgetxattr.
inline ssize_t Flistxattr(int fd, char* names, size_t size) {
  return Retried(Call::flistxattr, [&] { return ::flistxattr(fd, names, size); });
}
inline ssize_t Fgetxattr(int fd, const char* name, void* value, size_t size) {
  return Retried(Call::fgetxattr, [&] { return ::fgetxattr(fd, name, value, size); });
}
inline int Fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return Retried(Call::fsetxattr, [&] { return ::fsetxattr(fd, name, value, size, flags); });
}

}  // namespace os::detail::calls

// The plain names, from here to the end of the source, go through the
// wrappers.
#define open(...) ::os::detail::calls::Open(__VA_ARGS__)
// These macros must stay below the wrappers, whose own ::openat(...) would otherwise be rewritten
// too. For the same reason callers write the plain name, without the leading ::.
#define openat(...) ::os::detail::calls::Openat(__VA_ARGS__)
#define openat2(...) ::os::detail::calls::Openat2(__VA_ARGS__)
#define close(...) ::os::detail::calls::Close(__VA_ARGS__)
#define fstat(...) ::os::detail::calls::Fstat(__VA_ARGS__)
#define fstatat(...) ::os::detail::calls::Fstatat(__VA_ARGS__)
// Only a name followed by a parenthesis is replaced, so the type struct statx stays usable, as do
// struct stat and struct statfs. A function's name passed without a call would bypass the wrapper.
#define statx(...) ::os::detail::calls::Statx(__VA_ARGS__)
#define fstatfs(...) ::os::detail::calls::Fstatfs(__VA_ARGS__)
#define faccessat(...) ::os::detail::calls::Faccessat(__VA_ARGS__)
#define getdents64(...) ::os::detail::calls::Getdents64(__VA_ARGS__)
#define lseek(...) ::os::detail::calls::Lseek(__VA_ARGS__)
#define renameat(...) ::os::detail::calls::Renameat(__VA_ARGS__)
#define renameat2(...) ::os::detail::calls::Renameat2(__VA_ARGS__)
#define unlinkat(...) ::os::detail::calls::Unlinkat(__VA_ARGS__)
#define linkat(...) ::os::detail::calls::Linkat(__VA_ARGS__)
#define symlinkat(...) ::os::detail::calls::Symlinkat(__VA_ARGS__)
#define readlinkat(...) ::os::detail::calls::Readlinkat(__VA_ARGS__)
#define mkdirat(...) ::os::detail::calls::Mkdirat(__VA_ARGS__)
#define pread(...) ::os::detail::calls::Pread(__VA_ARGS__)
#define pwrite(...) ::os::detail::calls::Pwrite(__VA_ARGS__)
#define copy_file_range(...) ::os::detail::calls::CopyFileRange(__VA_ARGS__)
#define ftruncate(...) ::os::detail::calls::Ftruncate(__VA_ARGS__)
#define fsync(...) ::os::detail::calls::Fsync(__VA_ARGS__)
#define fchown(...) ::os::detail::calls::Fchown(__VA_ARGS__)
#define fchownat(...) ::os::detail::calls::Fchownat(__VA_ARGS__)
#define fchmod(...) ::os::detail::calls::Fchmod(__VA_ARGS__)
#define fchmodat(...) ::os::detail::calls::Fchmodat(__VA_ARGS__)
#define futimens(...) ::os::detail::calls::Futimens(__VA_ARGS__)
#define utimensat(...) ::os::detail::calls::Utimensat(__VA_ARGS__)
#define fcntl(...) ::os::detail::calls::Fcntl(__VA_ARGS__)
#define ioctl(...) ::os::detail::calls::Ioctl(__VA_ARGS__)
#define flistxattr(...) ::os::detail::calls::Flistxattr(__VA_ARGS__)
#define fgetxattr(...) ::os::detail::calls::Fgetxattr(__VA_ARGS__)
#define fsetxattr(...) ::os::detail::calls::Fsetxattr(__VA_ARGS__)
