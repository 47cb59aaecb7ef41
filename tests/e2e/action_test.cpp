// Delete or move, end to end: the real oldsweep acting on real temporary
// trees. What is deleted, what arrives below the /move target and how, what
// a failure leaves behind (nothing lost, nothing half-copied), and the report
// line of each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

// --- Move targets, test data, failed deletes --------------------------------------

/// The /move option and its target, as typed: the absolute path without a
/// trailing separator (the program appends one).
std::vector<WString> MoveTo(const WString& target, std::vector<WString> more = {}) {
  more.push_back(WIDE("/move"));
  more.push_back(target);
  return more;
}

/// Data that shows a truncated or shifted copy.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return data;
}

/// Makes the delete of the file fail: held open without delete sharing
/// (Windows, Wine), or, on Linux as root, the immutable flag on the file or,
/// when the file's own attributes must stay changeable, on its directory.
/// Returns an empty text when it worked, else the reason to skip.
std::string MakeUndeletable(const WString& file, const WString& dir, bool onDirectory, OpenFileHold& hold) {
  hold = HoldOpenNoDeleteShare(file);
  if (hold) return std::string();
  if (MakeImmutable(onDirectory ? dir : file)) return std::string();
  return "no way to make a delete fail here: no sharing modes, and no immutable flag "
         "(needs root and a file system that keeps it)";
}

// --- Delete ------------------------------------------------------------------------

enum class Attribute { kNone, kReadOnly, kHidden, kSystem };

struct AdmittedCase {
  const char* name;
  Attribute attribute;
  const char* option;
  bool deleteFails;
};

// The case name, also in the test names that ctest lists.
void PrintTo(const AdmittedCase& c, std::ostream* os) { *os << c.name; }

class AdmittedFile : public ::testing::TestWithParam<AdmittedCase> {};

