// A run interrupted at any moment hides nothing. A terminating signal (Ctrl+C,
// kTerminate, kHangUp, kQuit) waits until the action in hand is done or undone
// and its line written; a kill, which nothing can wait for, leaves entries
// under private names that say what they hold and which run made them, and
// the next run over the tree puts them back.
//
// On Linux the exact moment (right after the run took an entry under its
// private name) is reached by a library loaded into the run
// (tests/preload/raise_after.cpp) that raises the signal in the run itself
// there; random moments by signals sent from here while the run works. The
// Windows build takes no entry under a private name for a delete: its files
// are opened, checked and acted on by handle, so those cases run on Linux
// only. Its move to another volume names the copy and a destination's former
// file as its own for a moment: the names that other runs of it left are
// tested here, and its kill at each step in fault_sweep_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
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
WString RaiseAfterLibrary() { return LibraryBesideProgram(WIDE("liboldsweep_raise_after.so")); }

/// The Linux signals' numbers, which the Windows build's headers do not all
/// define.
constexpr int kHangUp = 1;
constexpr int kInterrupt = 2;
constexpr int kQuit = 3;
constexpr int kKill = 9;
constexpr int kTerminate = 15;

/// Whether the tests' own process ignores the signal: a run started from it
/// would ignore it too.
bool Ignored(int sig) {
  const auto former = std::signal(sig, SIG_DFL);
  std::signal(sig, former);
  return former == SIG_IGN;
}

/// Sends the signal (its number) to the process.
void SendSignal(long pid, int sig) {
  if (sig == kKill) {
    KillProcess(pid);
  } else {
    // A process that has ended by now makes kill fail, which is no fault here.
    const int status = std::system(("kill -" + std::to_string(sig) + " " + std::to_string(pid)).c_str());
    static_cast<void>(status);
  }
}

