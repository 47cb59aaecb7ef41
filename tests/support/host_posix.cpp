// The tests' host seam on Linux: POSIX calls, names as UTF-8 bytes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/host.h"

// Runs the program under test as a child process with captured output, and does the tests' file
// work through Linux system calls. RunOldsweep builds arguments and environment, spawns the child,
// then gathers both streams and the exit code. Paths come in as wide strings and are turned into
// UTF-8 before a system call; times travel as ticks of 100 nanoseconds and are converted at the
// same border. Trees are removed through directory descriptors, level by level. Abilities that
// Linux lacks answer with false, zero or an empty hold.
extern char** environ;

namespace host {
namespace {

std::string Native(const WString& path) { return Utf8(path); }

// Closes a descriptor when it goes.
struct Fd {
  // Minus one means that nothing is held, since 0 is a valid descriptor. Close() puts it back, so
  // closing early and then again in the destructor does no harm.
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The parent's end and the child's end of one captured stream.
struct Stream {
  Fd parent;
  Fd child;
  bool terminal = false;
};

bool OpenPipe(Stream& stream) {
  int ends[2];
  // Close-on-exec keeps both ends out of the child, except for the copies that are placed on
  // descriptors 1 and 2. A stray copy of the write end would hold back the end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  stream.parent.fd = ends[0];
  stream.child.fd = ends[1];
  return true;
}

// A pseudo-terminal in raw mode: the bytes the child writes arrive unchanged.
bool OpenTerminal(Stream& stream) {
  stream.terminal = true;
  stream.parent.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave side can be opened only after grantpt and unlockpt, so these come before its name is
  // looked up.
  if (stream.parent.fd < 0 || ::grantpt(stream.parent.fd) != 0 || ::unlockpt(stream.parent.fd) != 0) return false;
  char name[128];
  if (::ptsname_r(stream.parent.fd, name, sizeof name) != 0) return false;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  stream.child.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (stream.child.fd < 0) return false;
  termios mode;
  if (::tcgetattr(stream.child.fd, &mode) != 0) return false;
  ::cfmakeraw(&mode);
  return ::tcsetattr(stream.child.fd, TCSANOW, &mode) == 0;
}

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : options.environment) {
    // The equals sign belongs to the key, so that an override of PATH removes "PATH=..." but
    // leaves "PATHS=..." alone. The old entry goes first, so the child sees one value for the
    // name.
    const std::string key = Utf8(name) + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
    entries.push_back(key + Utf8(value));
  }
  return entries;
}

// The result points into the strings given, so that vector must stay alive and unchanged until the
// spawn is done. The null pointer at the end is the terminator that argv and envp need.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

int64_t TicksFromTimespec(const timespec& t) { return StampFromUnixSeconds(t.tv_sec) + t.tv_nsec / 100; }

timespec TimespecFromTicks(int64_t ticks) {
  int64_t since1970 = ticks - kTicksTo1970;
  int64_t seconds = since1970 / kTicksPerSecond;
  int64_t rest = since1970 % kTicksPerSecond;
  // Division rounds toward zero, but tv_nsec must not be negative, so times before 1970 borrow a
  // second. One tick before 1970 gives seconds 0 and rest -1, which becomes second -1 with
  // 999999900 nanoseconds.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest * 100);
  return t;
}

// Sets the flag given (FS_IMMUTABLE_FL, FS_APPEND_FL), or with on false
// clears both of them.
bool SetImmutableFlagAt(int dirfd, const char* name, bool on, int flag = FS_IMMUTABLE_FL) {
  struct stat info;
  if (::fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Only regular files and directories are opened here; opening a device or a pipe could have
  // effects of its own. O_NOFOLLOW below makes the open fail if the name has become a link since
  // this check.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return false;
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return false;
  int flags = 0;
  if (::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  const int wanted = on ? (flags | flag) : (flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL));
  // Nothing is written when the flags are already as wanted, so clearing a file that has neither
  // flag succeeds without the right to change them.
  if (wanted == flags) return true;
  return ::ioctl(fd.fd, FS_IOC_SETFLAGS, &wanted) == 0;
}

bool SetImmutableFlag(const std::string& path, bool on, int flag = FS_IMMUTABLE_FL) {
  return SetImmutableFlagAt(AT_FDCWD, path.c_str(), on, flag);
}

// Removes name in dirfd and, for a directory, everything below it, one level
// at a time relative to the level above: a tree deeper than any path the
// system takes whole goes as well.
bool RemoveAt(int dirfd, const char* name) {
  struct stat info;
  // An entry that is already gone counts as removed; any other error is a failure.
  if (::fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) {
    // An immutable or append-only file cannot be unlinked, so its flags come off first. The result
    // is not checked, because the unlink shows whether it worked.
    if (S_ISREG(info.st_mode)) SetImmutableFlagAt(dirfd, name, false);
    return ::unlinkat(dirfd, name, 0) == 0;
  }
  // The flags must go before the mode is changed and before entries are removed, since an
  // immutable directory refuses both.
  SetImmutableFlagAt(dirfd, name, false);
  // Made searchable for what follows; root gets through without it.
  [[maybe_unused]] const int searchable = ::fchmodat(dirfd, name, (info.st_mode & 07777) | S_IRWXU, 0);
  bool ok = true;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the DIR owns fd and closedir closes it; only when fdopendir fails must the
    // descriptor be closed directly.
    if (DIR* dir = ::fdopendir(fd)) {
      // The names are collected before anything is deleted, because removing entries while readdir
      // is running may change what it still returns.
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
          names.emplace_back(entry->d_name);
      }
      // The recursive call stands to the left of "&& ok", so the remaining entries are still tried
      // after one has failed.
      for (const std::string& child : names) ok = RemoveAt(::dirfd(dir), child.c_str()) && ok;
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  // The directory itself is tried even if it could not be opened, which is enough when it is
  // empty. A failure further down still makes the result false.
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

bool RemoveNative(const std::string& path) { return RemoveAt(AT_FDCWD, path.c_str()); }

// Adds the entries below dir to out, with directories ending in a separator: a file b in directory
// a gives "a/" and "a/b". A directory that cannot be opened adds nothing. The handle is closed
// before the recursion, so depth does not use up descriptors.
void ListNative(const std::string& dir, const WString& prefix, std::vector<WString>& out) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(handle)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(handle);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const WString rel = prefix + Wide(name.c_str());
    struct stat info;
    // lstat does not follow links, so a link to a directory is listed as a plain entry and a loop
    // of links cannot trap the recursion.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      out.push_back(rel + Sep());
      ListNative(path, rel + Sep(), out);
    } else {
      out.push_back(rel);
    }
  }
}

}  // namespace

