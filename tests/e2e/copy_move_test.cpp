// The move across file systems on Linux, end to end: the copy that stands in
// for a rename when source and target lie on two file systems. What two runs
// over the same files leave behind, what a failed final step or a source that
// cannot be removed leaves, what a signal during the copy leaves (or, one the
// run was started with ignored, does not change), and the copy where a file
// system cannot make a file without a name.
//
// The Windows build makes its move to another volume in its own layer, tested there; these
// cases test the Linux layer's copy and skip openly elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

/// Why a case of the Linux layer's copying move cannot run here, or nothing.
std::string WhyNotHere(const WString& other) {
  if (kHasDriveLetters) return "the move across file systems tested here is the Linux layer's own";
  if (other.empty()) return "no second file system beside the temporary directory (such as /dev/shm)";
  return std::string();
}

std::vector<WString> MoveTo(const WString& target, std::vector<WString> more = {}) {
  more.push_back(WIDE("/move"));
  more.push_back(target);
  return more;
}

struct Direction {
  const char* name;
  bool fromOther;  // the source on the other file system, else the target
};

void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }

/// A tree to sweep and a target, one on each file system, the way round that
/// the case's direction says.
class BetweenFileSystems : public ::testing::TestWithParam<Direction> {
 protected:
  void SetUp() override {
    if (const std::string why = WhyNotHere(other_); !why.empty()) GTEST_SKIP() << why;
    there_.emplace(other_);
    ASSERT_TRUE(here_.ok());
    ASSERT_TRUE(there_->ok());
  }
  const TempTree& Source() const { return GetParam().fromOther ? *there_ : here_; }
  const TempTree& Target() const { return GetParam().fromOther ? here_ : *there_; }

 private:
  const WString other_ = OtherFsParent();
  TempTree here_;
  std::optional<TempTree> there_;
};

// --- What a run learns about two file systems ---------------------------------

/// The preload beside the program that logs the calls of a copying move
/// (tests/preload/call_log.cpp), or empty.
WString CallLogLibrary() { return LibraryBesideProgram(WIDE("liboldsweep_call_log.so")); }

WString NoUnnamedFilesLibrary();
std::string ContentOf(int i);

/// How many lines of the log are "NAME RESULT" (RESULT 0: succeeded, else
/// the error), for every result but 0 when failed.
int Logged(const std::string& log, const std::string& name, bool failed) {
  int count = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.starts_with(name + " ") && (line.substr(name.size() + 1) != "0") == failed) ++count;
    at = end + 1;
  }
  return count;
}

class LearnedOnce : public BetweenFileSystems {};