/// This process's ID, as /proc tells it.
long OwnProcessId() {
  const std::string stat = ReadFileBytes(WIDE("/proc/self/stat")).value_or("0");
  return std::atol(stat.c_str());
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

bool IsAcross(Action action) { return action == Action::kMoveAcross || action == Action::kMoveAcrossOverOld; }

/// The trees of one action: the file acted on (old data, ten days old) at rel,
/// sub/a.log for the removal of its emptied directory and a.log otherwise;
/// for a move a target (on another file system for a move across) holding an
/// old file under that name for a move over one; and the options of the run.
struct ActionTrees {
  TempTree tree;
  std::optional<TempTree> target;
  WString rel;
  std::vector<WString> options;

  explicit ActionTrees(Action action) : rel(action == Action::kRemoveDir ? WIDE("sub/a.log") : WIDE("a.log")) {
    if (action != Action::kDelete && action != Action::kRemoveDir) {
      if (IsAcross(action)) {
        target.emplace(OtherFsParent());
      } else {
        target.emplace();
      }
      if (!target->ok()) return;
      options = {WIDE("/move"), target->Root()};
    }
    if (action == Action::kRemoveDir) options = {WIDE("/recurse"), WIDE("/rd")};
    if (!tree.ok()) return;
    Put(tree, rel, StampDaysAgo(10), "old data");
    if (action == Action::kMoveHereOverOld || action == Action::kMoveAcrossOverOld) {
      Put(*target, WIDE("a.log"), StampDaysAgo(20), "replaced");
      LetTheClockMoveOn();
    }
    made = true;
  }
  bool ok() const { return made; }

 private:
  bool made = false;
};

/// A run with the preload that raises the signal right after the first new
/// name beginning with onto is made.
RunOptions RaisingRun(const WString& library, const char* onto, int signal) {
  RunOptions run;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")},
                     {WIDE("OLDSWEEP_RAISE_ONTO"), Wide(onto)},
                     {WIDE("OLDSWEEP_RAISE_SIGNAL"), Ascii(std::to_string(signal))}};
  return run;
}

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
  if (IsAcross(c.action) && OtherFsParent().empty())
    GTEST_SKIP() << "no second file system beside the temporary directory";
  ActionTrees t(c.action);
  ASSERT_TRUE(t.ok());
  TempTree& tree = t.tree;
  std::optional<TempTree>& target = t.target;
  const WString& rel = t.rel;

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, t.options, RaisingRun(library, c.onto, c.signal));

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
    ::testing::Values(TakeCase{"DeleteByCtrlC", Action::kDelete, kInterrupt, ".oldsweep-del-"},
                      TakeCase{"MoveOnOneFileSystemBySIGTERM", Action::kMoveHere, kTerminate, ".oldsweep-del-"},
                      TakeCase{"MoveOverAnOldFileBySIGHUP", Action::kMoveHereOverOld, kHangUp, ".oldsweep-del-"},
                      // The copy is in place; the source is taken, to be removed.
                      TakeCase{"MoveAcrossBySIGQUIT", Action::kMoveAcross, kQuit, ".oldsweep-del-"},
                      TakeCase{"MoveAcrossOverAnOldFileByCtrlC", Action::kMoveAcrossOverOld, kInterrupt,
                               ".oldsweep-del-"},
                      TakeCase{"EmptiedDirectoryBySIGTERM", Action::kRemoveDir, kTerminate, ".oldsweep-rd-"}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

// --- A kill right after a private name is made ----------------------------------

/// The tree's entries, a name put beside another ("NAME.oldsweep-PID-N")
/// written "NAME.oldsweep-*".
std::vector<WString> ListWithBesides(const WString& root) {
  std::vector<WString> names = ListTree(root);
  for (WString& n : names) {
    const size_t at = n.find(WIDE(".oldsweep-"));
    if (at != WString::npos && at > 0) n = n.substr(0, at) + WIDE(".oldsweep-*");
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// The data of the one entry of the tree that was put beside name, or nullopt.
std::optional<std::string> BesideData(const WString& root, const WString& name) {
  for (const WString& n : ListTree(root)) {
    if (n.starts_with(name + WIDE(".oldsweep-"))) return ReadFileBytes(root + Sep() + n);
  }
  return std::nullopt;
}

struct KillCase {
  const char* name;
  Action action;
  const char* onto;  // the start of the new name right after whose making the run is killed
  // After one more run like the first: what it reports, and the trees.
  bool movedAgain;  // the run after moves (or deletes) the file, with its line
  bool removesDir;  // the run after removes the directory again
  std::vector<const char*> targetAfter;
  const char* beside;  // the data of the file beside the destination, or null
  // The data under the destination's name: the file moved, or (a kill before
  // the replacement was decided) the destination's former file.
  const char* atDestination = "old data";
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledRightAfterAPrivateName : public ::testing::TestWithParam<KillCase> {};

// A kill right after the run made a private name: the take of a file to be
// deleted or moved, the naming of a copy, the exchange with a destination,
// the take of an emptied directory. The run after it (the same command) puts
// back what the kill left before it selects anything, writes no line of its
// own for that, and then does what it does with the file as with any other: a
// file is whole at its source or its destination name, nothing is under a
// private name, and a copy that had no place yet is gone. A destination's
// file that a move had taken out of its place stays beside it, visible.
TEST_P(KilledRightAfterAPrivateName, TheNextRunPutsItBack) {
  const KillCase& c = GetParam();
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  const WString library = RaiseAfterLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_raise_after.so is not beside the program";
  if (IsAcross(c.action) && OtherFsParent().empty())
    GTEST_SKIP() << "no second file system beside the temporary directory";
  ActionTrees t(c.action);
  ASSERT_TRUE(t.ok());
  TempTree& tree = t.tree;
  std::optional<TempTree>& target = t.target;
  const std::vector<WString>& options = t.options;
  const RunResult first = Sweep(tree, WIDE("*.log"), 5, options, RaisingRun(library, c.onto, kKill));
  ASSERT_EQ(first.exitCode, 128 + kKill);
  std::vector<WString> hidden = PrivateNames(tree.Root());
  if (target) {
    const std::vector<WString> there = PrivateNames(target->Root());
    hidden.insert(hidden.end(), there.begin(), there.end());
  }
  // Each says what it holds (after an exchange, the destination's file is
  // under a private name too).
  ASSERT_FALSE(hidden.empty()) << "the kill came elsewhere";
  for (const WString& h : hidden) {
    EXPECT_TRUE(h.ends_with(WIDE("-a.log")) || h.ends_with(WIDE("-sub/"))) << Utf8(h);
  }
  LetTheClockMoveOn();

  const RunResult second = Sweep(tree, WIDE("*.log"), 5, options);
  std::vector<WString> lines;
  if (c.movedAgain) lines.push_back(FileLine(10, WIDE("a.log")));
  if (c.removesDir) lines.push_back(RdLine(WIDE("sub/")));
  if (!c.movedAgain) lines.push_back(NoMatchLine(WIDE("*.log"), tree.RootDir()));
  ExpectReport(second, lines);
  ExpectTree(tree.Root(), {});
  if (target) {
    std::vector<WString> expected;
    for (const char* n : c.targetAfter) expected.push_back(Wide(n));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListWithBesides(target->Root()), expected);
    EXPECT_EQ(ReadFileBytes(target->Path(WIDE("a.log"))), c.atDestination);
    if (c.beside) {
      EXPECT_EQ(BesideData(target->Root(), WIDE("a.log")), std::optional<std::string>(c.beside));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledRightAfterAPrivateName,
    ::testing::Values(
        KillCase{"DeleteAfterTheTake", Action::kDelete, ".oldsweep-del-", true, false, {}, nullptr},
        // Taken into the destination's directory: put back there, the move is done.
        KillCase{"MoveAfterTheTake", Action::kMoveHere, ".oldsweep-del-", false, false, {"a.log"}, nullptr},
        // Taken into the destination's directory, whose name an old file holds: the
        // replacement was not decided yet, so the file taken goes beside it and the
        // old file keeps its name.
        KillCase{"MoveOverAnOldFileAfterTheTake",
                 Action::kMoveHereOverOld,
                 ".oldsweep-del-",
                 false,
                 false,
                 {"a.log", "a.log.oldsweep-*"},
                 "old data",
                 "replaced"},
        // Exchanged with the destination: the file taken out of its place goes beside it.
        KillCase{"MoveOverAnOldFileAfterTheExchange",
                 Action::kMoveHereOverOld,
                 "a.log",
                 false,
                 false,
                 {"a.log", "a.log.oldsweep-*"},
                 "replaced"},
        // The copy, complete, named right before its rename: removed, and the file moved again.
        KillCase{
            "MoveAcrossAfterTheCopyIsNamed", Action::kMoveAcross, ".oldsweep-tmp-", true, false, {"a.log"}, nullptr},
        // The copy in place, the source taken: back at its name, and moved again.
        KillCase{
            "MoveAcrossAfterTheSourceIsTaken", Action::kMoveAcross, ".oldsweep-del-", true, false, {"a.log"}, nullptr},
        // The copy named to change places with the destination: it goes beside it.
        KillCase{"MoveAcrossOverAnOldFileBeforeTheExchange",
                 Action::kMoveAcrossOverOld,
                 ".oldsweep-bak-",
                 true,
                 false,
                 {"a.log", "a.log.oldsweep-*"},
                 "old data"},
        // Exchanged, the source taken: the destination's old file goes beside it.
        KillCase{"MoveAcrossOverAnOldFileAfterTheExchange",
                 Action::kMoveAcrossOverOld,
                 ".oldsweep-del-",
                 true,
                 false,
                 {"a.log", "a.log.oldsweep-*"},
                 "replaced"},
        // The emptied directory taken: back under its name, and removed again.
        KillCase{"EmptiedDirectoryAfterItsTake", Action::kRemoveDir, ".oldsweep-rd-", false, true, {}, nullptr}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// --- Names that other runs left -----------------------------------------------

/// The fields of a run's private names, as the program makes them.
struct RunFields {
  long pid = 0;
  std::string start, ns, boot, host;
};

std::string HexStart(const std::string& text, size_t digits) {
  std::string hex;
  for (char c : text) {
    if (hex.size() == digits) break;
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex.size() == digits ? hex : std::string(digits, '0');
}

/// This test process's own fields: a run that is alive.
RunFields ThisProcess() {
  RunFields f;
  f.pid = OwnProcessId();
  const std::string stat = ReadFileBytes(WIDE("/proc/self/stat")).value_or("");
  const size_t close = stat.rfind(')');
  size_t at = close;
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at != std::string::npos) f.start = std::to_string(std::strtoull(stat.c_str() + at + 1, nullptr, 10));
  // "pid:[INODE]"
  std::error_code error;
  const std::string ns = std::filesystem::read_symlink("/proc/self/ns/pid", error).string();
  const size_t open = ns.find('[');
  f.ns = open == std::string::npos ? "0" : std::to_string(std::strtoull(ns.c_str() + open + 1, nullptr, 10));
  f.boot = HexStart(ReadFileBytes(WIDE("/proc/sys/kernel/random/boot_id")).value_or(""), 16);
  f.host = HexStart(ReadFileBytes(WIDE("/etc/machine-id")).value_or(""), 12);
  return f;
}

/// A process ID that no process has now (one of those last given out).
long EndedProcess() {
  const long most = std::atol(ReadFileBytes(WIDE("/proc/sys/kernel/pid_max")).value_or("32768").c_str());
  for (long pid = most - 1; pid > 300; --pid) {
    std::error_code error;
    if (!std::filesystem::exists("/proc/" + std::to_string(pid), error) && !error) return pid;
  }
  return 0;
}

WString PrivateName(const char* kind, const RunFields& f, const char* name) {
  return Wide(std::string(".oldsweep-") + kind + "-" + std::to_string(f.pid) + "-" + f.start + "-" + f.ns + "-" +
              f.boot + "-" + f.host + "-7-" + name);
}

enum class Maker { kEnded, kEndedBoot, kAlive, kOtherMachine, kOtherNamespace };

struct LeftCase {
  const char* name;
  Maker maker;
  const char* kind;
  bool preview;
  bool nameTaken;  // a young file holds the entry's own name
  bool putBack;    // the entry is put back (or, a copy, removed)
};

void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

/// Sweeps a tree that holds a private name left by another run (and, where
/// nameTaken, a young file under the entry's own name) and checks what the
/// run did with it: put back, it is selected like any other file, or it
/// stays beside its name under a visible one where that is taken; a copy
/// under way (removed) goes; a name left alone stays, listed as nothing.
void ExpectWhatTheRunDoesWithALeftName(const WString& left, bool removed, bool preview, bool nameTaken, bool putBack) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, left, StampDaysAgo(10), "left");
  if (nameTaken) Put(tree, WIDE("a.log"), StampNow(), "young");
  // Hidden files admitted: a private name that is left alone must not be
  // listed for what it is, a dot file like any other.
  std::vector<WString> options = {WIDE("/includeH")};
  if (preview) options.push_back(WIDE("/preview"));
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, options);

  std::vector<WString> lines;
  std::vector<WString> after;
  if (!putBack || removed) {
    if (!putBack) after.push_back(left);
    if (nameTaken) after.push_back(WIDE("a.log"));
    if (!nameTaken) lines.push_back(NoMatchLine(WIDE("*.log"), tree.RootDir()));
  } else if (nameTaken) {
    after = {WIDE("a.log"), WIDE("a.log.oldsweep-*")};
  } else {
    lines.push_back(FileLine(10, WIDE("a.log")));
  }
  ExpectReport(result, lines);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(ListWithBesides(tree.Root()), after);
  if (putBack && nameTaken && !removed) {
    EXPECT_EQ(BesideData(tree.Root(), WIDE("a.log")), std::optional<std::string>("left"));
  }
  if (nameTaken) {
    EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("a.log"))), "young");
  }
  if (!putBack) {
    EXPECT_EQ(ReadFileBytes(tree.Path(left)), "left");
  }
}

class NameLeftByAnotherRun : public ::testing::TestWithParam<LeftCase> {};

// A private name that another run left. Of a run that is gone (its process
// has ended, or the boot it ran in is over), it goes back under its own name
// before the directory's files are selected, and is then selected like any
// other file, with its ordinary line; beside its name under a visible one
// where that is taken; a copy under way is removed. Of a run that may still
// be working (alive, or in another PID namespace, or on another machine),
// and under /preview, it is left alone and listed as nothing.
TEST_P(NameLeftByAnotherRun, IsPutBackOnlyWhenItsRunIsGone) {
  const LeftCase& c = GetParam();
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  RunFields f = ThisProcess();
  if (f.start.empty() || f.boot == std::string(16, '0')) GTEST_SKIP() << "no /proc here to tell runs apart";
  switch (c.maker) {
    case Maker::kEnded:
      f.pid = EndedProcess();
      break;
    case Maker::kEndedBoot:
      if (f.host == std::string(12, '0')) GTEST_SKIP() << "this machine has no machine ID";
      f.boot = std::string(16, 'a') == f.boot ? std::string(16, 'b') : std::string(16, 'a');
      break;
    case Maker::kAlive:
      break;
    case Maker::kOtherMachine:
      f.boot = std::string(16, 'a') == f.boot ? std::string(16, 'b') : std::string(16, 'a');
      f.host = std::string(12, 'c') == f.host ? std::string(12, 'd') : std::string(12, 'c');
      break;
    case Maker::kOtherNamespace:
      f.pid = EndedProcess();
      f.ns = "1";
      break;
  }
  ExpectWhatTheRunDoesWithALeftName(PrivateName(c.kind, f, "a.log"), std::string(c.kind) == "tmp", c.preview,
                                    c.nameTaken, c.putBack);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameLeftByAnotherRun,
    ::testing::Values(LeftCase{"TakenByARunThatEnded", Maker::kEnded, "del", false, false, true},
                      LeftCase{"BackupOfARunThatEnded", Maker::kEnded, "bak", false, false, true},
                      LeftCase{"TakenInAnEarlierBoot", Maker::kEndedBoot, "del", false, false, true},
                      LeftCase{"TakenByARunThatEndedWhereItsNameIsTaken", Maker::kEnded, "del", false, true, true},
                      LeftCase{"CopyOfARunThatEnded", Maker::kEnded, "tmp", false, false, true},
                      LeftCase{"TakenByARunThatEndedUnderPreview", Maker::kEnded, "del", true, false, false},
                      LeftCase{"TakenByARunAtWork", Maker::kAlive, "del", false, false, false},
                      LeftCase{"CopyOfARunAtWork", Maker::kAlive, "tmp", false, false, false},
                      LeftCase{"TakenOnAnotherMachine", Maker::kOtherMachine, "del", false, false, false},
                      LeftCase{"TakenInAnotherNamespace", Maker::kOtherNamespace, "del", false, false, false}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return std::string(info.param.name); });

// A file that a gone run took while it had other names in the same directory
// (hard links): put back, it is handed out once under the name it got back,
// and each other name of the file is still listed, selected and deleted like
// any other. Only the very record of the name put back is passed over when the
// listing meets it again. The other names are made both before and after the
// private name, so that the listing meets some of them after it whatever
// order the file system lists in.
TEST(NameLeftByAGoneRun, OtherNamesOfTheFilePutBackAreStillSelected) {
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  RunFields f = ThisProcess();
  if (f.start.empty() || f.boot == std::string(16, '0')) GTEST_SKIP() << "no /proc here to tell runs apart";
  f.pid = EndedProcess();
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const WString left = PrivateName("del", f, "b.log");
  Put(tree, WIDE("a0.log"), StampDaysAgo(10), "linked");
  std::vector<WString> lines = {FileLine(10, WIDE("a0.log")), FileLine(10, WIDE("b.log"))};
  auto link = [&](const WString& name) {
    std::error_code error;
    std::filesystem::create_hard_link(Utf8(tree.Path(WIDE("a0.log"))), Utf8(tree.Path(name)), error);
    return !error;
  };
  for (int i = 1; i <= 4; ++i) {
    const WString name = WString(WIDE("a")) + Ascii(std::to_string(i)) + WIDE(".log");
    ASSERT_TRUE(link(name));
    lines.push_back(FileLine(10, name));
  }
  ASSERT_TRUE(link(left));
  for (int i = 5; i <= 8; ++i) {
    const WString name = WString(WIDE("a")) + Ascii(std::to_string(i)) + WIDE(".log");
    ASSERT_TRUE(link(name));
    lines.push_back(FileLine(10, name));
  }
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {});
  // The listing's order is the file system's: the lines are compared as a set.
  std::vector<std::string> got, want;
  for (const WString& line : OutputLines(result.out)) got.push_back(Utf8(line));
  for (const WString& line : lines) want.push_back(Utf8(line));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(got, want);
  EXPECT_EQ(ListTree(tree.Root()), std::vector<WString>{});
}