// --- Text --------------------------------------------------------------------

std::string Utf8(const WString& text) { return detail::Narrow(text, CP_ACP); }

WString Wide(const char* utf8) { return detail::Widen(utf8, CP_ACP); }

std::string Ansi(const WString& text) { return Utf8(text); }

// --- Running the program -----------------------------------------------------

WString OldsweepPath() {
  char self[PATH_MAX + 1];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", self, PATH_MAX);
  if (length <= 0) return WString();
  std::string path(self, static_cast<size_t>(length));
  // Keeps the last slash: "/build/tests" becomes "/build/", and the program is expected beside the
  // test binary.
  path.erase(path.rfind('/') + 1);
  return Wide((path + "oldsweep").c_str());
}

WString FaultSwitchPath() {
  const WString program = OldsweepPath();
  // An empty path stays empty instead of turning into a bare "_faults", so callers can still test
  // for it.
  return program.empty() ? program : program + WIDE("_faults");
}

std::vector<PlantedFailure> PlantedFailures() {
  const std::pair<const char*, int> kinds[] = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EINTR", EINTR}, {"ENOENT", ENOENT}};
  std::vector<PlantedFailure> failures;
  for (const auto& [name, code] : kinds) failures.push_back({name, Wide(std::to_string(code)), code == EINTR});
  return failures;
}