// A read-only, hidden or system file that its /include option admits is
// cleared first, and stays cleared when the delete then fails.
TEST_P(AdmittedFile, IsClearedAndDeleted) {
  const AdmittedCase& c = GetParam();
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("d/f.log"), StampDaysAgo(10), "data");
  const WString file = tree.Path(WIDE("d/f.log"));
  switch (c.attribute) {
    case Attribute::kNone:
      break;
    case Attribute::kReadOnly:
      ASSERT_TRUE(SetReadOnly(file));
      break;
    case Attribute::kHidden:
      // On Linux hidden is the leading dot of the name, which cannot be cleared.
      if (!SetHidden(file)) GTEST_SKIP() << "this system has no hidden attribute to clear";
      break;
    case Attribute::kSystem:
      if (!SetSystem(file)) GTEST_SKIP() << "this system has no system attribute";
      break;
  }
  const DWORD before = Attributes(file);
  ASSERT_NE(before, INVALID_FILE_ATTRIBUTES);
  if (c.attribute != Attribute::kNone) {
    ASSERT_NE(before & 0x7, 0u);
  }
  OpenFileHold hold;
  if (c.deleteFails) {
    const std::string reason = MakeUndeletable(file, tree.Path(WIDE("d")), true, hold);
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  std::vector<WString> options;
  if (c.option != nullptr) options.push_back(Wide(c.option));
  const RunResult result = Sweep(tree.DirPath(WIDE("d")), WIDE("*.log"), 5, options);
  hold.Release();
  ClearImmutable(tree.Path(WIDE("d")));

  ExpectReport(result, {FileLine(10, WIDE("f.log"), c.deleteFails)});
  if (c.deleteFails) {
    ExpectTree(tree.Root(), {WIDE("d/"), WIDE("d/f.log")});
    const DWORD after = Attributes(file);
    ASSERT_NE(after, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(after & 0x7, 0u) << "attributes after the failed delete: " << after;
    EXPECT_EQ(ReadFileBytes(file), std::optional<std::string>("data"));
  } else {
    ExpectTree(tree.Root(), {WIDE("d/")});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdmittedFile,
    ::testing::Values(AdmittedCase{"Plain", Attribute::kNone, nullptr, false},
                      AdmittedCase{"ReadOnly", Attribute::kReadOnly, "/includeRO", false},
                      AdmittedCase{"Hidden", Attribute::kHidden, "/includeH", false},
                      AdmittedCase{"System", Attribute::kSystem, "/includeS", false},
                      AdmittedCase{"ReadOnlyByRHS", Attribute::kReadOnly, "/includeRHS", false},
                      AdmittedCase{"ReadOnlyDeleteFails", Attribute::kReadOnly, "/includeRO", true},
                      AdmittedCase{"HiddenDeleteFails", Attribute::kHidden, "/includeH", true},
                      AdmittedCase{"SystemDeleteFails", Attribute::kSystem, "/includeS", true}),
    [](const ::testing::TestParamInfo<AdmittedCase>& info) { return std::string(info.param.name); });

// One file that cannot be deleted: its line carries the marker, the rest of the
// walk goes on, the exit code stays 0, and /rd keeps the directory holding it
// (and removes the one that did end up empty).
TEST(FailedDelete, MarksTheLineAndTheWalkGoesOn) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("a.log"), old);
  Put(tree, WIDE("sub/keep.log"), old, "kept");
  Put(tree, WIDE("sub/other.log"), old);
  Put(tree, WIDE("gone/g.log"), old);
  OpenFileHold hold;
  const std::string reason = MakeUndeletable(tree.Path(WIDE("sub/keep.log")), tree.Path(WIDE("sub")), false, hold);
  if (!reason.empty()) GTEST_SKIP() << reason;

  const RunResult result = Sweep(tree.RootDir(), WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  hold.Release();
  ClearImmutable(tree.Path(WIDE("sub/keep.log")));

  ExpectReport(result, {FileLine(10, WIDE("a.log")), FileLine(10, WIDE("sub/keep.log"), true),
                        FileLine(10, WIDE("sub/other.log")), FileLine(10, WIDE("gone/g.log")), RdLine(WIDE("gone/"))});
  ExpectTree(tree.Root(), {WIDE("sub/"), WIDE("sub/keep.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("sub/keep.log"))), std::optional<std::string>("kept"));
}

// Files directly in the root of a drive ("M:\\a.log"), whose directory the
// system names by a separator alone: each is checked to be the file listed
// there by its own name, like a file anywhere else, and is deleted or moved;
// read-only ones admitted are cleared first; those below are walked too.
TEST(DriveRoot, FilesInTheRootAreDeletedAndMoved) {
  if (!kHasDriveLetters) GTEST_SKIP() << "Linux has no drive letters";
  TempTree tree, target;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(target.ok());
  const MappedDrive drive(tree.Root());
  if (drive.Root().empty()) GTEST_SKIP() << "no drive letter could be mapped to a directory here";
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("a.log"), old);
  Put(tree, WIDE("r.log"), old);
  ASSERT_TRUE(SetReadOnly(tree.Path(WIDE("r.log"))));
  Put(tree, WIDE("m.txt"), old, "moved");
  Put(tree, WIDE("s/b.log"), old);

  const RunResult listed = Sweep(drive.Root(), WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/preview")});
  const RunResult moved = Sweep(drive.Root(), WIDE("*.txt"), 5, MoveTo(target.Root()));
  const RunResult deleted = Sweep(drive.Root(), WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd"), WIDE("/includeRO")});
  ExpectReport(listed, {FileLine(10, WIDE("a.log")), FileLine(10, WIDE("s/b.log"))});
  ExpectReport(moved, {FileLine(10, WIDE("m.txt"))});
  ExpectReport(deleted, {FileLine(10, WIDE("a.log")), FileLine(10, WIDE("r.log")), FileLine(10, WIDE("s/b.log")),
                         RdLine(WIDE("s/"))});
  ExpectTree(tree.Root(), {});
  ExpectTree(target.Root(), {WIDE("m.txt")});
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("m.txt"))), std::optional<std::string>("moved"));
}

// --- Move ----------------------------------------------------------------------------

/// A tree to sweep and a target directory to move into, both new and empty.
class Move : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(target.ok());
  }

  /// Runs "*.log 5" over the tree with /move to the target and the other options.
  RunResult MoveOld(const std::vector<WString>& options = {}) const {
    return Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root(), options));
  }

  TempTree tree, target;
};

// Nothing is created below the target, nothing is moved, no attribute changes.
TEST_F(Move, PreviewCreatesAndChangesNothing) {
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("g.log"), old);
  Put(tree, WIDE("a/b/f.log"), old);
  Put(tree, WIDE("ro.log"), old);
  ASSERT_TRUE(SetReadOnly(tree.Path(WIDE("ro.log"))));

  const RunResult result = MoveOld({WIDE("/recurse"), WIDE("/rd"), WIDE("/preview"), WIDE("/includeRO")});
  ExpectReport(result, {FileLine(10, WIDE("g.log")), FileLine(10, WIDE("ro.log")), FileLine(10, WIDE("a/b/f.log"))});
  ExpectTree(tree.Root(), {WIDE("g.log"), WIDE("ro.log"), WIDE("a/"), WIDE("a/b/"), WIDE("a/b/f.log")});
  ExpectTree(target.Root(), {});
  EXPECT_TRUE(Attributes(tree.Path(WIDE("ro.log"))) & FILE_ATTRIBUTE_READONLY);
}