// The /move target is looked through as the run starts, whether or not a file
// is moved into it, also where the command line names it through a symbolic
// link (followed that once, as the target is opened): a file that a gone run
// had taken there is back under its own name after a run that moves nothing.
TEST(NameLeftByAGoneRun, InTheMoveTargetNamedThroughALinkIsPutBackAtTheStart) {
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  RunFields f = ThisProcess();
  if (f.start.empty() || f.boot == std::string(16, '0')) GTEST_SKIP() << "no /proc here to tell runs apart";
  f.pid = EndedProcess();
  TempTree tree, place;
  ASSERT_TRUE(tree.ok() && place.ok());
  ASSERT_TRUE(place.Dir(WIDE("target")));
  ASSERT_TRUE(MakeDirLink(place.Path(WIDE("link")), place.Path(WIDE("target"))));
  Put(place, WIDE("target/") + PrivateName("del", f, "a.log"), StampDaysAgo(10), "taken");
  for (const WCHAR* named : {WIDE("link"), WIDE("target")}) {
    SCOPED_TRACE(Utf8(named));
    const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/move"), place.Path(named)});
    ExpectReport(result, {NoMatchLine(WIDE("*.log"), tree.RootDir())});
    ExpectTree(place.Path(WIDE("target")), {WIDE("a.log")});
    EXPECT_EQ(ReadFileBytes(place.Path(WIDE("target/a.log"))), "taken");
    ASSERT_TRUE(RemoveTree(place.Path(WIDE("target/a.log"))));
    Put(place, WIDE("target/") + PrivateName("del", f, "a.log"), StampDaysAgo(10), "taken");
  }
}

