// A run interrupted at any moment hides nothing. A terminating signal (Ctrl+C,
// SIGTERM, SIGHUP, SIGQUIT) waits until the action in hand is done or undone
// and its line written; a kill, which nothing can wait for, leaves entries
// under private names that say what they hold and which run made them, and
// the next run over the tree puts them back.
//
// On Linux the exact moment (right after the run took an entry under its
// private name) is reached by a library loaded into the run
// (tests/preload/raise_after.cpp) that raises the signal in the run itself
// there; random moments by signals sent from here while the run works. The
// Windows build takes no entry under a private name: its files are opened,
// checked and acted on by handle, and a copy is marked for deletion until it
// is in place, so these cases run on Linux only.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

constexpr const char kLinuxOnly[] =
    "the Linux build takes an entry under a private name before it acts; the Windows build acts on the handle it "
    "opened and checked, and its copies are marked for deletion until they are in place";

/// The preload beside the program that raises a signal right after a rename,
/// or empty where there is none.
WString RaiseAfterLibrary() {
  WString program = OldsweepPath();
  const size_t slash = program.rfind(kPathSeparator);
  if (slash == WString::npos) return WString();
  WString library = program.substr(0, slash + 1) + WIDE("liboldsweep_raise_after.so");
  return Exists(library) ? library : WString();
}

/// Whether the tests' own process ignores the signal: a run started from it
/// would ignore it too.
bool Ignored(int sig) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

/// The names below root (ListTree) that are private names of a run.
std::vector<WString> PrivateNames(const WString& root) {
  std::vector<WString> found;
  for (const WString& rel : ListTree(root)) {
    const size_t slash = rel.find_last_of(u'/', rel.size() >= 2 ? rel.size() - 2 : 0);
    const WString name = slash == WString::npos ? rel : rel.substr(slash + 1);
    if (name.starts_with(WIDE(".oldsweep-"))) found.push_back(rel);
  }
  return found;
}

std::string Joined(const std::vector<WString>& names) {
  std::string all;
  for (const WString& n : names) all += Utf8(n) + " ";
  return all;
}

// --- A signal right after the take -------------------------------------------------

enum class Action { kDelete, kMoveHere, kMoveHereOverOld, kMoveAcross, kMoveAcrossOverOld, kRemoveDir };