// The structure below the base directory is repeated below the target: a file
// of the base directory goes straight in, one two levels down gets both
// directories created. /rd then removes the emptied source directories.
TEST_F(Move, RecreatesTheSubdirectoriesBelowTheTarget) {
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("g.log"), old, "top");
  Put(tree, WIDE("a/b/f.log"), old, "deep");

  const RunResult result = MoveOld({WIDE("/recurse"), WIDE("/rd")});
  ExpectReport(
      result, {FileLine(10, WIDE("g.log")), FileLine(10, WIDE("a/b/f.log")), RdLine(WIDE("a/b/")), RdLine(WIDE("a/"))});
  ExpectTree(tree.Root(), {});
  ExpectTree(target.Root(), {WIDE("g.log"), WIDE("a/"), WIDE("a/b/"), WIDE("a/b/f.log")});
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("g.log"))), std::optional<std::string>("top"));
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("a/b/f.log"))), std::optional<std::string>("deep"));
  const std::optional<FileTimes> times = GetFileTimes(target.Path(WIDE("a/b/f.log")));
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->write, old);
}

// The target directories that already exist are used as they are.
TEST_F(Move, ExistingTargetDirectoriesAreUsed) {
  Put(tree, WIDE("a/b/f.log"), StampDaysAgo(10), "deep");
  Put(target, WIDE("a/other.txt"), std::nullopt, "there before");

  const RunResult result = MoveOld({WIDE("/recurse")});
  ExpectReport(result, {FileLine(10, WIDE("a/b/f.log"))});
  ExpectTree(tree.Root(), {WIDE("a/"), WIDE("a/b/")});
  ExpectTree(target.Root(), {WIDE("a/"), WIDE("a/other.txt"), WIDE("a/b/"), WIDE("a/b/f.log")});
}

TEST_F(Move, SameNameAtTheDestinationIsReplaced) {
  Put(tree, WIDE("f.log"), StampDaysAgo(10), "fresh");
  Put(target, WIDE("f.log"), StampDaysAgo(100), "stale and longer");
  LetTheClockMoveOn();

  const RunResult result = MoveOld();
  ExpectReport(result, {FileLine(10, WIDE("f.log"))});
  ExpectTree(tree.Root(), {});
  ExpectTree(target.Root(), {WIDE("f.log")});
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("f.log"))), std::optional<std::string>("fresh"));
}

// A destination written just before the run, with no pause between: it
// changed before the run began, so the move replaces it, every time, on one
// volume and across two; also where the file system stamps a change by the
// whole second or two (Linux, a library loaded into the run cuts the stamps
// it reads so: tests/preload/coarse_stamps.cpp), where the run must wait
// before it places its first file until that file system stamps past its
// start.
struct JustBeforeCase {
  const char* name;
  bool acrossVolumes;
  const char* stampStep;  // nanoseconds, or nullptr: the file system's own stamps
  int runs;
};

void PrintTo(const JustBeforeCase& c, std::ostream* os) { *os << c.name; }

class DestinationWrittenJustBeforeTheRun : public ::testing::TestWithParam<JustBeforeCase> {};