// --- Names that other runs of the Windows build left ---------------------------------

constexpr const char kWindowsNames[] =
    "the Windows build names its runs by process ID and creation time; the Linux build's names are tested above";

enum class WindowsMaker { kEnded, kOtherProcessWithTheId, kAlive };

/// A private name of the Windows build's: ".oldsweep-KIND-PID-CREATED-N-NAME".
WString WindowsPrivateName(const char* kind, WindowsMaker maker, const char* name) {
  long pid = WindowsProcessId();
  uint64_t created = WindowsProcessCreation();
  if (maker == WindowsMaker::kEnded) pid = UnusedWindowsProcessId();
  // The ID is this process's, but the process named was created a second earlier.
  if (maker == WindowsMaker::kOtherProcessWithTheId) created -= 10000000;
  return Wide(std::string(".oldsweep-") + kind + "-" + std::to_string(pid) + "-" + std::to_string(created) + "-3-" +
              name);
}

struct WindowsLeftCase {
  const char* name;
  WindowsMaker maker;
  const char* kind;
  bool preview;
  bool nameTaken;  // a young file holds the entry's own name
  bool putBack;    // the entry is put back (or, a copy under way, removed)
};

void PrintTo(const WindowsLeftCase& c, std::ostream* os) { *os << c.name; }