struct TakeCase {
  const char* name;
  Action action;
  int signal;
  const char* onto;  // the start of the private name whose making the signal follows: the take's
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class SignalRightAfterTheTake : public ::testing::TestWithParam<TakeCase> {};

// The signal comes right after the run renamed the entry to its private name:
// the action goes on to its end, its line is written, and only then does the
// run end by the signal. The file is at its destination (or gone), never under
// a private name; a removed directory gets its line too.
TEST_P(SignalRightAfterTheTake, TheActionEndsAndItsLineIsWritten) {
  const TakeCase& c = GetParam();
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  if (Ignored(c.signal)) GTEST_SKIP() << "the tests run with the signal ignored, and so would the run";
  const WString library = RaiseAfterLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_raise_after.so is not beside the program";
  const bool across = c.action == Action::kMoveAcross || c.action == Action::kMoveAcrossOverOld;
  const WString other = OtherFsParent();
  if (across && other.empty()) GTEST_SKIP() << "no second file system beside the temporary directory";

  TempTree tree;
  std::optional<TempTree> target;
  if (c.action != Action::kDelete && c.action != Action::kRemoveDir) {
    if (across) {
      target.emplace(other);
    } else {
      target.emplace();
    }
    ASSERT_TRUE(target->ok());
  }
  ASSERT_TRUE(tree.ok());
  const WString rel = c.action == Action::kRemoveDir ? WIDE("sub/a.log") : WIDE("a.log");
  Put(tree, rel, StampDaysAgo(10), "old data");
  const bool overOld = c.action == Action::kMoveHereOverOld || c.action == Action::kMoveAcrossOverOld;
  if (overOld) {
    Put(*target, WIDE("a.log"), StampDaysAgo(20), "replaced");
    LetTheClockMoveOn();
  }

  std::vector<WString> options;
  if (target) options = {WIDE("/move"), target->Root()};
  if (c.action == Action::kRemoveDir) options = {WIDE("/recurse"), WIDE("/rd")};
  RunOptions run;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")},
                     {WIDE("OLDSWEEP_RAISE_ONTO"), Wide(c.onto)},
                     {WIDE("OLDSWEEP_RAISE_SIGNAL"), Ascii(std::to_string(c.signal))}};
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, options, run);

  std::vector<WString> lines = {FileLine(10, rel)};
  if (c.action == Action::kRemoveDir) lines.push_back(RdLine(WIDE("sub/")));
  EXPECT_EQ(result.exitCode, 128 + c.signal);
  EXPECT_EQ(result.out, ReportBytes(lines)) << ShowOut(result.out);
  EXPECT_EQ(result.err, "");
  ExpectTree(tree.Root(), {});
  if (target) {
    ExpectTree(target->Root(), {WIDE("a.log")});
    EXPECT_EQ(ReadFileBytes(target->Path(WIDE("a.log"))), "old data");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalRightAfterTheTake,
    ::testing::Values(TakeCase{"DeleteByCtrlC", Action::kDelete, SIGINT, ".oldsweep-del-"},
                      TakeCase{"MoveOnOneFileSystemBySIGTERM", Action::kMoveHere, SIGTERM, ".oldsweep-del-"},
                      TakeCase{"MoveOverAnOldFileBySIGHUP", Action::kMoveHereOverOld, SIGHUP, ".oldsweep-del-"},
                      // The copy is in place; the source is taken, to be removed.
                      TakeCase{"MoveAcrossBySIGQUIT", Action::kMoveAcross, SIGQUIT, ".oldsweep-del-"},
                      TakeCase{"MoveAcrossOverAnOldFileByCtrlC", Action::kMoveAcrossOverOld, SIGINT, ".oldsweep-del-"},
                      TakeCase{"EmptiedDirectoryBySIGTERM", Action::kRemoveDir, SIGTERM, ".oldsweep-rd-"}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

// --- Signals at random moments --------------------------------------------------

/// The processes whose parent is this one.
std::vector<long> Children() {
  std::vector<long> children;
  const long self = static_cast<long>(getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<std::string> stat = ReadFileBytes(Wide(entry.path().string() + "/stat"));
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    if (std::atol(stat->c_str() + close + 4) == self) children.push_back(std::atol(pid.c_str()));
  }
  return children;
}

/// Runs the sweep and sends the signal to it once it has run for the delay;
/// waits for it to end.
RunResult SweepSignalledAfter(const TempTree& tree, const std::vector<WString>& options, int sig,
                              std::chrono::microseconds delay) {
  RunResult result;
  std::thread sweep([&] { result = Sweep(tree, WIDE("*.log"), 5, options); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<long> children;
  while (children.empty() && std::chrono::steady_clock::now() < deadline) {
    children = Children();
    if (children.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(delay);
  for (const long pid : children) kill(static_cast<pid_t>(pid), sig);
  sweep.join();
  return result;
}

enum class Sweeping { kDelete, kMoveHere, kMoveAcross, kMoveAcrossOverOld };

struct RandomCase {
  const char* name;
  Sweeping sweeping;
  int signal;
  int files;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class InterruptedAtRandomMoments : public ::testing::TestWithParam<RandomCase> {};

// A run interrupted at random moments, ten times. Ctrl+C and the other
// terminating signals: every file whose line was written is gone (or at its
// destination), every other one whole at its own name, and nothing under a
// private name. A kill: one more run over the tree (that selects nothing)
// puts back what the kill left, so that afterwards nothing is under a private
// name either and every file is whole at its source or its destination name;
// a backup of a replaced destination may stay beside it under a visible name.
TEST_P(InterruptedAtRandomMoments, HideNothing) {
  const RandomCase& c = GetParam();
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  if (c.signal != SIGKILL && Ignored(c.signal)) GTEST_SKIP() << "the tests run with the signal ignored";
  const bool across = c.sweeping == Sweeping::kMoveAcross || c.sweeping == Sweeping::kMoveAcrossOverOld;
  const WString other = OtherFsParent();
  if (across && other.empty()) GTEST_SKIP() << "no second file system beside the temporary directory";
  std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int64_t old = StampDaysAgo(10);
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TempTree tree;
    std::optional<TempTree> target;
    if (c.sweeping != Sweeping::kDelete) {
      if (across) {
        target.emplace(other);
      } else {
        target.emplace();
      }
      ASSERT_TRUE(target->ok());
    }
    ASSERT_TRUE(tree.ok());
    auto nameOf = [](int i) { return Ascii("f" + std::to_string(i) + ".log"); };
    auto dataOf = [](int i) { return "data of " + std::to_string(i); };
    for (int i = 0; i < c.files; ++i) {
      Put(tree, nameOf(i), old, dataOf(i));
      if (c.sweeping == Sweeping::kMoveAcrossOverOld) Put(*target, nameOf(i), StampDaysAgo(20), "replaced");
    }
    if (c.sweeping == Sweeping::kMoveAcrossOverOld) LetTheClockMoveOn();
    std::vector<WString> options;
    if (target) options = {WIDE("/move"), target->Root()};

    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random));
    const RunResult first = SweepSignalledAfter(tree, options, c.signal, delay);
    const bool ended = first.exitCode == 0;
    EXPECT_TRUE(ended || first.exitCode == 128 + c.signal) << "exit code " << first.exitCode;
    std::vector<WString> reported;
    for (int i = 0; i < c.files; ++i) {
      const std::string line = ReportBytes({FileLine(10, nameOf(i))});
      if (first.out.find(line) != std::string::npos) reported.push_back(nameOf(i));
    }
    if (c.signal == SIGKILL) {
      // The run after: its age selects nothing, so all it does is put back.
      const RunResult second = Sweep(tree, WIDE("*.log"), 100, options);
      EXPECT_EQ(second.exitCode, 0);
    }
    EXPECT_EQ(PrivateNames(tree.Root()), std::vector<WString>{}) << Joined(PrivateNames(tree.Root()));
    if (target) {
      EXPECT_EQ(PrivateNames(target->Root()), std::vector<WString>{}) << Joined(PrivateNames(target->Root()));
    }
    for (int i = 0; i < c.files; ++i) {
      const WString name = nameOf(i);
      const std::optional<std::string> here = ReadFileBytes(tree.Path(name));
      const std::optional<std::string> there = target ? ReadFileBytes(target->Path(name)) : std::nullopt;
      const bool wasReported = std::find(reported.begin(), reported.end(), name) != reported.end();
      if (wasReported || (c.signal != SIGKILL && ended)) {
        EXPECT_FALSE(here.has_value()) << Utf8(name) << " was reported, and is still at its source";
      }
      if (wasReported && target) {
        EXPECT_EQ(there, dataOf(i)) << Utf8(name) << " was reported moved";
      }
      if (!target) {
        if (!wasReported && c.signal != SIGKILL) {
          EXPECT_EQ(here, dataOf(i)) << Utf8(name);
        }
        if (here) {
          EXPECT_EQ(*here, dataOf(i)) << Utf8(name);
        }
        continue;
      }
      // Whole in one place at least; where a move stopped halfway it may be
      // whole in both.
      EXPECT_TRUE(here == dataOf(i) || there == dataOf(i)) << Utf8(name) << " is whole nowhere";
      if (here) {
        EXPECT_EQ(*here, dataOf(i)) << Utf8(name);
      }
      if (there && c.sweeping != Sweeping::kMoveAcrossOverOld) {
        EXPECT_EQ(*there, dataOf(i)) << Utf8(name);
      }
    }
    // Nothing but the files and, after a kill during a replacement, the
    // replaced file beside its name (NAME.oldsweep-...).
    if (target) {
      for (const WString& rel : ListTree(target->Root())) {
        if (rel.ends_with(WIDE(".log"))) continue;
        EXPECT_TRUE(c.signal == SIGKILL && c.sweeping == Sweeping::kMoveAcrossOverOld &&
                    rel.find(WIDE(".log.oldsweep-")) != WString::npos)
            << Utf8(rel);
      }
    }
    for (const WString& rel : ListTree(tree.Root())) EXPECT_TRUE(rel.ends_with(WIDE(".log"))) << Utf8(rel);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedAtRandomMoments,
                         ::testing::Values(RandomCase{"DeleteByCtrlC", Sweeping::kDelete, SIGINT, 2000},
                                           RandomCase{"MoveOnOneFileSystemByCtrlC", Sweeping::kMoveHere, SIGINT, 2000},
                                           RandomCase{"MoveAcrossBySIGTERM", Sweeping::kMoveAcross, SIGTERM, 300},
                                           RandomCase{"DeleteByAKill", Sweeping::kDelete, SIGKILL, 2000},
                                           RandomCase{"MoveOnOneFileSystemByAKill", Sweeping::kMoveHere, SIGKILL, 2000},
                                           RandomCase{"MoveAcrossByAKill", Sweeping::kMoveAcross, SIGKILL, 300},
                                           RandomCase{"MoveAcrossOverOldFilesByAKill", Sweeping::kMoveAcrossOverOld,
                                                      SIGKILL, 300}),
                         [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

}  // namespace
