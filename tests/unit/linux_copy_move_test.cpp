// The Linux layer's move to another file system (os::Move, linux/copy_move.cpp)
// against the real file systems /tmp and /dev/shm: what arrives (data,
// holes, bits, times, extended attributes, a link as a link), what is never
// replaced, what a failure leaves, and another process at work on the source
// while the move runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/tree.h"
#include "support/host.h"
#include "text/wildcard.h"
#include "unit/linux_fixtures.h"

namespace {

/// Sets or clears the immutable flag; false where the file system or the
/// process cannot.
bool SetImmutable(const std::string& path, bool on) {
  const WString wide = W(path);
  return on ? host::MakeImmutable(wide) : host::ClearImmutable(wide);
}

/// The move of one file as the walk makes it: both directories opened by
/// their paths, the source's directory listed for the name, and the entry
/// listed moved.
class ListedMove {
 public:
  ListedMove(const std::string& fromDir, const std::string& name, const std::string& toDir)
      : wide_(W(name)), pattern_(wide_.data(), wide_.size(), false) {
    request_.pattern = &pattern_;
    request_.literal = true;
    ready_ = os::OpenNamed(W(fromDir).c_str(), &from_).Done() && os::OpenNamed(W(toDir).c_str(), &to_).Done() &&
             os::List(*from_, request_, &listing_).Done() && listing_.entries.size() == 1;
  }
  ListedMove(const ScratchDir& fromDir, const std::string& name, const ScratchDir& toDir)
      : ListedMove(fromDir.path(), name, toDir.path()) {}
  bool ready() const { return ready_; }
  os::Outcome Run() { return os::Move(*from_, listing_, listing_.entries[0], *to_); }
  /// The source's directory listed once more (a call into the layer).
  void ListAgain() { (void)os::List(*from_, request_, &listing_); }

 private:
  WString wide_;
  WildcardPattern pattern_;
  os::ListRequest request_;
  os::DirectoryPtr from_, to_;
  os::Listing listing_;
  bool ready_ = false;
};

/// The move of the file name of fromDir into toDir, as the walk makes it.
os::Outcome MoveListed(const std::string& fromDir, const std::string& name, const std::string& toDir) {
  ListedMove move(fromDir, name, toDir);
  EXPECT_TRUE(move.ready()) << fromDir << "/" << name;
  return move.ready() ? move.Run() : os::Outcome::Failed(ENOENT);
}
os::Outcome MoveListed(const ScratchDir& fromDir, const std::string& name, const ScratchDir& toDir) {
  return MoveListed(fromDir.path(), name, toDir.path());
}

/// A directory on another file system than /tmp, or nothing.
bool HaveTwoFileSystems(const ScratchDir& a, const ScratchDir& b) {
  struct stat sa, sb;
  return a.ok() && b.ok() && stat(a.path().c_str(), &sa) == 0 && stat(b.path().c_str(), &sb) == 0 &&
         sa.st_dev != sb.st_dev;
}

/// One direction of a move across file systems.
struct Way {
  const ScratchDir* from;
  const ScratchDir* to;
};
std::array<Way, 2> BothWays(const ScratchDir& a, const ScratchDir& b) { return {Way{&a, &b}, Way{&b, &a}}; }

TEST(PosixMoveAcross, CopyKeepsDataModeAndTimesAndRemovesTheSource) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const timespec times[2] = {{1100000000, 5000}, {1000000000, 123456700}};
  for (const Way& way : BothWays(tmp, shm)) {
    for (bool replace : {false, true}) {
      SCOPED_TRACE(way.from->path() + (replace ? " over a file" : ""));
      const std::string src = *way.from / "f.dat";
      const std::string dst = *way.to / "f.dat";
      WriteText(src, data, 0640);
      ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
      if (replace) WriteText(dst, "old", 0600);
      os::RestartRunClock();  // the destination was there before the run
      ASSERT_TRUE(MoveListed(*way.from, "f.dat", *way.to).Done());
      EXPECT_FALSE(Exists(src));
      struct stat st;  // before reading it, which may touch the access time
      ASSERT_EQ(stat(dst.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
      EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
      EXPECT_EQ(ReadText(dst), data);
      EXPECT_TRUE(PrivateNamesIn(way.to->path()).empty());
      ASSERT_EQ(unlink(dst.c_str()), 0);
    }
  }
}

// A destination that changed at or after the run began (one this run placed
// there itself, as when two names that differ only in letter case meet in a
// directory that does not tell them apart, or one being written now) is
// never replaced: the move fails and the source stays, on one file system and
// across two.
TEST(PosixMoveAcross, NeverReplacesAFileChangedSinceTheRunBegan) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  ASSERT_TRUE(tmp.ok() && shm.ok());
  os::RestartRunClock();
  for (const ScratchDir* to : {&tmp, &shm}) {
    SCOPED_TRACE(to->path());
    if (to == &shm && !HaveTwoFileSystems(tmp, shm)) continue;
    ASSERT_EQ(mkdir((tmp / "from").c_str(), 0755), 0);
    WriteText(tmp / "from/f.log", "source");
    WriteText(*to / "f.log", "placed since");
    EXPECT_EQ(MoveListed(tmp / "from", "f.log", to->path()).Reason(), static_cast<uint32_t>(EEXIST));
    EXPECT_EQ(ReadText(tmp / "from/f.log"), "source");
    EXPECT_EQ(ReadText(*to / "f.log"), "placed since");
    EXPECT_TRUE(PrivateNamesIn(to->path()).empty());
    EXPECT_TRUE(PrivateNamesIn(tmp / "from").empty());
    ASSERT_EQ(unlink((*to / "f.log").c_str()), 0);
    std::filesystem::remove_all(tmp / "from");
  }
}

// A file that the run placed is never replaced, however soon after the run's
// start it came: the start is read from the fine clock, and the kernel stamps
// by a coarser one, so the run waits before it places its first file until
// the file system stamps past its start. Each round starts a run as the
// process's run starts and moves two files onto one name at once.
TEST(PosixMoveAcross, AFilePlacedRightAfterTheStartIsNeverReplaced) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  ASSERT_TRUE(tmp.ok() && shm.ok());
  for (const ScratchDir* to : {&tmp, &shm}) {
    SCOPED_TRACE(to->path());
    if (to == &shm && !HaveTwoFileSystems(tmp, shm)) continue;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      for (const char* from : {"first", "second"}) {
        ASSERT_EQ(mkdir((tmp / from).c_str(), 0755), 0);
        WriteText(tmp / from + "/dst.log", from);
      }
      os::RestartRunClock(true);
      ASSERT_TRUE(MoveListed(tmp / "first", "dst.log", to->path()).Done());
      EXPECT_EQ(MoveListed(tmp / "second", "dst.log", to->path()).Reason(), static_cast<uint32_t>(EEXIST));
      EXPECT_EQ(ReadText(*to / "dst.log"), "first");
      EXPECT_EQ(ReadText(tmp / "second/dst.log"), "second");
      ASSERT_EQ(unlink((*to / "dst.log").c_str()), 0);
      std::filesystem::remove_all(tmp / "first");
      std::filesystem::remove_all(tmp / "second");
      if (::testing::Test::HasFailure()) return;
    }
  }
  os::RestartRunClock();
}