TEST_P(DestinationWrittenJustBeforeTheRun, IsReplaced) {
  const JustBeforeCase& c = GetParam();
  const WString other = c.acrossVolumes ? OtherFsParent() : WString();
  if (c.acrossVolumes && other.empty()) GTEST_SKIP() << "no second volume or file system here";
  RunOptions run;
  if (c.stampStep != nullptr) {
    const WString library = LibraryBesideProgram(WIDE("liboldsweep_coarse_stamps.so"));
    if (library.empty()) GTEST_SKIP() << "no library here to make the stamps coarse (Linux only)";
    run.environment = {{WIDE("LD_PRELOAD"), library},
                       {WIDE("OLDSWEEP_STAMP_STEP"), Ascii(c.stampStep)},
                       {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")}};
  }
  TempTree tree;
  TempTree target = c.acrossVolumes ? TempTree(other) : TempTree();
  ASSERT_TRUE(tree.ok() && target.ok());
  for (int i = 0; i < c.runs; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    Put(tree, WIDE("f.log"), StampDaysAgo(10), "fresh");
    ASSERT_TRUE(WriteFile(target.Path(WIDE("f.log")), "there just before the run"));
    const RunResult result = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root()), run);
    ExpectReport(result, {FileLine(10, WIDE("f.log"))});
    ExpectTree(tree.Root(), {});
    ExpectTree(target.Root(), {WIDE("f.log")});
    ASSERT_EQ(ReadFileBytes(target.Path(WIDE("f.log"))), std::optional<std::string>("fresh"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DestinationWrittenJustBeforeTheRun,
                         ::testing::Values(JustBeforeCase{"OnOneVolume", false, nullptr, 20},
                                           JustBeforeCase{"AcrossVolumes", true, nullptr, 20},
                                           JustBeforeCase{"StampedByTheSecond", false, "1000000000", 3},
                                           JustBeforeCase{"StampedByTwoSecondsAcrossVolumes", true, "2000000000", 2}),
                         [](const ::testing::TestParamInfo<JustBeforeCase>& info) {
                           return std::string(info.param.name);
                         });

// A directory where the file should go: that move fails and the file stays;
// the next file is moved all the same.
TEST_F(Move, DestinationThatIsADirectoryFails) {
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("f.log"), old, "stays");
  Put(tree, WIDE("g.log"), old, "goes");
  ASSERT_TRUE(target.Dir(WIDE("f.log")));

  const RunResult result = MoveOld();
  ExpectReport(result, {FileLine(10, WIDE("f.log"), true), FileLine(10, WIDE("g.log"))});
  ExpectTree(tree.Root(), {WIDE("f.log")});
  ExpectTree(target.Root(), {WIDE("f.log/"), WIDE("g.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("f.log"))), std::optional<std::string>("stays"));
}

// A file where a directory of the destination should be: the creation fails
// silently and the move with it.
TEST_F(Move, FileInThePlaceOfATargetDirectoryFails) {
  Put(tree, WIDE("a/f.log"), StampDaysAgo(10), "stays");
  Put(target, WIDE("a"), std::nullopt, "a file");

  const RunResult result = MoveOld({WIDE("/recurse")});
  ExpectReport(result, {FileLine(10, WIDE("a/f.log"), true)});
  ExpectTree(tree.Root(), {WIDE("a/"), WIDE("a/f.log")});
  ExpectTree(target.Root(), {WIDE("a")});
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("a"))), std::optional<std::string>("a file"));
}

// A link where a directory of the destination should be is in the way like a
// file: the move fails, and nothing is written through the link, however deep.
TEST_F(Move, LinkInThePlaceOfATargetDirectoryFails) {
  TempTree victim;
  ASSERT_TRUE(victim.ok());
  Put(victim, WIDE("target.conf"), std::nullopt, "victim's");
  ASSERT_TRUE(victim.Dir(WIDE("b")));
  Put(tree, WIDE("sub/target.conf"), StampDaysAgo(10), "swept");
  Put(tree, WIDE("sub/b/deep.conf"), StampDaysAgo(10), "deep");
  if (!MakeDirLink(target.Path(WIDE("sub")), victim.Root())) GTEST_SKIP() << "no directory link can be made here";

  const RunResult result = Sweep(tree.RootDir(), WIDE("*"), 5, MoveTo(target.Root(), {WIDE("/recurse")}));
  ExpectReport(result, {FileLine(10, WIDE("sub/target.conf"), true), FileLine(10, WIDE("sub/b/deep.conf"), true)});
  ExpectTree(tree.Root(), {WIDE("sub/"), WIDE("sub/target.conf"), WIDE("sub/b/"), WIDE("sub/b/deep.conf")});
  ExpectTree(victim.Root(), {WIDE("b/"), WIDE("target.conf")});
  EXPECT_EQ(ReadFileBytes(victim.Path(WIDE("target.conf"))), std::optional<std::string>("victim's"));
}

// The read-only attribute is cleared before the move, so the file arrives writable.
TEST_F(Move, AdmittedReadOnlyFileArrivesWritable) {
  Put(tree, WIDE("ro.log"), StampDaysAgo(10), "ro");
  ASSERT_TRUE(SetReadOnly(tree.Path(WIDE("ro.log"))));

  const RunResult result = MoveOld({WIDE("/includeRO")});
  ExpectReport(result, {FileLine(10, WIDE("ro.log"))});
  ExpectTree(target.Root(), {WIDE("ro.log")});
  const DWORD attributes = Attributes(target.Path(WIDE("ro.log")));
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
}

/// How the command line names a target inside the tree.
enum class Spelling {
  kPlain,         // the tree's path and the name
  kDotDot,        // through a subdirectory and ".."
  kThroughLink,   // through a directory link, outside the tree, to the tree
  kExtended,      // Windows: the extended-length form "\\?\..."
  kExtendedBase,  // Windows: the target as usual, the base directory in that form
};

struct LinkInTargetCase {
  const char* name;
  const char* link;  // where below the target a link stands where a directory is needed
};

// The case name, also in the test names that ctest lists.
void PrintTo(const LinkInTargetCase& c, std::ostream* os) { *os << c.name; }

class LinkInTheTarget : public Move, public ::testing::WithParamInterface<LinkInTargetCase> {};

// A link or junction below the target where a directory of the destination
// is needed is in the way, as a file there would be: that move fails and
// nothing is written through the link; the other files are moved.
TEST_P(LinkInTheTarget, IsInTheWayAndNothingGoesThroughIt) {
  const LinkInTargetCase& c = GetParam();
  TempTree outside;
  ASSERT_TRUE(outside.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("a/b/f.log"), old, "stays");
  Put(tree, WIDE("g.log"), old, "goes");
  const WString link = Wide(c.link);
  const size_t slash = link.rfind(WIDE('/'));
  if (slash != WString::npos) {
    ASSERT_TRUE(target.Dir(link.substr(0, slash)));
  }
  if (!MakeDirLink(target.Path(link), outside.Root())) GTEST_SKIP() << "no directory link can be made here";

  const RunResult result = MoveOld({WIDE("/recurse")});
  ExpectReport(result, {FileLine(10, WIDE("g.log")), FileLine(10, WIDE("a/b/f.log"), true)});
  ExpectTree(tree.Root(), {WIDE("a/"), WIDE("a/b/"), WIDE("a/b/f.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("a/b/f.log"))), std::optional<std::string>("stays"));
  ExpectTree(outside.Root(), {});
  std::vector<WString> left = {WIDE("g.log"), link};
  if (slash != WString::npos) left.push_back(link.substr(0, slash + 1));
  ExpectTree(target.Root(), left);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkInTheTarget,
                         ::testing::Values(LinkInTargetCase{"FirstLevel", "a"}, LinkInTargetCase{"SecondLevel", "a/b"}),
                         [](const ::testing::TestParamInfo<LinkInTargetCase>& info) {
                           return std::string(info.param.name);
                         });

struct TargetInTreeCase {
  const char* name;
  const char* targetSpelling;  // the name of the target directory as typed
  bool needsCaseInsensitiveNames;
  Spelling spelling = Spelling::kPlain;
};

// The case name, also in the test names that ctest lists.
void PrintTo(const TargetInTreeCase& c, std::ostream* os) { *os << c.name; }

class TargetInTree : public ::testing::TestWithParam<TargetInTreeCase> {};

// A target inside the walked tree is not walked: every file is moved once, and
// no target directory appears inside the target. It is not removed by /rd.
TEST_P(TargetInTree, IsNotWalked) {
  const TargetInTreeCase& c = GetParam();
  if (c.needsCaseInsensitiveNames && kNameCaseMatters) GTEST_SKIP() << "letter case tells names apart here";
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("f.log"), old, "f");
  Put(tree, WIDE("s/g.log"), old, "g");
  Put(tree, WIDE("z/h.log"), old, "h");
  ASSERT_TRUE(tree.Dir(WIDE("arch")));
  TempTree elsewhere;
  ASSERT_TRUE(elsewhere.ok());
  WString target;
  WString base = tree.RootDir();
  switch (c.spelling) {
    case Spelling::kPlain:
      target = tree.Path(Wide(c.targetSpelling));
      break;
    case Spelling::kDotDot:
      target = tree.Path(WIDE("s/../")) + Wide(c.targetSpelling);
      break;
    case Spelling::kThroughLink:
      if (!MakeDirLink(elsewhere.Path(WIDE("to-tree")), tree.Root()))
        GTEST_SKIP() << "no directory link can be made here";
      target = elsewhere.Path(WIDE("to-tree/")) + Wide(c.targetSpelling);
      break;
    case Spelling::kExtended:
      if (!kHasDriveLetters) GTEST_SKIP() << "paths have no extended-length form here";
      target = WIDE("\\\\?\\") + tree.Path(Wide(c.targetSpelling));
      break;
    case Spelling::kExtendedBase:
      if (!kHasDriveLetters) GTEST_SKIP() << "paths have no extended-length form here";
      target = tree.Path(Wide(c.targetSpelling));
      base = WIDE("\\\\?\\") + tree.RootDir();
      break;
  }

  const RunResult result = Sweep(base, WIDE("*.log"), 5, MoveTo(target, {WIDE("/recurse"), WIDE("/rd")}));
  ExpectReport(result, {FileLine(10, WIDE("f.log")), FileLine(10, WIDE("s/g.log")), FileLine(10, WIDE("z/h.log")),
                        RdLine(WIDE("s/")), RdLine(WIDE("z/"))});
  ExpectTree(tree.Root(), {WIDE("arch/"), WIDE("arch/f.log"), WIDE("arch/s/"), WIDE("arch/s/g.log"), WIDE("arch/z/"),
                           WIDE("arch/z/h.log")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetInTree,
    ::testing::Values(TargetInTreeCase{"SameSpelling", "arch", false},
                      TargetInTreeCase{"OtherLetterCase", "ARCH", true},
                      TargetInTreeCase{"ThroughDotDot", "arch", false, Spelling::kDotDot},
                      TargetInTreeCase{"ThroughALink", "arch", false, Spelling::kThroughLink},
                      TargetInTreeCase{"ExtendedLength", "arch", false, Spelling::kExtended},
                      TargetInTreeCase{"ExtendedLengthBase", "arch", false, Spelling::kExtendedBase}),
    [](const ::testing::TestParamInfo<TargetInTreeCase>& info) { return std::string(info.param.name); });

struct CrossCase {
  const char* name;
  bool fromOther;  // the source tree on the other file system, else the target
};

// The case name, also in the test names that ctest lists.
void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.name; }

class AcrossFileSystems : public ::testing::TestWithParam<CrossCase> {};

// A rename cannot cross file systems: the move copies, and the copy keeps the
// data and the time stamps, and leaves nothing else behind on either side.
TEST_P(AcrossFileSystems, KeepsDataAndTimes) {
  const CrossCase& c = GetParam();
  const WString other = OtherFsParent();
  if (other.empty()) GTEST_SKIP() << "no second file system beside the temporary directory (such as /dev/shm)";
  TempTree here;
  TempTree there(other);
  ASSERT_TRUE(here.ok());
  ASSERT_TRUE(there.ok());
  const TempTree& tree = c.fromOther ? there : here;
  const TempTree& target = c.fromOther ? here : there;
  const std::string data = Pattern(300 * 1024 + 7);
  const int64_t write = StampDaysAgo(10) + 1234567;  // not a whole second
  const int64_t access = StampDaysAgo(12);
  Put(tree, WIDE("a/f.log"), std::nullopt, data);
  ASSERT_TRUE(SetFileTimes(tree.Path(WIDE("a/f.log")), std::nullopt, access, write));
  Put(tree, WIDE("g.log"), StampDaysAgo(10), "small");

  const RunResult result = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root(), {WIDE("/recurse")}));
  ExpectReport(result, {FileLine(10, WIDE("a/f.log")), FileLine(10, WIDE("g.log"))});
  ExpectTree(tree.Root(), {WIDE("a/")});
  ExpectTree(target.Root(), {WIDE("a/"), WIDE("a/f.log"), WIDE("g.log")});
  // The stamps first: reading the data may update the access time.
  const std::optional<FileTimes> times = GetFileTimes(target.Path(WIDE("a/f.log")));
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->write, write);
  EXPECT_EQ(times->access, access);
  EXPECT_TRUE(ReadFileBytes(target.Path(WIDE("a/f.log"))) == std::optional<std::string>(data))
      << "the moved data differs";
}

INSTANTIATE_TEST_SUITE_P(Cases, AcrossFileSystems,
                         ::testing::Values(CrossCase{"ToTheOther", false}, CrossCase{"FromTheOther", true}),
                         [](const ::testing::TestParamInfo<CrossCase>& info) { return std::string(info.param.name); });

// --- Long paths --------------------------------------------------------------------

/// Directories of 50-character names, one below the other ('/' between), as
/// many as make base plus them at least length characters long.
WString DeepDirs(size_t baseLength, size_t length) {
  WString rel;
  for (int level = 0; baseLength + rel.size() < length; ++level) {
    rel += Ascii("level" + std::to_string(level) + "-") + WString(40, WIDE('n')) + WIDE("/");
  }
  return rel;
}

/// The removal lines of every directory of rel ('/' between, ending in '/'), deepest first.
std::vector<WString> RdLinesOf(const WString& rel) {
  std::vector<WString> lines;
  for (size_t end = rel.size(); end > 0; end = rel.rfind(WIDE('/'), end - 2) + 1) {
    lines.push_back(RdLine(rel.substr(0, end)));
    if (rel.rfind(WIDE('/'), end - 2) == WString::npos) break;
  }
  return lines;
}

// A file 330 characters and more below a short base directory: found,
// deleted, and moved to the same place below the target (its directories
// created there past 260 characters), and the directories it leaves empty
// removed.
TEST(LongPaths, FileFarBelowAShortBaseIsMovedDeletedAndItsDirectoriesRemoved) {
  TempTree tree, target;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(target.ok());
  const WString dirs = DeepDirs(tree.RootDir().size(), 330);
  const WString moved = dirs + WIDE("moved.log");
  const WString deleted = dirs + WIDE("deleted.log");
  Put(tree, moved, StampDaysAgo(10), "deep");
  ASSERT_GT(tree.Path(moved).size(), 330u);

  const RunResult move = Sweep(tree, WIDE("moved.log"), 5, MoveTo(target.Root(), {WIDE("/recurse")}));
  Put(tree, deleted, StampDaysAgo(10));
  const RunResult remove = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});

  ExpectReport(move, {FileLine(10, moved)});
  EXPECT_EQ(ReadFileBytes(target.Path(moved)), std::optional<std::string>("deep"));
  std::vector<WString> lines = RdLinesOf(dirs);
  lines.insert(lines.begin(), FileLine(10, deleted));
  ExpectReport(remove, lines);
  ExpectTree(tree.Root(), {});
}

