// What the Linux layer tells of an entry, by its path (os::LookUpPath,
// os::GetFileAttributesW) and by its directory's listing (os::List: stamps,
// letter case, names that are not UTF-8, two names of one file), and how it
// opens a subdirectory where the kernel has no openat2.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/tree.h"
#include "support/host.h"
#include "unit/linux_fixtures.h"
#include "unit/pattern_request.h"

namespace {

/// The listing of the directory at path with the pattern, or an empty one
/// (and a failure of the test) where it cannot be opened or listed.
struct Listed {
  os::DirectoryPtr dir;
  os::Listing listing;
  bool ok = false;
};
Listed ListAt(const std::string& path, const std::string& pattern, bool subdirectories = false) {
  Listed out;
  const PatternRequest request(W(pattern), subdirectories);
  out.ok = os::OpenNamed(W(path).c_str(), &out.dir).Done() && os::List(*out.dir, request, &out.listing).Done();
  return out;
}

class PosixEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    WriteText(*this / "file.txt", "12345");
    WriteText(*this / "ro.txt", "x", 0444);
    WriteText(*this / "UP.TXT", "x");
    WriteText(*this / ".hidden", "x");
    ASSERT_EQ(mkdir((*this / "dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir", (*this / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink("file.txt", (*this / "filelink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (*this / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((*this / "fifo").c_str(), 0644), 0);
  }
  std::string operator/(const std::string& name) const { return root_ + "/" + name; }

  host::TempTree tree_;
  const std::string root_ = U8(tree_.Root());
};

// --- By its path ------------------------------------------------------------------

struct PathCase {
  const char* name;
  bool found;
  DWORD attributes;
  uint64_t size;
};

// The command line's look at a path: what it names, a link at its end not
// followed (a link to a directory is a reparse point that is a directory),
// with the size of a file; nothing for a path that names nothing, or that
// goes on through a file or a dangling link.
TEST_F(PosixEntries, ThePathIsLookedUpWithoutFollowingTheLinkAtItsEnd) {
  const PathCase cases[] = {
      {"file.txt", true, FILE_ATTRIBUTE_NORMAL, 5},
      {"ro.txt", true, FILE_ATTRIBUTE_READONLY, 1},
      {".hidden", true, FILE_ATTRIBUTE_HIDDEN, 1},
      {"dir", true, FILE_ATTRIBUTE_DIRECTORY, 0},
      {"dirlink", true, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"filelink", true, FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"dangling", true, FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {"fifo", true, FILE_ATTRIBUTE_DEVICE, 0},
      {"missing", false, 0, 0},
      {"", false, 0, 0},
      {"missing/x", false, 0, 0},
      {"file.txt/x", false, 0, 0},
      {"dangling/x", false, 0, 0},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD attributes = 0;
    uint64_t size = 0;
    ASSERT_EQ(os::LookUpPath(W(*this / c.name).c_str(), &attributes, &size), c.found);
    if (!c.found) continue;
    EXPECT_EQ(attributes, c.attributes);
    EXPECT_EQ(size, c.size);
  }
  // GetFileAttributesW follows it: the base directory may be a link the user named.
  EXPECT_EQ(os::GetFileAttributesW(W(*this / "dirlink").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(os::GetFileAttributesW(W(*this / "dirlink/").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(os::GetFileAttributesW(W(*this / "ro.txt").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(os::GetFileAttributesW(W(*this / "dangling").c_str()), INVALID_FILE_ATTRIBUTES);
}

// In a directory that may be read but not searched (r--) the status of a
// name cannot be read: its listing tells whether it is there, and what kind
// it is (run as another user: root searches any directory).
TEST_F(PosixEntries, InADirectoryThatCannotBeSearchedThePathIsFoundByItsListing) {
  ASSERT_EQ(mkdir((*this / "r").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((*this / "r/sub").c_str(), 0755), 0);
  WriteText(*this / "r/f", "x");
  ASSERT_EQ(chmod((*this / "r").c_str(), 0444), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    DWORD attributes = 0;
    uint64_t size = 7;
    int wrong = 0;
    if (!os::LookUpPath(W(*this / "r/sub").c_str(), &attributes, &size) || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        size != 0)
      wrong |= 4;
    if (!os::LookUpPath(W(*this / "r/f").c_str(), &attributes, &size) || (attributes & FILE_ATTRIBUTE_DIRECTORY))
      wrong |= 8;
    if (os::LookUpPath(W(*this / "r/missing").c_str(), &attributes, &size)) wrong |= 16;
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(chmod((*this / "r").c_str(), 0755), 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the directory; 8: the file; 16: a name that is not there";
}

// --- By its listing ----------------------------------------------------------------

TEST_F(PosixEntries, PatternsMatchTheirOwnLetterCase) {
  EXPECT_EQ(MatchedNames(ListAt(root_, "*.txt").listing), (std::set<std::string>{"file.txt", "ro.txt"}));
  EXPECT_EQ(MatchedNames(ListAt(root_, "*.TXT").listing), (std::set<std::string>{"UP.TXT"}));
  EXPECT_TRUE(ListAt(root_, "*.none").listing.entries.empty());
  EXPECT_TRUE(ListAt(root_, "missing").listing.entries.empty());
}

// A matched entry carries its stamps to the tick, listed and looked up
// directly alike: the access and last write as set, and as creation its
// birth time or change time, either no earlier than the file's creation.
TEST_F(PosixEntries, AnEntryCarriesItsStamps) {
  const timespec times[2] = {{1000000000, 700}, {1200000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (*this / "file.txt").c_str(), times, 0), 0);
  constexpr uint64_t kToUnix = 116444736000000000ull;
  for (const char* pattern : {"file.t?t", "file.txt"}) {
    SCOPED_TRACE(pattern);
    const Listed listed = ListAt(root_, pattern);
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.listing.entries.size(), 1u);
    const os::Entry& e = listed.listing.entries[0];
    EXPECT_EQ(NameOf(listed.listing, e), "file.txt");
    EXPECT_EQ(Ticks(e.access), kToUnix + 10000000000000000ull + 7);
    EXPECT_EQ(Ticks(e.write), kToUnix + 12000000000000000ull + 1234567);
    EXPECT_GT(Ticks(e.creation), Ticks(e.write));
  }
}

// A stamp that tmpfs keeps (any 64-bit second) saturates at the ends of the
// FILETIME range: 0 before 1601, 2^63 - 1 after the year 30828.
TEST(PosixStamps, SaturateAtTheEndsOfTheRange) {
  host::TempTree shm(u"/dev/shm");
  if (!shm.ok()) GTEST_SKIP() << "no /dev/shm here";
  constexpr uint64_t kLast = INT64_MAX;
  constexpr int64_t kTo1970 = 11644473600;
  struct Case {
    int64_t seconds;
    long nanoseconds;
    uint64_t ticks;
  };
  const Case cases[] = {
      {INT64_MAX, 999999999, kLast},
      {INT64_MAX / 10000000 - kTo1970, 999999999, kLast},  // the last whole second, and more ticks than fit
      {INT64_MAX / 10000000 - kTo1970, 0, uint64_t{INT64_MAX / 10000000} * 10000000},
      {1000000000000, 0, kLast},                                             // in the year 33658
      {910000000000, 500, uint64_t(910000000000 + kTo1970) * 10000000 + 5},  // in the year 30807
      {-kTo1970, 0, 0},                                                      // 1601-01-01
      {-kTo1970 - 1, 0, 0},                                                  // before it
  };
  const std::string root = U8(shm.Root());
  const std::string path = root + "/far.log";
  WriteText(path, "x");
  int kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
    struct stat st;
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || stat(path.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != c.seconds)
      continue;  // not kept by this file system
    ++kept;
    for (const char* pattern : {"far.log", "*.log"}) {
      const Listed listed = ListAt(root, pattern);
      ASSERT_EQ(listed.listing.entries.size(), 1u);
      EXPECT_EQ(Ticks(listed.listing.entries[0].write), c.ticks);
      EXPECT_EQ(Ticks(listed.listing.entries[0].access), c.ticks);
    }
  }
  if (kept == 0) GTEST_SKIP() << "/dev/shm keeps none of these stamps";
}

// A name that is not UTF-8 is handed out as the conversion gives it (each
// stray byte a lone surrogate), and acted on by its own bytes.
TEST_F(PosixEntries, ANameThatIsNotUtf8IsListedAndActedOn) {
  const std::string raw = *this / "bad\xFF\xC3(name.log";
  WriteText(raw, "x");
  const Listed listed = ListAt(root_, "*.log");
  ASSERT_EQ(listed.listing.entries.size(), 1u);
  const os::Entry& e = listed.listing.entries[0];
  EXPECT_EQ(WString(listed.listing.Name(e), e.nameLength), u"bad\xDCFF\xDCC3(name.log");
  EXPECT_TRUE(os::Delete(*listed.dir, listed.listing, e).Done());
  EXPECT_FALSE(Exists(raw));
}

// Two names of one file (a hard link) are two entries: each is deleted,
// though the first delete changed the file's status.
TEST_F(PosixEntries, TwoNamesOfOneFileAreBothDeleted) {
  WriteText(*this / "x.log", "x");
  ASSERT_EQ(link((*this / "x.log").c_str(), (*this / "y.log").c_str()), 0);
  const Listed listed = ListAt(root_, "?.log");
  ASSERT_EQ(listed.listing.entries.size(), 2u);
  for (const os::Entry& e : listed.listing.entries) {
    EXPECT_TRUE(os::Delete(*listed.dir, listed.listing, e).Done()) << NameOf(listed.listing, e);
  }
  EXPECT_FALSE(Exists(*this / "x.log"));
  EXPECT_FALSE(Exists(*this / "y.log"));
}

// --- Without openat2 ------------------------------------------------------------------

// Where the kernel has no openat2 (here: refused by a seccomp filter in a
// child process), a listing tells a directory from a link to one and from a
// mount point (a bind mount, in the child's own mount namespace) by their
// status, and the walk goes into the directory as before; a bind mount put
// over it once it is open changes nothing of what the walk acts on.
TEST(PosixWithoutOpenat2, SubdirectoriesAreToldByTheirStatus) {
  host::TempTree tree;
  ASSERT_TRUE(tree.ok());
  const std::string root = U8(tree.Root());
  for (const char* d : {"base", "base/sub", "outside"}) ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
  WriteText(root + "/base/sub/f.log", "inside");
  WriteText(root + "/outside/f.log", "outside");
  ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/base/link").c_str()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string bound = root + "/base/bound";
    const bool mounted = mkdir(bound.c_str(), 0755) == 0 && unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount((root + "/outside").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(2);
    open_how how{};
    if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != ENOSYS) _exit(3);
    int wrong = 0;
    Listed base = ListAt(root + "/base", "nothing", true);
    const os::Entry* sub = Find(base.listing, "sub");
    const os::Entry* link = Find(base.listing, "link");
    const os::Entry* mount = Find(base.listing, "bound");
    if (sub == nullptr || sub->kind != os::EntryKind::kDirectory) wrong |= 4;
    if (link == nullptr || link->kind != os::EntryKind::kLink) wrong |= 8;
    if (mounted && (mount == nullptr || mount->kind != os::EntryKind::kMountPoint)) wrong |= 64;
    if (wrong != 0) _exit(wrong);
    os::DirectoryPtr opened;
    if (!os::OpenListed(*base.dir, base.listing, *sub, &opened).Done()) _exit(16);
    os::DirectoryPtr refused;
    if (os::OpenListed(*base.dir, base.listing, *link, &refused).Done()) wrong |= 8;
    if (mounted && os::OpenListed(*base.dir, base.listing, *mount, &refused).Done()) wrong |= 64;
    if (mounted && ::mount((root + "/outside").c_str(), (root + "/base/sub").c_str(), nullptr, MS_BIND, nullptr) != 0)
      wrong |= 128;
    const PatternRequest request(u"*.log");
    os::Listing files;
    if (!os::List(*opened, request, &files).Done() || files.entries.size() != 1) _exit(wrong | 32);
    if (mounted && !os::Delete(*opened, files, files.entries[0]).Done()) wrong |= 32;
    _exit(wrong != 0 ? wrong : mounted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter can be installed here";
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "checked without the bind mount: none can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: openat2 not refused; 4: sub; 8: link; 16, 32: the walk into sub; "
                                       "64: the bind mount; 128: the second bind mount";
  EXPECT_EQ(ReadText(root + "/outside/f.log"), "outside") << "the delete went through the bind mount";
  EXPECT_FALSE(Exists(root + "/base/sub/f.log"));
}

}  // namespace