// A rename between the two file systems, refused for the first file of a
// destination directory, is not tried again for the next; a copy in the
// kernel refused, or a file without a name refused, is not asked for again
// at all; a file whose data reach its end needs no change of size. Every
// file still arrives whole, with its line.
TEST_P(LearnedOnce, NoFileAsksAgain) {
  const WString library = CallLogLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_call_log.so is not beside the program";
  struct Variant {
    const char* dir;
    bool withoutUnnamedFiles;
  };
  for (const Variant v : {Variant{"plain", false}, Variant{"named", true}}) {
    SCOPED_TRACE(v.dir);
    const WString dir = Wide(v.dir);
    const TempTree& tree = Source();
    const TempTree& target = Target();
    ASSERT_TRUE(target.Dir(dir));
    std::vector<WString> lines, moved;
    for (const char* sub : {"", "a/", "b/"}) {
      for (int i = 0; i < 5; ++i) {
        const WString rel = Wide(std::string(sub) + "f" + std::to_string(i) + ".log");
        Put(tree, dir + WIDE("/") + rel, StampDaysAgo(10), ContentOf(i));
        lines.push_back(FileLine(10, rel));
        moved.push_back(rel);
      }
    }
    moved.push_back(WIDE("a/"));
    moved.push_back(WIDE("b/"));
    TempTree logs;
    ASSERT_TRUE(logs.ok());
    const WString log = logs.Path(WIDE("calls"));
    WString preload = library;
    if (v.withoutUnnamedFiles) {
      const WString refusing = NoUnnamedFilesLibrary();
      ASSERT_FALSE(refusing.empty()) << "liboldsweep_no_tmpfile.so is not beside the program";
      preload += WIDE(":") + refusing;
    }
    RunOptions run;
    run.environment = {{WIDE("LD_PRELOAD"), preload},
                       {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")},
                       {WIDE("OLDSWEEP_CALL_LOG"), log}};
    if (v.withoutUnnamedFiles) run.environment.push_back({WIDE("OLDSWEEP_REFUSE_TMPFILE"), WIDE("1")});
    const RunResult result =
        Sweep(tree.DirPath(dir), WIDE("*.log"), 5, MoveTo(target.Path(dir), {WIDE("/recurse")}), run);
    ExpectReport(result, lines);
    ExpectTree(tree.Path(dir), {WIDE("a/"), WIDE("b/")});
    ExpectTree(target.Path(dir), moved);
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(ReadFileBytes(target.Path(dir + WIDE("/b/f") + Wide(std::to_string(i)) + WIDE(".log"))) ==
                  std::optional<std::string>(ContentOf(i)));

    const std::string calls = ReadFileBytes(log).value_or("");
    // One refused rename for each of the three destination directories at
    // most, one refused copy in the kernel, one refused file without a name
    // for the copies. The file without a name that the run makes once for
    // the destination's file system, to see it stamp a time past the run's
    // start, is asked for once more.
    EXPECT_LE(Logged(calls, "renameat2", true), 3) << calls;
    EXPECT_LE(Logged(calls, "copy_file_range", true), 1);
    EXPECT_LE(Logged(calls, "openat-tmpfile", true), 2);
    EXPECT_EQ(Logged(calls, "openat-tmpfile", false), v.withoutUnnamedFiles ? 0 : 15 + 1);
    EXPECT_EQ(Logged(calls, "ftruncate", false) + Logged(calls, "ftruncate", true), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, LearnedOnce,
                         ::testing::Values(Direction{"ToTheOther", false}, Direction{"FromTheOther", true}),
                         [](const ::testing::TestParamInfo<Direction>& info) { return std::string(info.param.name); });

// --- Two runs at once ---------------------------------------------------------

class TwoRunsAtOnce : public BetweenFileSystems {};

/// A file's own content, so that a copy of another file or a torn copy shows.
std::string ContentOf(int i) {
  std::string data = "file " + std::to_string(i) + "\n";
  while (data.size() < 6000 + static_cast<size_t>(i)) data += static_cast<char>('a' + (data.size() * 7 + i) % 26);
  return data;
}

// Two runs move the same files at the same time. Whichever run gets a file
// there, every file ends in exactly one place, whole, and a file that stayed
// behind was reported moved by neither run.
TEST_P(TwoRunsAtOnce, EveryFileEndsInExactlyOnePlaceWhole) {
  const TempTree& tree = Source();
  const TempTree& target = Target();
  constexpr int kFiles = 300;
  const int64_t old = StampDaysAgo(10);
  // Built piece by piece: GCC 12 at -O3 reports a false -Wrestrict for a literal + a temporary string.
  auto name = [](int i) {
    WString rel = WIDE("f");
    rel += Ascii(std::to_string(i));
    return rel + WIDE(".log");
  };
  for (int i = 0; i < kFiles; ++i) Put(tree, name(i), old, ContentOf(i));

  RunResult runs[2];
  {
    std::thread second([&] { runs[1] = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root())); });
    runs[0] = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root()));
    second.join();
  }

  std::map<WString, int> reportedMoved;
  for (const RunResult& run : runs) {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    for (const WString& line : OutputLines(run.out)) {
      const bool failed = line.ends_with(kFailed);
      const WString body = failed ? line.substr(0, line.size() - WString(kFailed).size()) : line;
      ASSERT_TRUE(body.starts_with(WIDE("   10 "))) << Utf8(line);
      if (!failed) ++reportedMoved[body.substr(6)];
    }
  }
  std::vector<WString> left, arrived;
  for (int i = 0; i < kFiles; ++i) {
    const WString n = name(i);
    const bool inSource = Exists(tree.Path(n));
    const bool inTarget = Exists(target.Path(n));
    EXPECT_NE(inSource, inTarget) << Utf8(n) << (inSource ? " is in both places" : " is in neither place");
    if (inSource) {
      left.push_back(n);
      EXPECT_EQ(reportedMoved[n], 0) << Utf8(n) << " stayed but was reported moved";
    }
    if (inTarget) arrived.push_back(n);
    const std::optional<std::string> content = ReadFileBytes((inSource ? tree : target).Path(n));
    EXPECT_TRUE(content == ContentOf(i) || !(inSource || inTarget)) << Utf8(n) << " is not whole";
  }
  // Nothing else on either side: no temporary file, no backup of a file replaced.
  ExpectTree(tree.Root(), left);
  ExpectTree(target.Root(), arrived);
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoRunsAtOnce,
                         ::testing::Values(Direction{"ToTheOther", false}, Direction{"FromTheOther", true}),
                         [](const ::testing::TestParamInfo<Direction>& info) { return std::string(info.param.name); });