// A base directory whose path is longer than 260 characters is a directory
// like any other, and its report names it in full.
TEST(LongPaths, BaseDirectoryPast260CharactersIsSwept) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const WString dirs = DeepDirs(tree.RootDir().size(), 280);
  Put(tree, dirs + WIDE("f.log"), StampDaysAgo(10));
  const WString base = tree.DirPath(dirs.substr(0, dirs.size() - 1));
  ASSERT_GT(base.size(), 270u);

  // Typed in full, and relative to the working directory: either way the
  // report names the base directory by its whole absolute path.
  RunOptions inTree;
  inTree.workingDirectory = tree.Root();
  const RunResult relative = Sweep(Native(dirs), WIDE("*.log"), 5, {WIDE("/preview")}, inTree);
  const RunResult swept = Sweep(base, WIDE("*.log"), 5, {});
  const RunResult none = Sweep(base, WIDE("*.log"), 5, {});
  const RunResult noneRelative = Sweep(Native(dirs), WIDE("*.log"), 5, {}, inTree);
  ExpectReport(relative, {FileLine(10, WIDE("f.log"))});
  ExpectReport(swept, {FileLine(10, WIDE("f.log"))});
  ExpectReport(none, {NoMatchLine(WIDE("*.log"), base)});
  ExpectReport(noneRelative, {NoMatchLine(WIDE("*.log"), base)});
}