class NameLeftByAnotherWindowsRun : public ::testing::TestWithParam<WindowsLeftCase> {};

// A private name that another run of the Windows build left: the destination
// file a move to another volume set aside ("bak"), its complete copy not yet
// in place ("tmp"), or its copy under way ("new"). Of a run that is gone (no
// process has its ID, or the one that has it was created at another time),
// it goes back under its own name before the directory's files are selected,
// and is then selected like any other file; beside its name under a visible
// one where that is taken; a complete copy is never removed, a copy under way
// (whose source was whole) always. Of this very process (a run at work), and
// under /preview, it is left alone and listed as nothing.
TEST_P(NameLeftByAnotherWindowsRun, IsPutBackOnlyWhenItsRunIsGone) {
  const WindowsLeftCase& c = GetParam();
  if (!kHasDriveLetters) GTEST_SKIP() << kWindowsNames;
  if (WindowsProcessCreation() == 0) GTEST_SKIP() << "this process's creation time cannot be read";
  if (c.maker == WindowsMaker::kEnded && UnusedWindowsProcessId() == 0) GTEST_SKIP() << "every process ID is in use";
  ExpectWhatTheRunDoesWithALeftName(WindowsPrivateName(c.kind, c.maker, "a.log"), std::string(c.kind) == "new",
                                    c.preview, c.nameTaken, c.putBack);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameLeftByAnotherWindowsRun,
    ::testing::Values(
        WindowsLeftCase{"BackupOfARunThatEnded", WindowsMaker::kEnded, "bak", false, false, true},
        WindowsLeftCase{"BackupOfARunThatEndedWhereItsNameIsTaken", WindowsMaker::kEnded, "bak", false, true, true},
        WindowsLeftCase{"CopyOfARunThatEnded", WindowsMaker::kEnded, "tmp", false, false, true},
        WindowsLeftCase{"CopyOfARunThatEndedWhereItsNameIsTaken", WindowsMaker::kEnded, "tmp", false, true, true},
        WindowsLeftCase{"CopyUnderWayOfARunThatEnded", WindowsMaker::kEnded, "new", false, false, true},
        WindowsLeftCase{"CopyUnderWayOfARunThatEndedWhereItsNameIsTaken", WindowsMaker::kEnded, "new", false, true,
                        true},
        WindowsLeftCase{"BackupOfAnEarlierProcessWithTheId", WindowsMaker::kOtherProcessWithTheId, "bak", false, false,
                        true},
        WindowsLeftCase{"BackupOfARunThatEndedUnderPreview", WindowsMaker::kEnded, "bak", true, false, false},
        WindowsLeftCase{"CopyOfARunThatEndedUnderPreview", WindowsMaker::kEnded, "tmp", true, false, false},
        WindowsLeftCase{"BackupOfARunAtWork", WindowsMaker::kAlive, "bak", false, false, false},
        WindowsLeftCase{"CopyOfARunAtWork", WindowsMaker::kAlive, "tmp", false, true, false},
        WindowsLeftCase{"CopyUnderWayOfARunAtWork", WindowsMaker::kAlive, "new", false, false, false}),
    [](const ::testing::TestParamInfo<WindowsLeftCase>& info) { return std::string(info.param.name); });