// --- The final rename fails -----------------------------------------------------

class FinalRenameFails : public BetweenFileSystems {};

// The copy is complete, but it cannot take the place of the destination (an
// immutable file there): the move fails on its line, the source is whole and
// stays, the destination is untouched, no temporary file is left, and the
// walk goes on with the next file.
TEST_P(FinalRenameFails, LeavesTheSourceWhole) {
  const TempTree& tree = Source();
  const TempTree& target = Target();
  const std::string data(200 * 1024 + 3, 'q');
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("f.log"), old, data);
  Put(tree, WIDE("g.log"), old, "goes");
  Put(target, WIDE("f.log"), std::nullopt, "was here");
  LetTheClockMoveOn();
  if (!MakeImmutable(target.Path(WIDE("f.log")))) {
    GTEST_SKIP() << "the destination's file system does not keep the immutable flag (or the process may not set it)";
  }

  const RunResult result = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root()));
  ClearImmutable(target.Path(WIDE("f.log")));
  ExpectReport(result, {FileLine(10, WIDE("f.log"), true), FileLine(10, WIDE("g.log"))});
  ExpectTree(tree.Root(), {WIDE("f.log")});
  ExpectTree(target.Root(), {WIDE("f.log"), WIDE("g.log")});
  EXPECT_TRUE(ReadFileBytes(tree.Path(WIDE("f.log"))) == std::optional<std::string>(data)) << "the source is not whole";
  const std::optional<FileTimes> times = GetFileTimes(tree.Path(WIDE("f.log")));
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->write, old);
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("f.log"))), std::optional<std::string>("was here"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FinalRenameFails,
                         ::testing::Values(Direction{"ToTheOther", false}, Direction{"FromTheOther", true}),
                         [](const ::testing::TestParamInfo<Direction>& info) { return std::string(info.param.name); });

// --- The source cannot be removed ------------------------------------------------

class SourceCannotBeRemoved : public BetweenFileSystems {};

// The copy is in place, but the source's directory is immutable, so the
// source can be neither taken nor removed: the move fails on its line, the
// source stays whole, and the destination is as it was before the run, an
// existing file there with its own data, and none where there was none; no
// temporary file or second name is left. The walk goes on with the next
// file.
TEST_P(SourceCannotBeRemoved, LeavesTheDestinationAsItWas) {
  const TempTree& tree = Source();
  const TempTree& target = Target();
  const std::string data(200 * 1024 + 5, 's');
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("fixed/over.log"), old, data);
  Put(tree, WIDE("fixed/new.log"), old, data);
  Put(tree, WIDE("free/g.log"), old, "goes");
  const int64_t before = StampDaysAgo(20);
  Put(target, WIDE("fixed/over.log"), before, "was here");
  LetTheClockMoveOn();
  if (!MakeImmutable(tree.Path(WIDE("fixed")))) {
    GTEST_SKIP() << "the source's file system does not keep the immutable flag (or the process may not set it)";
  }

  const RunResult result = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root(), {WIDE("/recurse")}));
  ClearImmutable(tree.Path(WIDE("fixed")));
  ExpectReport(result, {FileLine(10, WIDE("fixed/over.log"), true), FileLine(10, WIDE("fixed/new.log"), true),
                        FileLine(10, WIDE("free/g.log"))});
  ExpectTree(tree.Root(), {WIDE("fixed/"), WIDE("fixed/over.log"), WIDE("fixed/new.log"), WIDE("free/")});
  ExpectTree(target.Root(), {WIDE("fixed/"), WIDE("fixed/over.log"), WIDE("free/"), WIDE("free/g.log")});
  for (const WString name : {WIDE("fixed/over.log"), WIDE("fixed/new.log")}) {
    EXPECT_TRUE(ReadFileBytes(tree.Path(name)) == std::optional<std::string>(data)) << Utf8(name) << " is not whole";
    const std::optional<FileTimes> times = GetFileTimes(tree.Path(name));
    ASSERT_TRUE(times.has_value());
    EXPECT_EQ(times->write, old);
  }
  EXPECT_TRUE(ReadFileBytes(target.Path(WIDE("fixed/over.log"))) == std::optional<std::string>("was here"))
      << "the destination was replaced";
  const std::optional<FileTimes> kept = GetFileTimes(target.Path(WIDE("fixed/over.log")));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->write, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceCannotBeRemoved,
                         ::testing::Values(Direction{"ToTheOther", false}, Direction{"FromTheOther", true}),
                         [](const ::testing::TestParamInfo<Direction>& info) { return std::string(info.param.name); });