bool TerminalAvailable() { return true; }
bool RawCommandLineAvailable() { return false; }

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kPrlimit = "/usr/bin/prlimit";
}  // namespace

bool UnprivilegedRunAvailable() {
  // Changing the user needs root, and the user and group named here must be the ones that
  // RunOldsweep passes to setpriv.
  return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0 && ::getpwnam("nobody") != nullptr &&
         ::getgrnam("nogroup") != nullptr;
}

RunResult RunOldsweep(const std::vector<WString>& args, const RunOptions& options) {
  RunResult result;
  if (!options.commandLineTail.empty()) {
    ADD_FAILURE() << "a raw command line needs the Windows build (check RawCommandLineAvailable())";
    return result;
  }
  std::string program = Utf8(options.withFaultSwitch ? FaultSwitchPath() : OldsweepPath());
  std::vector<std::string> argv{program};
  if (options.asUnprivilegedUser) {
    if (!UnprivilegedRunAvailable()) {
      ADD_FAILURE() << "no run as another user here (check UnprivilegedRunAvailable())";
      return result;
    }
    // The wrapper replaces argv and takes the program as its argument. The "--" ends setpriv's own
    // options, and the test's arguments are appended after the program further down.
    argv = {kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", program};
    program = kSetpriv;
  }
  if (options.openFileLimit > 0) {
    const std::string limit = std::to_string(options.openFileLimit);
    // Without a hard limit of its own the soft one is used for both, so a limit of 64 gives
    // "--nofile=64:64" and the child cannot raise it.
    const std::string hard = options.openFileHardLimit > 0 ? std::to_string(options.openFileHardLimit) : limit;
    // Inserted in front, so with both options prlimit starts setpriv, which starts the program.
    // The limit is thus set before the user changes.
    argv.insert(argv.begin(), {kPrlimit, "--nofile=" + limit + ":" + hard, "--"});
    program = kPrlimit;
  }
  for (const WString& arg : args) argv.push_back(Utf8(arg));
  std::vector<std::string> env = ChildEnvironment(options);

  Stream out, err;
  if (!(options.stdoutIsTerminal ? OpenTerminal(out) : OpenPipe(out)) ||
      !(options.stderrIsTerminal ? OpenTerminal(err) : OpenPipe(err))) {
    ADD_FAILURE() << "cannot create the output streams: " << std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input meets the end at once instead of waiting on the terminal
  // of the test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives copies without close-on-exec, so descriptors 1 and 2 survive into the program while
  // the originals close.
  posix_spawn_file_actions_adddup2(&actions, out.child.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.child.fd, 2);
  // Under a limit of open files the child holds the three streams and
  // nothing else that the test process (or whatever started it) left open.
  if (options.openFileLimit > 0) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string cwd = Utf8(options.workingDirectory);
  // The program path is absolute, taken from /proc/self/exe or a fixed wrapper path, so changing
  // the directory does not affect which file is started.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(env);
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must let go of the child's ends. While it held a write end itself, reading would
  // never come to the end of the stream.
  out.child.Close();
  err.child.Close();
  // posix_spawn returns the error number instead of setting errno, which is why the message uses
  // spawned.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return result;
  }

  if (options.readOutputAfterExit) {
    ::fcntl(out.parent.fd, F_SETPIPE_SZ, 1 << 20);
    // Nothing is read until the child has ended, or twenty seconds passed.
    int status = 0;
    bool ended = false;
    // Up to 4000 checks of 5 milliseconds each make the twenty seconds. WNOHANG lets the loop give
    // up on a child that is blocked on a full pipe.
    for (int waited = 0; waited < 20000 && !ended; waited += 5) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid)
        ended = true;
      else
        ::usleep(5000);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      // The killed child is still waited for, so that no zombie stays behind; a signal that
      // interrupts the wait only repeats it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ADD_FAILURE() << "oldsweep did not end within twenty seconds while its output was not read";
      return result;
    }
    char buffer[65536];
    for (Stream* stream : {&out, &err}) {
      ssize_t got;
      // The child has ended, so the data left in the stream is followed by end of file, or by an
      // error from a terminal, and either one ends the loop.
      while ((got = ::read(stream->parent.fd, buffer, sizeof buffer)) > 0) {
        (stream == &out ? result.out : result.err).append(buffer, static_cast<size_t>(got));
      }
    }
    // A child ended by a signal is reported the way shells do it, as 128 plus the signal number:
    // SIGKILL, number 9, gives 137.
    if (WIFEXITED(status))
      result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      result.exitCode = 128 + WTERMSIG(status);
    return result;
  }

  // Both streams are read while the child runs, so that neither fills up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Stream* streams[2] = {&out, &err};
  std::string* sinks[2] = {&result.out, &result.err};
  bool timedOut = false;
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    // Maps a poll slot back to its stream. Once standard output has closed, standard error moves
    // to slot 0 and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->parent.fd < 0) continue;
      fds[count] = pollfd{streams[i]->parent.fd, POLLIN, 0};
      which[count++] = i;
    }
    // Both parent ends are closed, so there is no more output to collect.
    if (count == 0) break;
    // The remaining time is worked out anew in each round, so a child that keeps writing cannot
    // push the deadline back.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout of poll returns 0 and goes round once more, where the check of the time left ends
    // the loop.
    if (ready <= 0) continue;
    for (nfds_t k = 0; k < count; ++k) {
      // revents can hold POLLHUP or POLLERR although only POLLIN was asked for. The read below is
      // made for those too and finds the end of the stream.
      if (fds[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[which[k]]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of a pipe, or EIO from a terminal whose last slave is closed.
        streams[which[k]]->parent.Close();
      }
    }
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "oldsweep did not end within a minute and was killed";
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The status of a child killed here says nothing about the program, so exitCode is left alone;
  // the output read so far is still returned.
  if (timedOut) return result;
  if (WIFEXITED(status))
    result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitCode = 128 + WTERMSIG(status);
  return result;
}