// Names that only look like a run's private names are ordinary files, listed,
// selected and deleted as any other: a field missing or not a number, an
// unknown kind, and the names an earlier version of the Windows build gave.
TEST(NameLeftByAnotherWindowsRun, ThatDoesNotParseIsAnOrdinaryFile) {
  if (!kHasDriveLetters) GTEST_SKIP() << kWindowsNames;
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const std::vector<WString> names = {WIDE(".oldsweep-bak-77-a.log"), WIDE(".oldsweep-tmp-77-x1-3-b.log"),
                                      WIDE(".oldsweep-del-77-88-3-c.log"), WIDE(".oldsweep-4660-3.old.log")};
  std::vector<WString> lines;
  for (const WString& name : names) {
    Put(tree, name, StampDaysAgo(10), "x");
    lines.push_back(FileLine(10, name));
  }
  ExpectReport(Sweep(tree, WIDE("*.log"), 5, {WIDE("/includeH")}), lines);
  ExpectTree(tree.Root(), {});
}

// What a gone run left in the /move target goes back as the run starts, and
// what it left in a destination directory below it before the first move
// into it, though the walk lists neither.
TEST(NameLeftByAnotherWindowsRun, InTheMoveTargetIsPutBack) {
  if (!kHasDriveLetters) GTEST_SKIP() << kWindowsNames;
  if (UnusedWindowsProcessId() == 0) GTEST_SKIP() << "every process ID is in use";
  TempTree tree, target;
  ASSERT_TRUE(tree.ok() && target.ok());
  const WString top = WindowsPrivateName("bak", WindowsMaker::kEnded, "kept.txt");
  const WString below = WindowsPrivateName("tmp", WindowsMaker::kEnded, "b.log");
  Put(target, top, StampDaysAgo(10), "top");
  Put(target, WIDE("sub/") + below, StampDaysAgo(10), "below");
  Put(tree, WIDE("sub/a.log"), StampDaysAgo(10), "a");
  ExpectReport(Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/move"), target.Root()}),
               {FileLine(10, WIDE("sub/a.log"))});
  ExpectTree(target.Root(), {WIDE("kept.txt"), WIDE("sub/"), WIDE("sub/a.log"), WIDE("sub/b.log")});
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("kept.txt"))), "top");
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("sub/b.log"))), "below");
}