// --- A terminating signal during the copy ---------------------------------------

/// Sends the signal (its name for kill -s) to the process.
bool Signal(long pid, const char* name) {
  return std::system(("kill -s " + std::string(name) + " " + std::to_string(pid)).c_str()) == 0;
}

/// The library beside the program that makes the run's file systems refuse
/// a file without a name, or its kernel the naming of a descriptor
/// (tests/preload/no_tmpfile.cpp), or empty.
WString NoUnnamedFilesLibrary() { return LibraryBesideProgram(WIDE("liboldsweep_no_tmpfile.so")); }

/// A run that sees file systems that cannot make a file without a name.
RunOptions WithoutUnnamedFiles(const WString& library) {
  RunOptions run;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("OLDSWEEP_REFUSE_TMPFILE"), WIDE("1")},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")}};
  return run;
}

/// A run whose kernel does not let it link a descriptor (linkat with
/// AT_EMPTY_PATH), as older kernels refuse it to a process without
/// CAP_DAC_READ_SEARCH.
RunOptions WithoutLinkingADescriptor(const WString& library) {
  RunOptions run;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("OLDSWEEP_REFUSE_EMPTY_PATH_LINK"), WIDE("1")},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")}};
  return run;
}

/// The file that a copy into dir is writing, as a child of this process holds
/// it open, if one appears within the time: a file without a name made in dir
/// (its link in /proc reads "dir/#inode (deleted)") or a named temporary file
/// there. Found through the child's descriptors, so that a copy that leaves no
/// name in dir is found as well.
struct Copying {
  std::filesystem::path open;  // /proc/PID/fd/N: the file itself, named or not
  long pid = 0;
  bool named = false;  // a temporary name in dir, and not a file without a name
};

/// The processes whose parent is this process.
std::vector<long> Children() {
  std::vector<long> children;
  const std::string self = std::to_string(getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<std::string> stat = ReadFileBytes(Ascii(entry.path().string() + "/stat"));
    if (!stat) continue;
    // pid (comm) state ppid ...: the name may hold blanks and parentheses.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const size_t ppidAt = stat->find(' ', close + 2);
    if (ppidAt != std::string::npos && std::atol(stat->c_str() + ppidAt + 1) == std::atol(self.c_str()))
      children.push_back(std::atol(pid.c_str()));
  }
  return children;
}

std::optional<Copying> AwaitCopying(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  const std::string inDir = std::filesystem::canonical(dir).string() + "/";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const long pid : Children()) {
      std::error_code error;
      const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
      for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
        std::error_code unread;
        const std::string target = std::filesystem::read_symlink(fd.path(), unread).string();
        if (unread || target.rfind(inDir, 0) != 0) continue;
        const std::string name = target.substr(inDir.size());
        if (name.starts_with("#") && name.ends_with(" (deleted)")) return Copying{fd.path(), pid, false};
        if (name.starts_with(".oldsweep-tmp-")) return Copying{fd.path(), pid, true};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

/// SIGKILL's and SIGHUP's numbers, which the Windows build's headers do not
/// define.
constexpr int kKill = 9;
constexpr int kHangUp = 1;

/// 64 MB that a torn or shifted copy cannot pass for.
const std::string& LargeData() {
  static const std::string all = [] {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + i / 251);
    std::string data;
    for (int i = 0; i < 64; ++i) data += chunk;
    return data;
  }();
  return all;
}