// A tree deeper than any path the system takes whole (on Linux 3 x PATH_MAX
// bytes and more; on Windows past 260 characters, and under Wine, which
// hands every path to Linux whole, short of PATH_MAX): the walk reaches its
// bottom, acts there, and leaves nothing to match.
TEST(LongPaths, TreeDeeperThanAnyWholePathIsWalkedToTheBottom) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const WString name = WString(240, WIDE('n'));
  const int levels = kHasDriveLetters ? 12 : 60;
  const WString file = MakeChain(tree.Root(), name, levels, WIDE("deep.log"), StampDaysAgo(10));
  ASSERT_FALSE(file.empty());
  ASSERT_GT(tree.RootDir().size() + file.size(), kHasDriveLetters ? 2800u : 3u * 4096u);

  const RunResult listed = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/preview")});
  const RunResult deleted = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse")});
  const RunResult after = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse")});
  ExpectReport(listed, {FileLine(10, file)});
  ExpectReport(deleted, {FileLine(10, file)});
  ExpectReport(after, {NoMatchLine(WIDE("*.log"), tree.RootDir())});
}

// Past the Linux path limit (about 4,090 characters) Wine answers the
// queries of a handle in part only, and carries out no delete there (it
// deletes by the Linux path, which is too long): a file 5,000 characters
// below the base is found and its line written all the same, never "No
// files matching"; its delete is done on Windows and marked failed under
// Wine, where the file stays.
TEST(LongPaths, FileBeyondWinesPathLimitIsFoundAndItsLineWritten) {
  if (!kHasDriveLetters) GTEST_SKIP() << "Linux has no such limit of a handle's queries (see the test above)";
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const WString file = MakeChain(tree.Root(), WString(240, WIDE('n')), 21, WIDE("deep.log"), StampDaysAgo(10));
  ASSERT_FALSE(file.empty());
  ASSERT_GT(tree.RootDir().size() + file.size(), 5000u);

  const RunResult listed = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/preview")});
  const RunResult deleted = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse")});
  ExpectReport(listed, {FileLine(10, file)});
  ExpectReport(deleted, {FileLine(10, file, IsWine())});
  const RunResult after = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/preview")});
  ExpectReport(after, {IsWine() ? FileLine(10, file) : NoMatchLine(WIDE("*.log"), tree.RootDir())});
}