TEST(PosixMoveAcross, ALinkIsRecreatedAsALink) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  ASSERT_EQ(symlink("/etc/some/target", (tmp / "l").c_str()), 0);
  ASSERT_TRUE(MoveListed(tmp, "l", shm).Done());
  EXPECT_FALSE(Exists(tmp / "l"));
  char target[64] = {};
  ASSERT_GT(readlink((shm / "l").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/etc/some/target");
  EXPECT_TRUE(PrivateNamesIn(shm.path()).empty());
}

TEST(PosixMoveAcross, AFailedCopyLeavesSourceAndDestinationAsTheyWere) {
  ScratchDir tmp("/tmp"), target("/tmp");
  ASSERT_TRUE(tmp.ok() && target.ok());
  const std::string src = tmp / "big";
  WriteText(src, std::string(1 << 20, 'b'));
  // An immutable source: it could not be removed after the copy.
  int cases = 0;
  {
    ScratchDir shm("/dev/shm");
    if (HaveTwoFileSystems(tmp, shm) && SetImmutable(src, true)) {
      ++cases;
      WriteText(shm / "big", "old");
      EXPECT_FALSE(MoveListed(tmp, "big", shm).Done());
      EXPECT_EQ(ReadText(shm / "big"), "old");
      EXPECT_TRUE(PrivateNamesIn(shm.path()).empty());
      SetImmutable(src, false);
      EXPECT_EQ(ReadText(src).size(), size_t{1} << 20);
    }
  }
  // A destination file system too small for the data.
  if (mount("tmpfs", target.path().c_str(), "tmpfs", 0, "size=64k") == 0) {
    ++cases;
    WriteText(target / "big", "old");
    EXPECT_FALSE(MoveListed(tmp, "big", target).Done());
    EXPECT_EQ(ReadText(src), std::string(1 << 20, 'b'));
    EXPECT_EQ(ReadText(target / "big"), "old");
    EXPECT_TRUE(PrivateNamesIn(target.path()).empty());
    umount(target.path().c_str());
  }
  if (cases == 0) GTEST_SKIP() << "neither an immutable flag nor a tiny tmpfs can be had here";
}

/// Whether the file holds size bytes: run at each offset of runs, zeros
/// everywhere else. Read a chunk at a time, as the file is large.
bool HoldsRuns(const std::string& path, off_t size, std::initializer_list<off_t> runs, const std::string& run) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t kChunk = size_t{1} << 20;
  std::string got(kChunk, '\0'), want(kChunk, '\0');
  off_t at = 0;
  bool same = true;
  for (ssize_t n; same && (n = pread(fd, got.data(), kChunk, at)) > 0; at += n) {
    want.assign(static_cast<size_t>(n), '\0');
    for (off_t r : runs) {
      const off_t from = std::max(r, at), to = std::min(r + static_cast<off_t>(run.size()), at + n);
      if (from < to)
        want.replace(static_cast<size_t>(from - at), static_cast<size_t>(to - from), run, 0,
                     static_cast<size_t>(to - from));
    }
    same = got.compare(0, static_cast<size_t>(n), want) == 0;
  }
  close(fd);
  return same && at == size;
}