// --- Signals at random moments --------------------------------------------------

/// The processes whose parent is this one.
std::vector<long> Children() {
  std::vector<long> children;
  const long self = OwnProcessId();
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
  for (const long pid : children) SendSignal(pid, sig);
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
  if (c.signal != kKill && Ignored(c.signal)) GTEST_SKIP() << "the tests run with the signal ignored";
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
    if (c.signal == kKill) {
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
      if (wasReported || (c.signal != kKill && ended)) {
        EXPECT_FALSE(here.has_value()) << Utf8(name) << " was reported, and is still at its source";
      }
      if (wasReported && target) {
        EXPECT_EQ(there, dataOf(i)) << Utf8(name) << " was reported moved";
      }
      if (!target) {
        if (!wasReported && c.signal != kKill) {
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
        EXPECT_TRUE(c.signal == kKill && c.sweeping == Sweeping::kMoveAcrossOverOld &&
                    rel.find(WIDE(".log.oldsweep-")) != WString::npos)
            << Utf8(rel);
      }
    }
    for (const WString& rel : ListTree(tree.Root())) EXPECT_TRUE(rel.ends_with(WIDE(".log"))) << Utf8(rel);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedAtRandomMoments,
    ::testing::Values(RandomCase{"DeleteByCtrlC", Sweeping::kDelete, kInterrupt, 2000},
                      RandomCase{"MoveOnOneFileSystemByCtrlC", Sweeping::kMoveHere, kInterrupt, 2000},
                      RandomCase{"MoveAcrossBySIGTERM", Sweeping::kMoveAcross, kTerminate, 300},
                      RandomCase{"DeleteByAKill", Sweeping::kDelete, kKill, 2000},
                      RandomCase{"MoveOnOneFileSystemByAKill", Sweeping::kMoveHere, kKill, 2000},
                      RandomCase{"MoveAcrossByAKill", Sweeping::kMoveAcross, kKill, 300},
                      RandomCase{"MoveAcrossOverOldFilesByAKill", Sweeping::kMoveAcrossOverOld, kKill, 300}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

}  // namespace