// Wine acts on a file by its Linux path, so what limits a delete there is
// the length of that path (below 4,096 bytes), not the length of the Windows
// path: on drive Z: (the Linux root) the Windows path is two characters
// longer. A file whose Windows path is past 4,090 characters and whose Linux
// path is still below the limit is deleted, and its line says so; one whose
// Linux path is past it stays, on a marked line. Elsewhere both are deleted.
TEST(LongPaths, DeleteNearWinesPathLimitIsReportedAsItHappened) {
  const WString parent = IsWine() ? WString(WIDE("Z:\\tmp")) : WString();
  for (const size_t length : {4092u, 4097u, 4098u, 4120u}) {
    SCOPED_TRACE("a path of " + std::to_string(length) + " characters");
    TempTree tree = parent.empty() ? TempTree() : TempTree(parent);
    ASSERT_TRUE(tree.ok());
    const WString name(230, WIDE('n'));
    constexpr int kLevels = 17;
    const size_t above = tree.RootDir().size() + kLevels * (name.size() + 1) + 4;  // ".log"
    ASSERT_LT(above, length);
    ASSERT_LE(length - above, 200u);
    const WString file =
        MakeChain(tree.Root(), name, kLevels, WString(length - above, WIDE('f')) + WIDE(".log"), StampDaysAgo(10));
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(tree.RootDir().size() + file.size(), length);
    // Under Wine the Linux path of a file on drive Z: is the Windows path without "Z:".
    const bool stays = IsWine() && length - 2 >= 4096;
    ExpectReport(Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse")}), {FileLine(10, file, stays)});
    ExpectReport(Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/preview")}),
                 {stays ? FileLine(10, file) : NoMatchLine(WIDE("*.log"), tree.RootDir())});
  }
}

/// A tmpfs of 64 KiB mounted on a directory for the test, unmounted at the end.
class TinyFileSystem {
 public:
  explicit TinyFileSystem(const WString& dir) : dir_(Utf8(dir)) {
    const std::string command = "mount -t tmpfs -o size=64k oldsweep-full '" + dir_ + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~TinyFileSystem() {
    if (mounted_ && std::system(("umount '" + dir_ + "'").c_str()) != 0) {
      std::cerr << "[ warning  ] cannot unmount the test's file system at " << dir_ << "\n";
    }
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The destination fills up in the middle of the copy: the move fails, the
// source stays whole, the existing destination file is untouched, and no
// temporary file is left behind. The next file still moves.
TEST(AcrossFileSystems, FullDestinationLosesNothing) {
  if (kHasDriveLetters) {
    GTEST_SKIP() << "mounting a small file system for the test needs the Linux mount command, "
                    "which the Windows build cannot start";
  }
  TempTree tree, target;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(target.ok());
  TinyFileSystem tiny(target.Root());
  if (!tiny.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount permission)";
  const std::string data = Pattern(256 * 1024);
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("big.log"), old, data);
  Put(tree, WIDE("small.log"), old, "small");
  Put(target, WIDE("big.log"), std::nullopt, "was here");
  LetTheClockMoveOn();

  const RunResult result = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root()));
  ExpectReport(result, {FileLine(10, WIDE("big.log"), true), FileLine(10, WIDE("small.log"))});
  ExpectTree(tree.Root(), {WIDE("big.log")});
  ExpectTree(target.Root(), {WIDE("big.log"), WIDE("small.log")});
  EXPECT_TRUE(ReadFileBytes(tree.Path(WIDE("big.log"))) == std::optional<std::string>(data))
      << "the source is not whole";
  EXPECT_EQ(ReadFileBytes(target.Path(WIDE("big.log"))), std::optional<std::string>("was here"));
  const std::optional<FileTimes> times = GetFileTimes(tree.Path(WIDE("big.log")));
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->write, old);
}

}  // namespace