TEST(PosixMoveAcross, ASparseFileKeepsItsHoles) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  constexpr off_t kSize = off_t{64} << 20;
  constexpr off_t kRuns[] = {off_t{8} << 20, off_t{40} << 20};  // 2 KB of data at each, a hole at the end
  const std::string run(2048, 'd');
  for (const Way& way : BothWays(tmp, shm)) {
    SCOPED_TRACE(way.from->path());
    const std::string src = *way.from / "sparse";
    const std::string dst = *way.to / "sparse";
    const int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    for (off_t at : kRuns) ASSERT_EQ(pwrite(fd, run.data(), run.size(), at), static_cast<ssize_t>(run.size()));
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(src.c_str(), &st), 0);
    if (st.st_blocks * 512 > (off_t{1} << 20)) GTEST_SKIP() << "the file system of " << src << " keeps no holes";
    ASSERT_TRUE(MoveListed(*way.from, "sparse", *way.to).Done());
    EXPECT_FALSE(Exists(src));
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_LE(st.st_blocks * 512, off_t{1} << 20) << "the holes were filled in: " << st.st_blocks << " blocks";
    EXPECT_TRUE(HoldsRuns(dst, kSize, {kRuns[0], kRuns[1]}, run)) << "the data differs";
    ASSERT_EQ(unlink(dst.c_str()), 0);
  }
}

// --- Extended attributes ------------------------------------------------------

