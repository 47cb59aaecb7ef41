// Races with another process that renames a young file over a selected name
// at the worst moment: just before the call that removes or renames the entry.
// The file acted on must be the file that was listed and checked; the young
// one stays where it was put, whole.
//
// On Linux the other process is stood in for by a library loaded into the run
// (tests/preload/swap_in.cpp), which makes the rename right before the call
// that acts, so the moment is hit every time. The Windows build acts on the
// handle it opened and checked; there the same moment cannot be reached from
// outside (and Wine renames by the path the handle was opened with, not by the
// open object), so these cases run on Linux only.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

enum class Act { kDelete, kMoveHere, kMoveAcross };

struct RaceCase {
  const char* name;
  Act act;
  int swapAt;     // the call (of those on the entry's name) just before which the young file comes
  bool marked;    // the line ends in the failure marker
  bool oldMoved;  // the old file is at the destination (a move whose copy was in place)
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class YoungFileRenamedOverTheName : public ::testing::TestWithParam<RaceCase> {};

/// The preload beside the program, or empty where there is none.
WString SwapInLibrary() { return LibraryBesideProgram(WIDE("liboldsweep_swap_in.so")); }

TEST_P(YoungFileRenamedOverTheName, IsNeverActedOn) {
  const RaceCase& c = GetParam();
  if (IsWine()) GTEST_SKIP() << kWineActsByPath;
  if (kHasDriveLetters) {
    GTEST_SKIP() << "the moment between the check and the act is reached by a library loaded into the Linux build; "
                    "the Windows build acts on the handle it checked";
  }
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  const WString other = OtherFsParent();
  if (c.act == Act::kMoveAcross && other.empty()) GTEST_SKIP() << "no second file system here";

  TempTree tree, staging;
  std::optional<TempTree> across;
  if (c.act == Act::kMoveAcross) across.emplace(other);
  TempTree here;
  ASSERT_TRUE(tree.ok() && staging.ok() && here.ok());
  const TempTree& target = across ? *across : here;
  Put(tree, WIDE("app.log"), StampDaysAgo(10), "old data");
  Put(staging, WIDE("young.log"), StampNow(), "young data");

  RunOptions run;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("OLDSWEEP_SWAP_NAME"), WIDE("app.log")},
                     {WIDE("OLDSWEEP_SWAP_WITH"), staging.Path(WIDE("young.log"))},
                     {WIDE("OLDSWEEP_SWAP_AT"), Ascii(std::to_string(c.swapAt))},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")}};
  std::vector<WString> options;
  if (c.act != Act::kDelete) options = {WIDE("/move"), target.Root()};
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, options, run);

  ExpectReport(result, {FileLine(10, WIDE("app.log"), c.marked)});
  ExpectTree(staging.Root(), {});
  ExpectTree(tree.Root(), {WIDE("app.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("app.log"))), std::optional<std::string>("young data"))
      << "the young file was acted on";
  if (c.act != Act::kDelete) {
    ExpectTree(target.Root(), c.oldMoved ? std::vector<WString>{WIDE("app.log")} : std::vector<WString>{});
    if (c.oldMoved) {
      EXPECT_EQ(ReadFileBytes(target.Path(WIDE("app.log"))), std::optional<std::string>("old data"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, YoungFileRenamedOverTheName,
                         ::testing::Values(
                             // The delete: the young file comes just before the call that removes the name.
                             RaceCase{"Delete", Act::kDelete, 1, true, false},
                             // A move on one file system: just before the rename that takes the source.
                             RaceCase{"MoveOnOneFileSystem", Act::kMoveHere, 1, true, false},
                             // A move to another file system: before the copy begins (the first call on the
                             // name finds the other file system), and once the copy is in place, just before
                             // the source is removed: the old file has arrived, the young one stays.
                             RaceCase{"MoveAcrossBeforeTheCopy", Act::kMoveAcross, 1, true, false},
                             RaceCase{"MoveAcrossBeforeTheRemoval", Act::kMoveAcross, 2, false, true}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

/// The environment that loads the preload into the run, with the variables given.
std::vector<std::pair<WString, WString>> SwapInEnvironment(const WString& library,
                                                           std::vector<std::pair<WString, WString>> more) {
  more.push_back({WIDE("LD_PRELOAD"), library});
  more.push_back({WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")});
  return more;
}

constexpr const char kSwapInOnLinux[] =
    "the moment is reached by a library loaded into the Linux build; the Windows build acts on the handle it "
    "opened and checked";

// The listed file leaves its name just before the run takes it, and a young
// file comes under that name at the next call on it: the listed file is gone,
// so the line is marked, and the young file, never checked, is not touched.
struct GoneCase {
  const char* name;
  Act act;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class ListedFileGoneBeforeTheTake : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ListedFileGoneBeforeTheTake, FailsAndActsOnNothingElse) {
  const GoneCase& c = GetParam();
  if (kHasDriveLetters) GTEST_SKIP() << kSwapInOnLinux;
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  const WString other = OtherFsParent();
  if (c.act == Act::kMoveAcross && other.empty()) GTEST_SKIP() << "no second file system here";
  TempTree tree, staging;
  std::optional<TempTree> across;
  if (c.act == Act::kMoveAcross) across.emplace(other);
  TempTree here;
  ASSERT_TRUE(tree.ok() && staging.ok() && here.ok());
  const TempTree& target = across ? *across : here;
  Put(tree, WIDE("app.log"), StampDaysAgo(10), "old data");
  Put(staging, WIDE("young.log"), StampNow(), "young data");

  RunOptions run;
  run.environment = SwapInEnvironment(library, {{WIDE("OLDSWEEP_SWAP_NAME"), WIDE("app.log")},
                                                {WIDE("OLDSWEEP_SWAP_AWAY"), staging.Path(WIDE("gone.log"))},
                                                {WIDE("OLDSWEEP_SWAP_AWAY_AT"), WIDE("1")},
                                                {WIDE("OLDSWEEP_SWAP_WITH"), staging.Path(WIDE("young.log"))},
                                                {WIDE("OLDSWEEP_SWAP_AT"), WIDE("2")}});
  std::vector<WString> options;
  if (c.act != Act::kDelete) options = {WIDE("/move"), target.Root()};
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, options, run);

  ExpectReport(result, {FileLine(10, WIDE("app.log"), true)});
  ExpectTree(tree.Root(), {});
  ExpectTree(staging.Root(), {WIDE("gone.log"), WIDE("young.log")});
  EXPECT_EQ(ReadFileBytes(staging.Path(WIDE("young.log"))), std::optional<std::string>("young data"))
      << "the young file was acted on";
  EXPECT_EQ(ReadFileBytes(staging.Path(WIDE("gone.log"))), std::optional<std::string>("old data"));
  if (c.act != Act::kDelete) ExpectTree(target.Root(), {});
}

INSTANTIATE_TEST_SUITE_P(Cases, ListedFileGoneBeforeTheTake,
                         ::testing::Values(GoneCase{"Delete", Act::kDelete},
                                           GoneCase{"MoveOnOneFileSystem", Act::kMoveHere},
                                           GoneCase{"MoveAcross", Act::kMoveAcross}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// A read-only old file whose read-only bit the run clears before the delete,
// and a young read-only file renamed over its name just before the bits are
// changed: the bits changed are those of the file opened and checked, so the
// young file keeps its own (the run never makes another file writable), and
// the delete that follows finds it is not the file listed.
TEST(YoungFileRenamedOverAReadOnlyName, KeepsItsPermissionBits) {
  if (kHasDriveLetters) GTEST_SKIP() << kSwapInOnLinux;
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  TempTree tree, staging;
  ASSERT_TRUE(tree.ok() && staging.ok());
  Put(tree, WIDE("app.log"), StampDaysAgo(10), "old data");
  Put(staging, WIDE("young.log"), StampNow(), "young data");
  ASSERT_TRUE(SetPermissionBits(tree.Path(WIDE("app.log")), 0444));
  ASSERT_TRUE(SetPermissionBits(staging.Path(WIDE("young.log")), 0400));

  RunOptions run;
  run.environment = SwapInEnvironment(library, {{WIDE("OLDSWEEP_SWAP_NAME"), WIDE("app.log")},
                                                {WIDE("OLDSWEEP_SWAP_WITH"), staging.Path(WIDE("young.log"))},
                                                {WIDE("OLDSWEEP_SWAP_AT"), WIDE("1")}});
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/includeRO")}, run);

  ExpectReport(result, {FileLine(10, WIDE("app.log"), true)});
  ExpectTree(staging.Root(), {});
  ExpectTree(tree.Root(), {WIDE("app.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("app.log"))), std::optional<std::string>("young data"));
  EXPECT_EQ(PermissionBits(tree.Path(WIDE("app.log"))), 0400) << "the young file's permission bits were changed";
}

// A subdirectory emptied by the run, moved aside just before its removal and
// another (empty) directory put in its place: the directory removed must be
// the one walked, so the other one stays and the removal line is marked.
TEST(EmptiedDirectorySwappedBeforeItsRemoval, IsNotRemovedAndItsLineIsMarked) {
  if (kHasDriveLetters) GTEST_SKIP() << kSwapInOnLinux;
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  TempTree tree, staging;
  ASSERT_TRUE(tree.ok() && staging.ok());
  Put(tree, WIDE("sub/a.log"), StampDaysAgo(10), "old data");
  ASSERT_TRUE(staging.Dir(WIDE("other")));

  RunOptions run;
  run.environment = SwapInEnvironment(library, {{WIDE("OLDSWEEP_SWAP_NAME"), WIDE("sub")},
                                                {WIDE("OLDSWEEP_SWAP_DIR"), tree.Path(WIDE("sub"))},
                                                {WIDE("OLDSWEEP_SWAP_DIR_ASIDE"), staging.Path(WIDE("aside"))},
                                                {WIDE("OLDSWEEP_SWAP_WITH"), staging.Path(WIDE("other"))},
                                                {WIDE("OLDSWEEP_SWAP_AT"), WIDE("1")}});
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")}, run);

  ExpectReport(result, {FileLine(10, WIDE("sub/a.log")), RdLine(WIDE("sub/"), true)});
  ExpectTree(tree.Root(), {WIDE("sub/")});
  ExpectTree(staging.Root(), {WIDE("aside/")});
}

// The same deep below a chain longer than the directories the run keeps
// open: by the time the emptied directory is removed, the run may have let go
// of it to reach its parent again, and what it walked still counts.
TEST(EmptiedDirectorySwappedBeforeItsRemoval, DeepInALongChainIsNotRemoved) {
  if (kHasDriveLetters) GTEST_SKIP() << kSwapInOnLinux;
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  constexpr int kLevels = 150;
  constexpr int kSwapped = 100;  // the level named x, below 99 levels d/
  TempTree tree, staging;
  ASSERT_TRUE(tree.ok() && staging.ok());
  WString above;
  for (int i = 1; i < kSwapped; ++i) above += WIDE("d/");
  WString below;
  for (int i = kSwapped; i < kLevels; ++i) below += WIDE("d/");
  const WString swapped = above + WIDE("x/");
  Put(tree, swapped + below + WIDE("a.log"), StampDaysAgo(10), "old data");
  ASSERT_TRUE(staging.Dir(WIDE("other")));

  RunOptions run;
  run.openFileLimit = 64;
  run.environment =
      SwapInEnvironment(library, {{WIDE("OLDSWEEP_SWAP_NAME"), WIDE("x")},
                                  {WIDE("OLDSWEEP_SWAP_DIR"), tree.Path(swapped.substr(0, swapped.size() - 1))},
                                  {WIDE("OLDSWEEP_SWAP_DIR_ASIDE"), staging.Path(WIDE("aside"))},
                                  {WIDE("OLDSWEEP_SWAP_WITH"), staging.Path(WIDE("other"))},
                                  {WIDE("OLDSWEEP_SWAP_AT"), WIDE("1")}});
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")}, run);
  EXPECT_EQ(result.err, "");
  const std::vector<WString> lines = OutputLines(result.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), RdLine(swapped, true)), lines.end()) << ShowOut(result.out);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), RdLine(swapped)), lines.end()) << ShowOut(result.out);
  const std::vector<WString> left = ListTree(tree.Root());
  EXPECT_NE(std::find(left.begin(), left.end(), swapped), left.end()) << "the directory put in its place was removed";
}

// A user's file named like a private name of another run with the same
// process ID (in a container every run may be process 1; the preload makes
// this one answer 1): it is listed and acted on like any other file, and so
// is one left by a run killed midway.
TEST(FileNamedLikeAnotherRunsPrivateName, IsListedAndDeleted) {
  if (kHasDriveLetters) GTEST_SKIP() << "the Windows build has no private names in the listing";
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE(".oldsweep-1-5.log"), StampDaysAgo(10), "user data");
  Put(tree, WIDE(".oldsweep-1-3.del.log"), StampDaysAgo(10), "left by a killed run");
  Put(tree, WIDE("a.log"), StampDaysAgo(10), "a");

  RunOptions run;
  run.environment = SwapInEnvironment(library, {{WIDE("OLDSWEEP_SWAP_PID"), WIDE("1")}});
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/includeH")}, run);

  ExpectReport(result, {FileLine(10, WIDE(".oldsweep-1-5.log")), FileLine(10, WIDE(".oldsweep-1-3.del.log")),
                        FileLine(10, WIDE("a.log"))});
  ExpectTree(tree.Root(), {});
}

struct OntoCase {
  const char* name;
  bool across;         // the destination lies on another file system: the move copies
  bool destBeforeRun;  // a destination file was there before the run
  int swapAt;          // the rename (of those onto the destination's name) just before which the young file comes
  /// The file systems stamp changes in steps of this many nanoseconds (a library loaded into the run cuts the
  /// stamps it reads so: tests/preload/coarse_stamps.cpp), or nullptr: their own stamps.
  const char* stampStep = nullptr;
};

void PrintTo(const OntoCase& c, std::ostream* os) { *os << c.name; }

class YoungFileRenamedOntoTheDestination : public ::testing::TestWithParam<OntoCase> {};

// Another process renames a young file onto the destination's name while the
// move works: during the copy, right before the copy takes the destination's
// place, or on one file system after the destination was looked at and right
// before the source replaces it. The move replaces only the destination file
// it checked: the young file keeps the destination's name, the source stays
// whole where it was, and the line is marked. Also where the file systems
// stamp by the whole second: the young file, come during the run, is stamped
// at or after its start all the same.
TEST_P(YoungFileRenamedOntoTheDestination, IsNeverReplaced) {
  const OntoCase& c = GetParam();
  if (IsWine()) GTEST_SKIP() << kWineActsByPath;
  if (kHasDriveLetters) {
    GTEST_SKIP() << "the moment between the look at the destination and the rename onto it is reached by a library "
                    "loaded into the Linux build; the Windows build acts on the handle it checked";
  }
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  const WString other = OtherFsParent();
  if (c.across && other.empty()) GTEST_SKIP() << "no second file system here";

  // The young file comes from the destination's file system, as a rename must.
  TempTree tree;
  std::optional<TempTree> across, staging;
  if (c.across) {
    across.emplace(other);
    staging.emplace(other);
  } else {
    staging.emplace();
  }
  TempTree here;
  ASSERT_TRUE(tree.ok() && staging->ok() && here.ok());
  const TempTree& target = across ? *across : here;
  Put(tree, WIDE("app.log"), StampDaysAgo(10), "old data");
  if (c.destBeforeRun) {
    Put(target, WIDE("app.log"), StampDaysAgo(20), "destination data");
    LetTheClockMoveOn();  // the destination's status changed before the run began
  }
  Put(*staging, WIDE("young.log"), StampNow(), "young data");

  RunOptions run;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("OLDSWEEP_SWAP_NAME"), WIDE("app.log")},
                     {WIDE("OLDSWEEP_SWAP_ONTO"), WIDE("1")},
                     {WIDE("OLDSWEEP_SWAP_WITH"), staging->Path(WIDE("young.log"))},
                     {WIDE("OLDSWEEP_SWAP_AT"), Ascii(std::to_string(c.swapAt))},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")}};
  if (c.stampStep != nullptr) {
    const WString coarse = library.substr(0, library.rfind(kPathSeparator) + 1) + WIDE("liboldsweep_coarse_stamps.so");
    ASSERT_TRUE(Exists(coarse)) << "liboldsweep_coarse_stamps.so is not beside the program";
    run.environment[0].second = library + WIDE(" ") + coarse;
    run.environment.push_back({WIDE("OLDSWEEP_STAMP_STEP"), Ascii(c.stampStep)});
  }
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/move"), target.Root()}, run);

  ExpectReport(result, {FileLine(10, WIDE("app.log"), true)});
  ExpectTree(staging->Root(), {});
  ExpectTree(tree.Root(), {WIDE("app.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("app.log"))), std::optional<std::string>("old data"))
      << "the source is not whole where it was";
  ExpectTree(target.Root(), {WIDE("app.log")});
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("app.log"))), std::optional<std::string>("young data"))
      << "the young file was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YoungFileRenamedOntoTheDestination,
    ::testing::Values(
        // Across: the young file comes during the copy, right before the copy's rename onto the name.
        OntoCase{"AcrossToANewName", true, false, 1}, OntoCase{"AcrossOverAFileFromBeforeTheRun", true, true, 1},
        // On one file system: the source, taken beside the destination, is renamed onto the name; a first
        // try that replaces nothing, and where a file is there, the one that replaces it after the look at it.
        OntoCase{"OnOneFileSystemToANewName", false, false, 1},
        OntoCase{"OnOneFileSystemOverAFileFromBeforeTheRun", false, true, 2},
        OntoCase{"OnOneFileSystemToANewNameStampedByTheSecond", false, false, 1, "1000000000"}),
    [](const ::testing::TestParamInfo<OntoCase>& info) { return std::string(info.param.name); });

struct KeptSourceCase {
  const char* name;
  bool destBeforeRun;  // a destination file was there before the run
  bool onto;           // the renames counted are those onto the destination's name, else those of an entry so named
  int swapAt;          // just before which of them the young file comes
};

void PrintTo(const KeptSourceCase& c, std::ostream* os) { *os << c.name; }

class YoungFileRenamedOntoTheDestinationOfAKeptSource : public ::testing::TestWithParam<KeptSourceCase> {};

// A move to another file system whose source cannot be removed once the copy
// is in place: the copy goes again and the destination is put back as it was.
// Another process renames a young file onto the destination's name right
// then: only the copy is ever taken from that name, so the young file stays
// there, and a destination file from before the run stays beside it under a
// visible name. The source stays whole and the line is marked.
TEST_P(YoungFileRenamedOntoTheDestinationOfAKeptSource, StaysAndNothingIsLost) {
  const KeptSourceCase& c = GetParam();
  if (IsWine()) GTEST_SKIP() << kWineActsByPath;
  if (kHasDriveLetters) {
    GTEST_SKIP() << "the moment the destination is put back is reached by a library loaded into the Linux build; "
                    "the Windows build acts on the handle it checked";
  }
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  const WString other = OtherFsParent();
  if (other.empty()) GTEST_SKIP() << "no second file system here";

  TempTree tree, target(other), staging(other);
  ASSERT_TRUE(tree.ok() && target.ok() && staging.ok());
  Put(tree, WIDE("app.log"), StampDaysAgo(10), "old data");
  if (c.destBeforeRun) {
    Put(target, WIDE("app.log"), StampDaysAgo(20), "destination data");
    LetTheClockMoveOn();
  }
  Put(staging, WIDE("young.log"), StampNow(), "young data");

  RunOptions run;
  run.withFaultSwitch = true;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("OLDSWEEP_FAULT"), WIDE("1,1,unlinkat")},  // the removal of the source, EPERM
                     {WIDE("OLDSWEEP_SWAP_NAME"), WIDE("app.log")},
                     {WIDE("OLDSWEEP_SWAP_WITH"), staging.Path(WIDE("young.log"))},
                     {WIDE("OLDSWEEP_SWAP_AT"), Ascii(std::to_string(c.swapAt))},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")}};
  if (c.onto) run.environment.push_back({WIDE("OLDSWEEP_SWAP_ONTO"), WIDE("1")});
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/move"), target.Root()}, run);

  ExpectReport(result, {FileLine(10, WIDE("app.log"), true)});
  ExpectTree(staging.Root(), {});
  ExpectTree(tree.Root(), {WIDE("app.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("app.log"))), std::optional<std::string>("old data"))
      << "the source is not whole where it was";
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("app.log"))), std::optional<std::string>("young data"))
      << "the young file was replaced or removed";
  const std::vector<WString> left = target.List();
  std::vector<std::string> beside;
  for (const WString& rel : left) {
    if (rel != WIDE("app.log")) beside.push_back(ReadFileBytes(target.Path(rel)).value_or("?"));
  }
  if (c.destBeforeRun) {
    EXPECT_EQ(beside, std::vector<std::string>{"destination data"}) << "the destination from before the run is lost";
    for (const WString& rel : left) EXPECT_NE(rel[0], u'.') << "kept under a hidden name: " << Utf8(rel);
  } else {
    EXPECT_EQ(beside, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, YoungFileRenamedOntoTheDestinationOfAKeptSource,
                         ::testing::Values(
                             // No destination before: the young file comes right before the copy is taken from the name
                             // (the third call on an entry named so: the two takes of the source come first).
                             KeptSourceCase{"NewName", false, false, 3},
                             // A destination from before the run: right before it is put back (the third rename onto
                             // the name: the copy's, the source's own put back, then the destination's).
                             KeptSourceCase{"OverAFileFromBeforeTheRun", true, true, 3}),
                         [](const ::testing::TestParamInfo<KeptSourceCase>& info) {
                           return std::string(info.param.name);
                         });

// A chain deeper than the directories the run keeps open (64 descriptors at
// most), and while the run is at its bottom another process moves the second
// level aside, with all below it, and puts another directory in its place,
// holding an old file. Coming back up, the run opens the levels it let go of
// again from the nearest one it kept: those below the moved level are still
// theirs (through a level it kept there), but the moved level is now another
// directory, so the run goes no further into it. Every old file of the chain
// has its line; the removals run deepest first up to the first level that
// cannot be reached again, the moved level's own removal line is marked, and
// nothing above it is removed; the directory put in its place is untouched.
TEST(DirectorySwappedWhileTheWalkIsDeepBelow, IsNotEnteredAndItsRemovalIsMarked) {
  if (kHasDriveLetters) {
    GTEST_SKIP() << "the moment when the run is deepest is reached by a library loaded into the Linux build; "
                    "the Windows build cannot be stopped at that moment from outside without luck";
  }
  const WString library = SwapInLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_swap_in.so is not beside the program";
  constexpr int kLevels = 200;
  constexpr int kSwapped = 2;  // the level moved aside: d/d/
  TempTree tree, staging;
  ASSERT_TRUE(tree.ok() && staging.ok());
  const int64_t old = StampDaysAgo(10);
  auto dirAt = [](int level) {
    WString rel;
    for (int i = 0; i < level; ++i) rel += WIDE("d/");
    return rel;
  };
  std::vector<WString> fileLines;
  for (int level = 0; level <= kLevels; ++level) {
    const WString name = level == kLevels ? WIDE("bottom.log") : WIDE("f.log");
    Put(tree, dirAt(level) + name, old);
    fileLines.push_back(FileLine(10, dirAt(level) + name));
  }
  Put(staging, WIDE("other/bait.log"), old, "bait");
  const WString swapped = tree.Path(dirAt(kSwapped).substr(0, 2 * kSwapped - 1));
  const WString aside = staging.Path(WIDE("aside"));

  RunOptions run;
  run.openFileLimit = 64;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("OLDSWEEP_SWAP_NAME"), WIDE("bottom.log")},
                     {WIDE("OLDSWEEP_SWAP_DIR"), swapped},
                     {WIDE("OLDSWEEP_SWAP_DIR_ASIDE"), aside},
                     {WIDE("OLDSWEEP_SWAP_WITH"), staging.Path(WIDE("other"))},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")}};
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")}, run);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);

  // The lines: every file line, then removal lines going up, those that
  // succeed first, then only marked ones, the moved level's last.
  const std::vector<WString> lines = OutputLines(result.out);
  ASSERT_GT(lines.size(), fileLines.size()) << ShowOut(result.out);
  for (size_t i = 0; i < fileLines.size(); ++i) EXPECT_EQ(Utf8(lines[i]), Utf8(fileLines[i]));
  int level = kLevels + 1;
  int firstKept = 0;  // the deepest level left in place
  for (size_t i = fileLines.size(); i < lines.size(); ++i) {
    int found = -1;
    for (int l = level - 1; l >= kSwapped && found < 0; --l) {
      if (lines[i] == RdLine(dirAt(l)) || lines[i] == RdLine(dirAt(l), true)) found = l;
    }
    ASSERT_GE(found, kSwapped) << "not a removal line of a level below the moved one, going up: " << Utf8(lines[i]);
    const bool marked = lines[i] == RdLine(dirAt(found), true);
    if (firstKept == 0 && (marked || found != level - 1)) firstKept = marked ? found : level - 1;
    EXPECT_TRUE(marked || firstKept == 0) << "removed above a level left in place: " << Utf8(lines[i]);
    level = found;
  }
  EXPECT_EQ(Utf8(lines.back()), Utf8(RdLine(dirAt(kSwapped), true)));
  ASSERT_GE(firstKept, kSwapped);

  // Above the moved level nothing changed but the files' removal; the
  // directory put in its place is as it was; aside, the chain stands down to
  // the deepest level left in place.
  ExpectTree(tree.Root(), {WIDE("d/"), WIDE("d/d/"), WIDE("d/d/bait.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("d/d/bait.log"))), std::optional<std::string>("bait"));
  std::vector<WString> asideLeft{WIDE("aside/")};
  for (int l = kSwapped + 1; l <= firstKept; ++l) asideLeft.push_back(WIDE("aside/") + dirAt(l - kSwapped));
  ExpectTree(staging.Root(), asideLeft);
}

}  // namespace