// --- The system --------------------------------------------------------------

bool IsWine() { return false; }

int64_t LocalDayNumber() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  ::localtime_r(&now.tv_sec, &local);
  // The offset is added before the division, so the day changes at local midnight. At 23:00 UTC
  // with an offset of 7200 seconds the result is already the next day.
  const int64_t ticks = TicksFromTimespec(now) + static_cast<int64_t>(local.tm_gmtoff) * kTicksPerSecond;
  return ticks / kTicksPerDay;
}

int LocalUtcOffsetMinutes() {
  const time_t now = ::time(nullptr);
  tm local;
  ::localtime_r(&now, &local);
  // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes, and zones to the west give
  // negative numbers.
  return static_cast<int>(local.tm_gmtoff / 60);
}

// --- Time stamps ---------------------------------------------------------------

int64_t StampNow() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return TicksFromTimespec(now);
}

int64_t StampDaysAgo(int n) {
  const time_t now = ::time(nullptr);
  tm local;
  ::localtime_r(&now, &local);
  // mktime normalises the day of the month and finds the offset of that day.
  local.tm_mday -= n;
  // Noon is well away from both ends of the day, so a change of the clock cannot move the stamp to
  // a neighbouring date. With n = 5 on 3 March the day becomes -2, which is 26 February in a year
  // without a leap day.
  local.tm_hour = 12;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return StampFromUnixSeconds(::mktime(&local));
}

int64_t StampLocal(int year, int month, int day, int hour, int minute, int second) {
  tm local{};
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime find out whether summer time held at that moment.
  local.tm_isdst = -1;
  return StampFromUnixSeconds(::mktime(&local));
}