/// Little-endian bytes of 16 and 32 bits, as the attributes below are stored.
void Put16(std::string& out, uint16_t v) { out += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

/// An access ACL that gives user 4242 read access (version 2, then tag,
/// permissions and id of each entry, in the kernel's order).
std::string AccessAcl() {
  std::string acl;
  Put32(acl, 2);
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {
      {0x01, 6, 0xFFFFFFFF}, {0x02, 4, 4242}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  for (const auto& e : entries) {
    Put16(acl, e.tag);
    Put16(acl, e.perm);
    Put32(acl, e.id);
  }
  return acl;
}

/// File capabilities, revision 2: CAP_NET_BIND_SERVICE permitted and effective.
std::string BindCapability() {
  std::string caps;
  Put32(caps, 0x02000000 | 0x1);
  Put32(caps, 1u << 10);  // permitted, low word
  Put32(caps, 0);         // inheritable, low word
  Put32(caps, 0);
  Put32(caps, 0);
  return caps;
}

struct AttributeCase {
  const char* label;
  const char* name;
  std::string (*value)();
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.label; }

std::optional<std::string> GetAttribute(const std::string& path, const char* name) {
  std::string value(65536, '\0');
  const ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

class PosixMoveAcrossAttributes : public ::testing::TestWithParam<AttributeCase> {};

// The copy carries the extended attributes along: user attributes, the
// access ACL and file capabilities arrive as they were.
TEST_P(PosixMoveAcrossAttributes, ArriveWithTheFile) {
  const AttributeCase& c = GetParam();
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  const std::string value = c.value();
  for (const Way& way : BothWays(tmp, shm)) {
    SCOPED_TRACE(way.from->path());
    const std::string src = *way.from / "f";
    const std::string dst = *way.to / "f";
    const std::string probe = *way.to / "probe";
    WriteText(src, "data", 0750);
    WriteText(probe, "");
    for (const std::string& path : {src, probe}) {
      if (lsetxattr(path.c_str(), c.name, value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << c.name << " cannot be set on " << path << ": " << strerror(errno);
    }
    const std::optional<std::string> before = GetAttribute(src, c.name);
    ASSERT_TRUE(before.has_value());
    struct stat was;
    ASSERT_EQ(stat(src.c_str(), &was), 0);
    const os::Outcome moved = MoveListed(*way.from, "f", *way.to);
    ASSERT_TRUE(moved.Done()) << strerror(static_cast<int>(moved.Reason()));
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(GetAttribute(dst, c.name), before);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, was.st_mode & 07777);
    EXPECT_EQ(ReadText(dst), "data");
    EXPECT_TRUE(PrivateNamesIn(way.to->path()).empty());
    ASSERT_EQ(unlink(dst.c_str()), 0);
    ASSERT_EQ(unlink(probe.c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixMoveAcrossAttributes,
    ::testing::Values(AttributeCase{"User", "user.oldsweep.note", [] { return std::string("kept"); }},
                      AttributeCase{"AccessAcl", "system.posix_acl_access", AccessAcl},
                      AttributeCase{"Capabilities", "security.capability", BindCapability}),
    [](const ::testing::TestParamInfo<AttributeCase>& info) { return std::string(info.param.label); });

// --- Another process at work on the source ----------------------------------------

/// The text at address in the memory of process pid, n bytes.
std::string PeekText(pid_t pid, uint64_t address, size_t n) {
  std::string text(n, '\0');
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::string();
  const ssize_t got = pread(mem, text.data(), n, static_cast<off_t>(address));
  close(mem);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

/// Whether the child ends within the time; its wait status in *status.
bool EndsWithin(pid_t child, std::chrono::milliseconds limit, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, status, WNOHANG) == child) return true;
    usleep(2000);
  }
  return false;
}

/// Picks a system call of a traced child as it enters it.
using SyscallPick = std::function<bool(pid_t child, const __ptrace_syscall_info& call)>;

/// Starts a child that moves the file name of fromDir into toDir (listed
/// there first, then os::Move) under trace, stops it as it enters the first
/// system call of the move that pick chooses, runs change there and lets it
/// go on untraced. The child ends with 1 when the move succeeded and 0 when
/// it failed. *child is 0 when this process may not trace it.
void MoveStoppedAt(const ScratchDir& fromDir, const std::string& name, const ScratchDir& toDir, const SyscallPick& pick,
                   const std::function<void()>& change, pid_t* child) {
  *child = fork();
  ASSERT_GE(*child, 0);
  if (*child == 0) {
    ListedMove move(fromDir, name, toDir);
    if (!move.ready()) _exit(4);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    raise(SIGSTOP);
    _exit(move.Run().Done() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(*child, &status, 0), *child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    *child = 0;
    return;
  }
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, *child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  for (int pass = 0;;) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, *child, nullptr, pass), 0);
    ASSERT_EQ(waitpid(*child, &status, 0), *child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the child ended before the system call it was to be stopped at";
    pass = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);  // a signal of its own goes on to it
    if (pass != 0) continue;
    __ptrace_syscall_info call{};
    ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, *child, sizeof call, &call), 0);
    if (call.op == PTRACE_SYSCALL_INFO_ENTRY && pick(*child, call)) break;
  }
  change();
  ASSERT_EQ(ptrace(PTRACE_DETACH, *child, nullptr, 0), 0);
}

/// Whether the call's argument at index is the address of the text (up to its NUL).
bool ArgumentIs(pid_t child, const __ptrace_syscall_info& call, int index, const std::string& text) {
  return PeekText(child, call.entry.args[index], text.size() + 1) == std::string(text.c_str(), text.size() + 1);
}

// The move looks at the source, then opens it to copy it. A FIFO put in its
// place between the two is opened without waiting for a writer, seen not to
// be the file listed, and the move fails at once. The swap is made as the move enters the open.
TEST(PosixMoveAcross, AFifoSwappedInForTheSourceIsRefusedWithoutWaiting) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  const std::string src = tmp / "f";
  const std::string fifo = tmp / "fifo";
  WriteText(src, "data");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  pid_t child = 0;
  MoveStoppedAt(
      tmp, "f", shm,
      [&](pid_t pid, const __ptrace_syscall_info& call) {
        return call.entry.nr == SYS_openat && ArgumentIs(pid, call, 1, "f");
      },
      [&] { ASSERT_EQ(rename(fifo.c_str(), src.c_str()), 0); }, &child);
  if (HasFatalFailure()) return;
  if (child == 0) GTEST_SKIP() << "this process may not trace its child";
  int status = 0;
  if (!EndsWithin(child, std::chrono::seconds(3), &status)) {
    ADD_FAILURE() << "the move waits for a writer of the FIFO";
    const int writer = open(src.c_str(), O_WRONLY | O_NONBLOCK);  // lets the open return
    if (writer >= 0) close(writer);
    if (!EndsWithin(child, std::chrono::seconds(3), &status)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the move did not fail";
  struct stat st;
  ASSERT_EQ(lstat(src.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(Exists(shm / "f"));
  EXPECT_TRUE(PrivateNamesIn(shm.path()).empty());
}

// A new file that takes the source's name once the copy is made (a log
// rotated in its place) was never copied and is not removed: the copy is in
// the destination's place, the move counts as done, and the new file stays.
// It is put there as the copy enters the rename onto the destination.
TEST(PosixMoveAcross, AFileThatTookTheSourcesNameAfterTheCopyStays) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  const std::string src = tmp / "app.log";
  const std::string dst = shm / "app.log";
  WriteText(src, "rotated away");
  WriteText(tmp / "new", "written since");
  pid_t child = 0;
  MoveStoppedAt(
      tmp, "app.log", shm,
      [&](pid_t pid, const __ptrace_syscall_info& call) {
        const bool rename = call.entry.nr == SYS_renameat || call.entry.nr == SYS_renameat2;
        return rename && PeekText(pid, call.entry.args[1], 10) == ".oldsweep-" && ArgumentIs(pid, call, 3, "app.log");
      },
      [&] {
        ASSERT_EQ(rename(src.c_str(), (tmp / "app.log.1").c_str()), 0);
        ASSERT_EQ(rename((tmp / "new").c_str(), src.c_str()), 0);
      },
      &child);
  if (HasFatalFailure()) return;
  if (child == 0) GTEST_SKIP() << "this process may not trace its child";
  int status = 0;
  if (!EndsWithin(child, std::chrono::seconds(10), &status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the move did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the move failed";
  EXPECT_EQ(ReadText(src), "written since");
  EXPECT_EQ(ReadText(dst), "rotated away");
  EXPECT_TRUE(PrivateNamesIn(shm.path()).empty());
}

// --- Terminating signals ----------------------------------------------------------

enum class Release { kWrite, kListing, kExit };

struct HeldSignalCase {
  const char* label;
  Release release;
};

void PrintTo(const HeldSignalCase& c, std::ostream* os) { *os << c.label; }

class PosixHeldSignal : public ::testing::TestWithParam<HeldSignalCase> {};

// A terminating signal that comes once the move is done does not cut the
// report line off: it waits for the next call into the layer that follows
// the line (the line's own write, the next listing, the end), and then
// ends the process as it would have.
TEST_P(PosixHeldSignal, WaitsForTheCallAfterTheMove) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  WriteText(tmp / "f", "data");
  ChildEnd end;
  ASSERT_NO_FATAL_FAILURE(RunInChild(
      [&] {
        signal(SIGTERM, SIG_DFL);
        ListedMove move(tmp, "f", shm);
        if (!move.ready()) _exit(4);
        const bool moved = move.Run().Done();
        kill(getpid(), SIGTERM);
        const char* held = moved ? "moved\n" : "failed\n";
        (void)!write(1, held, strlen(held));  // not a call into the layer
        DWORD written = 0;
        switch (GetParam().release) {
          case Release::kWrite:
            os::WriteFile(os::GetStdHandle(STD_OUTPUT_HANDLE), "line\n", 5, &written, nullptr);
            break;
          case Release::kListing:
            move.ListAgain();
            break;
          case Release::kExit:
            os::ExitProcess(0);
        }
        (void)!write(1, "not ended\n", 10);
        _exit(0);
      },
      &end));
  const std::string& out = end.out;
  const int status = end.status;
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status) << ", output: " << out;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(out, GetParam().release == Release::kWrite ? "moved\nline\n" : "moved\n");
  EXPECT_FALSE(Exists(tmp / "f"));
  EXPECT_EQ(ReadText(shm / "f"), "data");
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixHeldSignal,
                         ::testing::Values(HeldSignalCase{"ByTheWriteOfTheLine", Release::kWrite},
                                           HeldSignalCase{"ByTheNextListing", Release::kListing},
                                           HeldSignalCase{"ByTheEndOfTheProcess", Release::kExit}),
                         [](const ::testing::TestParamInfo<HeldSignalCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