/// A move of the tree's files to target, and the signal sent to the run
/// while it copies one of size bytes: the run is stopped, the signal sent
/// only when less than the whole file has been copied, and the run let go
/// on. The copy found (nullopt when the run could not be caught copying, as
/// under a load that let it finish first: the caller tries again).
std::optional<Copying> SignalWhileCopying(const TempTree& tree, const TempTree& target, size_t size, const char* signal,
                                          const RunOptions& run, RunResult* result) {
  std::thread sweep([&] { *result = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root()), run); });
  std::optional<Copying> copy = AwaitCopying(Utf8(target.Root()), std::chrono::seconds(10));
  bool caught = false;
  if (copy && Signal(copy->pid, "STOP")) {
    std::error_code error;
    const auto copied = std::filesystem::file_size(copy->open, error);
    caught = !error && copied < size;
    if (caught) Signal(copy->pid, signal);
    Signal(copy->pid, "CONT");
  }
  sweep.join();
  return caught ? copy : std::nullopt;
}

struct SignalCase {
  const char* name;
  const char* signal;  // as kill -s takes it
  int number;
  bool destExists;      // a file at the destination before the run
  bool noUnnamedFiles;  // the file systems cannot make a file without a name
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalDuringTheCopy : public ::testing::TestWithParam<SignalCase> {};

// A signal while a large file is copied. SIGTERM or Ctrl+C (SIGINT): the copy
// is abandoned at once, its temporary file removed, source and destination
// stay as they were, and the run ends by that signal, without a line for the
// file. SIGKILL, which no process can catch, ends the run where it stands:
// the copy has no name yet, so it leaves nothing in the destination either.
// Where the file systems cannot make a file without a name, the copy is made
// under a named temporary file, removed as the copy is abandoned. The run is
// stopped while it copies, so that the signal surely comes before the copy
// is done.
TEST_P(SignalDuringTheCopy, LeavesSourceAndDestinationAsTheyWere) {
  const SignalCase& c = GetParam();
  const WString other = OtherFsParent();
  if (const std::string why = WhyNotHere(other); !why.empty()) GTEST_SKIP() << why;
  if (c.number != kKill) {
    const auto former = std::signal(c.number, SIG_DFL);  // what a child started now inherits
    std::signal(c.number, former);
    if (former == SIG_IGN) GTEST_SKIP() << "the tests run with " << c.signal << " ignored, and so would the run";
  }
  RunOptions run;
  if (c.noUnnamedFiles) {
    const WString library = NoUnnamedFilesLibrary();
    ASSERT_FALSE(library.empty()) << "liboldsweep_no_tmpfile.so is not beside the program";
    run = WithoutUnnamedFiles(library);
  }
  const std::string& data = LargeData();
  const int64_t old = StampDaysAgo(10);
  // A load that keeps this process from stopping the run before its copy is
  // done is met with another try.
  for (int attempt = 1;; ++attempt) {
    TempTree tree(other);
    TempTree target;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(target.ok());
    Put(tree, WIDE("big.log"), old, data);
    if (c.destExists) Put(target, WIDE("big.log"), StampDaysAgo(20), "was here");
    LetTheClockMoveOn();

    RunResult result;
    const std::optional<Copying> copy = SignalWhileCopying(tree, target, data.size(), c.signal, run, &result);
    if (!copy) {
      if (attempt < 3) continue;
      FAIL() << "the run was never stopped while it copied";
    }

    EXPECT_EQ(copy->named, c.noUnnamedFiles) << (copy->named ? "the copy had a name" : "the copy had no name");
    EXPECT_EQ(result.exitCode, 128 + c.number);
    EXPECT_EQ(result.out, "") << ShowOut(result.out);
    EXPECT_EQ(result.err, "");
    ExpectTree(tree.Root(), {WIDE("big.log")});
    ExpectTree(target.Root(), c.destExists ? std::vector<WString>{WIDE("big.log")} : std::vector<WString>{});
    EXPECT_TRUE(ReadFileBytes(tree.Path(WIDE("big.log"))) == std::optional<std::string>(data))
        << "the source is not whole";
    if (c.destExists) {
      EXPECT_TRUE(ReadFileBytes(target.Path(WIDE("big.log"))) == std::optional<std::string>("was here"))
          << "the destination was replaced";
    }
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalDuringTheCopy,
                         ::testing::Values(SignalCase{"TERM", "TERM", SIGTERM, true, false},
                                           SignalCase{"INT", "INT", SIGINT, true, false},
                                           SignalCase{"KILL", "KILL", kKill, true, false},
                                           SignalCase{"KILLWithNoDestination", "KILL", kKill, false, false},
                                           SignalCase{"TERMWithANamedCopy", "TERM", SIGTERM, true, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A run started with SIGHUP ignored (as under nohup) keeps it ignored while
// it copies: a hang-up during a large copy changes nothing, the move
// completes, and the run ends with 0.
TEST(IgnoredSignalDuringTheCopy, StaysIgnoredAndTheMoveCompletes) {
  const WString other = OtherFsParent();
  if (const std::string why = WhyNotHere(other); !why.empty()) GTEST_SKIP() << why;
  const std::string& data = LargeData();
  const int64_t old = StampDaysAgo(10);
  for (int attempt = 1;; ++attempt) {
    TempTree tree(other);
    TempTree target;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(target.ok());
    Put(tree, WIDE("big.log"), old, data);

    RunResult result;
    const auto former = std::signal(kHangUp, SIG_IGN);  // what the run inherits
    const std::optional<Copying> copy = SignalWhileCopying(tree, target, data.size(), "HUP", {}, &result);
    std::signal(kHangUp, former);
    if (!copy) {
      if (attempt < 3) continue;
      FAIL() << "the run was never stopped while it copied";
    }

    ExpectReport(result, {FileLine(10, WIDE("big.log"))});
    ExpectTree(tree.Root(), {});
    ExpectTree(target.Root(), {WIDE("big.log")});
    EXPECT_TRUE(ReadFileBytes(target.Path(WIDE("big.log"))) == std::optional<std::string>(data))
        << "the moved file is not whole";
    return;
  }
}

// --- File systems that cannot make a file without a name ------------------------

struct Refusal {
  const char* name;
  RunOptions (*run)(const WString& library);
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class NoUnnamedFiles : public ::testing::TestWithParam<std::tuple<Direction, Refusal>> {
 protected:
  void SetUp() override {
    if (const std::string why = WhyNotHere(other_); !why.empty()) GTEST_SKIP() << why;
    there_.emplace(other_);
    ASSERT_TRUE(here_.ok());
    ASSERT_TRUE(there_->ok());
  }
  const TempTree& Source() const { return std::get<0>(GetParam()).fromOther ? *there_ : here_; }
  const TempTree& Target() const { return std::get<0>(GetParam()).fromOther ? here_ : *there_; }

 private:
  const WString other_ = OtherFsParent();
  TempTree here_;
  std::optional<TempTree> there_;
};

// Where the file system cannot make a file without a name, the copy is made
// under a named temporary file; where the kernel does not let the run link
// its descriptor, the copy without a name is named through its link in
// /proc. Either way the move is complete (data, times), and nothing but the
// moved files is left on either side.
TEST_P(NoUnnamedFiles, MovesAllTheSame) {
  const WString library = NoUnnamedFilesLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_no_tmpfile.so is not beside the program";
  const TempTree& tree = Source();
  const TempTree& target = Target();
  const std::string data(300 * 1024 + 7, 'd');
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("new.log"), old, data);
  Put(tree, WIDE("over.log"), old, "replaces");
  Put(target, WIDE("over.log"), StampDaysAgo(20), "was here");
  LetTheClockMoveOn();

  const RunResult result =
      Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root()), std::get<1>(GetParam()).run(library));
  ExpectReport(result, {FileLine(10, WIDE("new.log")), FileLine(10, WIDE("over.log"))});
  ExpectTree(tree.Root(), {});
  ExpectTree(target.Root(), {WIDE("new.log"), WIDE("over.log")});
  EXPECT_TRUE(ReadFileBytes(target.Path(WIDE("new.log"))) == std::optional<std::string>(data));
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("over.log"))), std::optional<std::string>("replaces"));
  const std::optional<FileTimes> times = GetFileTimes(target.Path(WIDE("new.log")));
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->write, old);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoUnnamedFiles,
    ::testing::Combine(::testing::Values(Direction{"ToTheOther", false}, Direction{"FromTheOther", true}),
                       ::testing::Values(Refusal{"NoTmpfile", WithoutUnnamedFiles},
                                         Refusal{"NoLinkByDescriptor", WithoutLinkingADescriptor})),
    [](const ::testing::TestParamInfo<std::tuple<Direction, Refusal>>& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