bool SetFileTimes(const WString& path, std::optional<int64_t> creation, std::optional<int64_t> access,
                  std::optional<int64_t> write) {
  if (creation) return false;  // Linux cannot set a birth time.
  timespec times[2];
  // UTIME_OMIT leaves a time that was not given as it is. A link has its own times set, not those
  // of its target.
  times[0] = access ? TimespecFromTicks(*access) : timespec{0, UTIME_OMIT};
  times[1] = write ? TimespecFromTicks(*write) : timespec{0, UTIME_OMIT};
  return ::utimensat(AT_FDCWD, Native(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<FileTimes> GetFileTimes(const WString& path) {
  struct statx info;
  if (::statx(AT_FDCWD, Native(path).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
    return std::nullopt;
  }
  auto ticks = [](const statx_timestamp& t) {
    return StampFromUnixSeconds(t.tv_sec) + static_cast<int64_t>(t.tv_nsec) / 100;
  };
  FileTimes times;
  // Not every file system records a birth time; stx_mask tells whether it was filled in, and if
  // not, the time of the last status change stands in.
  times.creation = (info.stx_mask & STATX_BTIME) ? ticks(info.stx_btime) : ticks(info.stx_ctime);
  times.access = ticks(info.stx_atime);
  times.write = ticks(info.stx_mtime);
  return times;
}

// --- Files and directories ---------------------------------------------------

bool MakeDir(const WString& path) {
  const std::string native = Native(path);
  // Creates each level from the top: "/a/b" tries "/a" and then "/a/b". The search starts at 1 to
  // pass over the leading slash. Errors of mkdir are ignored because a level may exist already;
  // the lstat at the end decides.
  for (size_t slash = native.find('/', 1);; slash = native.find('/', slash + 1)) {
    const std::string prefix = native.substr(0, slash);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0777);
    if (slash == std::string::npos) break;
  }
  struct stat info;
  return ::lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool WriteFile(const WString& path, const std::string& content) {
  Fd fd(::open(Native(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done until the whole content
  // is out.
  while (done < content.size()) {
    const ssize_t wrote = ::write(fd.fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

bool SetUnixTimes(const WString& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  struct stat st;
  const std::string native = Native(path);
  // The time is read back because a file system may store another value than the one asked for,
  // for example when it is out of its range, and still report success.
  return ::utimensat(AT_FDCWD, native.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 && ::lstat(native.c_str(), &st) == 0 &&
         st.st_mtim.tv_sec == seconds;
}

bool WriteSparseFile(const WString& path, const std::string& content) {
  Fd fd(::open(Native(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.fd < 0) return false;
  constexpr size_t kBlock = 4096;
  for (size_t at = 0; at < content.size(); at += kBlock) {
    const size_t n = std::min(kBlock, content.size() - at);
    static const char zeros[kBlock] = {};
    // A block of zeros is never written, and reads of the hole return zeros all the same. Content
    // of 10000 bytes is checked as blocks of 4096, 4096 and 1808.
    if (std::memcmp(content.data() + at, zeros, n) == 0) continue;  // left a hole
    for (size_t done = 0; done < n;) {
      const ssize_t wrote = ::pwrite(fd.fd, content.data() + at + done, n - done, static_cast<off_t>(at + done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      done += static_cast<size_t>(wrote);
    }
  }
  // Sets the full length, which the writes alone would not reach when the content ends in a hole.
  return ::ftruncate(fd.fd, static_cast<off_t>(content.size())) == 0;
}

std::optional<std::string> ReadFileBytes(const WString& path) {
  Fd fd(::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A failed read gives nullopt, never part of the content, while an empty file gives an empty
    // string.
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

bool Exists(const WString& path) {
  struct stat info;
  // Because lstat looks at the link itself, a link whose target is missing exists too.
  return ::lstat(Native(path).c_str(), &info) == 0;
}

bool IsDirectory(const WString& path) {
  struct stat info;
  return ::lstat(Native(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

DWORD Attributes(const WString& path) { return os::GetFileAttributesW(path.c_str()); }

std::vector<WString> ListTree(const WString& root) {
  std::vector<WString> entries;
  ListNative(Native(root), WString(), entries);
  // readdir returns names in no fixed order; sorting lets tests compare whole lists.
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool SetReadOnly(const WString& path, bool on) {
  const std::string native = Native(path);
  struct stat info;
  // chmod would follow a link and change its target, so links are refused.
  if (::lstat(native.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
  const mode_t mode = info.st_mode & 07777;
  // Turning the state off gives write permission back to the owner only: 0664 becomes 0444 and
  // then 0644, not 0664.
  return ::chmod(native.c_str(), on ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR)) == 0;
}

// Builds levels nested directories of the same name with one small file at the bottom. Each step
// is relative to the descriptor of the level above, so the whole path may be longer than the
// system takes in one call. Returns the file's path relative to root, or an empty string on
// failure.
WString MakeChain(const WString& root, const WString& name, int levels, const WString& file, int64_t write) {
  Fd dir(::open(Native(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string component = Native(name);
  WString rel;
  for (int level = 0; level < levels && dir.fd >= 0; ++level) {
    if (::mkdirat(dir.fd, component.c_str(), 0777) != 0 && errno != EEXIST) return WString();
    Fd next(::openat(dir.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // After the swap next holds the parent and closes it at the end of the round. If openat
    // failed, dir.fd is now -1, which ends the loop and is caught below it.
    std::swap(dir.fd, next.fd);
    rel += name + WIDE("/");
  }
  if (dir.fd < 0) return WString();
  Fd out(::openat(dir.fd, Native(file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0 || ::write(out.fd, "x", 1) != 1) return WString();
  // The times are set through the open descriptor after the write, as the write would change them
  // and the path may be too long to use.
  const timespec times[2] = {TimespecFromTicks(write), TimespecFromTicks(write)};
  if (::futimens(out.fd, times) != 0) return WString();
  return rel + file;
}

bool SetPermissionBits(const WString& path, unsigned mode) {
  return ::chmod(Native(path).c_str(), static_cast<mode_t>(mode)) == 0;
}

int PermissionBits(const WString& path) {
  struct stat st;
  // Minus one cannot be mistaken for a mode, since the masked bits are never negative.
  if (::lstat(Native(path).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool Rename(const WString& from, const WString& to) {
  // RENAME_NOREPLACE makes the call fail if the new name exists, where a plain rename would
  // replace a file silently.
  return ::renameat2(AT_FDCWD, Native(from).c_str(), AT_FDCWD, Native(to).c_str(), RENAME_NOREPLACE) == 0;
}

bool RenameExactly(const WString& from, const WString& to) { return Rename(from, to); }

bool AppendBypassingSharing(const WString& path, const std::string& bytes) {
  Fd fd(::open(Native(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (fd.fd < 0) return false;
  return ::write(fd.fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// kill takes 0 and negative numbers as process groups, so the check keeps a bad pid from ending
// the test run itself.
bool KillProcess(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }
long WindowsProcessId() { return 0; }
uint64_t WindowsProcessCreation() { return 0; }
long UnusedWindowsProcessId() { return 0; }

bool SetHidden(const WString&, bool) { return false; }
bool SetSystem(const WString&, bool) { return false; }

bool MakeDirLink(const WString& link, const WString& target) {
  return ::symlink(Native(target).c_str(), Native(link).c_str()) == 0;
}

bool MakeFileLink(const WString& link, const WString& target) {
  return ::symlink(Native(target).c_str(), Native(link).c_str()) == 0;
}

// Shared by the owner and the swapping thread. The strings are set before the thread starts and
// only read afterwards; stop and rounds are atomic because both sides use them while it runs.
struct SwapLoop::State {
  std::string dir;
  std::string aside;
  std::string scratch;
  std::string target;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread thread;
};

SwapLoop::SwapLoop(const WString& dir, const WString& linkTarget, int rounds) {
  const WString scratch = detail::NewTempDir(WString());
  // Without a scratch directory state_ stays null and no thread starts, so Stop() returns -1.
  if (scratch.empty()) return;
  state_ = new State;
  state_->dir = Native(dir);
  state_->scratch = Native(scratch);
  state_->aside = state_->scratch + "/aside";
  state_->target = Native(linkTarget);
  State* s = state_;
  s->thread = std::thread([s, rounds] {
    for (int i = 0; i < rounds && !s->stop.load(); ++i) {
      // rename works only within one file system, so dir must lie on the same one as the scratch
      // directory; otherwise the loop ends before its first round.
      if (::rename(s->dir.c_str(), s->aside.c_str()) != 0) break;
      const bool linked = ::symlink(s->target.c_str(), s->dir.c_str()) == 0;
      if (linked) ::usleep(200);
      if (linked) ::unlink(s->dir.c_str());
      // The directory is moved back even when the link could not be made, and only then does the
      // loop end. A round counts only after the directory is back in its place.
      if (::rename(s->aside.c_str(), s->dir.c_str()) != 0 || !linked) break;
      s->rounds.store(i + 1);
    }
  });
  started_ = true;
}

int SwapLoop::Stop() {
  if (state_ == nullptr) return -1;
  // A thread can be joined only once, so later calls return the stored count. It is read after the
  // join, when it can no longer change.
  if (!stopped_) {
    stopped_ = true;
    state_->stop.store(true);
    state_->thread.join();
    rounds_ = state_->rounds.load();
  }
  return rounds_;
}

SwapLoop::~SwapLoop() {
  if (state_ == nullptr) return;
  // The thread uses the State, so it must have ended before the scratch directory and the State
  // go.
  Stop();
  RemoveNative(state_->scratch);
  delete state_;
}

bool MakeDataReparsePoint(const WString&) { return false; }

bool MakeSpecialFile(const WString& path, SpecialFile kind) {
  const std::string native = Native(path);
  switch (kind) {
    case SpecialFile::kPipe:
      return ::mkfifo(native.c_str(), 0644) == 0;
    case SpecialFile::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The path must fit with its terminating zero; a longer one is refused instead of being cut
      // to another name.
      if (native.size() >= sizeof address.sun_path) return false;
      std::memcpy(address.sun_path, native.c_str(), native.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      // bind creates the socket's entry in the file system, and that entry stays after the
      // descriptor is closed.
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return bound;
    }
    case SpecialFile::kCharDevice:
      return ::mknod(native.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    case SpecialFile::kBlockDevice:
      return ::mknod(native.c_str(), S_IFBLK | 0644, makedev(7, 0)) == 0;
  }
  return false;
}

bool MakeImmutable(const WString& path) { return SetImmutableFlag(Native(path), true); }

bool SetLinuxFlag(const WString& path, LinuxFlag flag, bool on) {
  // The flag chosen matters only for switching on: with on false both flags are cleared, whichever
  // one was named.
  return SetImmutableFlag(Native(path), on, flag == LinuxFlag::kImmutable ? FS_IMMUTABLE_FL : FS_APPEND_FL);
}
bool ClearImmutable(const WString& path) { return SetImmutableFlag(Native(path), false); }

void OpenFileHold::Release() { handle_ = nullptr; }

OpenFileHold HoldOpenNoDeleteShare(const WString&) { return OpenFileHold(); }
OpenFileHold HoldOpenForWriting(const WString&) { return OpenFileHold(); }
OpenFileHold HoldOpenSharingNothing(const WString&) { return OpenFileHold(); }

// --- Temporary trees ---------------------------------------------------------

namespace detail {
WString NewTempDir(const WString& parent) {
  std::string base = Utf8(parent);
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path, so a relative value cannot make the tree
    // depend on the working directory.
    base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string name = base + "/oldsweep-XXXXXX";
  // mkdtemp replaces the six X characters in place and creates the directory, so name must be
  // writable and holds the real path afterwards.
  if (::mkdtemp(name.data()) == nullptr) return WString();
  return Wide(name.c_str());
}
}  // namespace detail

MappedDrive::MappedDrive(const WString&) {}
MappedDrive::~MappedDrive() = default;

WString OtherFileSystemTempParent() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  struct stat temp, shm;
  if (::stat(base.c_str(), &temp) != 0 || ::stat("/dev/shm", &shm) != 0) return WString();
  // Different device numbers show that the two are separate file systems. An empty result means
  // that no second, writable one was found here.
  if (temp.st_dev == shm.st_dev || !S_ISDIR(shm.st_mode) || ::access("/dev/shm", W_OK) != 0) return WString();
  return WIDE("/dev/shm");
}

bool RemoveTree(const WString& path) { return RemoveNative(Native(path)); }

}  // namespace host
