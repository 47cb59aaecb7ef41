// The read-ahead of the Linux build: reader threads that warm the cache
// beside the walk. They decide and act on nothing, so a run with them gives
// the same bytes on both streams, the same exit code and the same tree after
// as a run without them; they start only where the walk waits for the disk,
// never where descriptors are short, and never in the build with the failure
// switch. The readers are counted by a library loaded into the program
// (tests/preload/count_threads.cpp); OLDSWEEP_READAHEAD=1 starts them at the
// first listing, whatever the cache holds, =0 keeps them off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

constexpr const char* kLinuxOnly = "the read-ahead is the Linux layer's; the Windows build has none";

/// The library beside the program that counts the threads it starts, or empty.
WString ThreadCountLibrary() { return LibraryBesideProgram(WIDE("liboldsweep_count_threads.so")); }

struct Counted {
  RunResult result;
  size_t threads = 0;
};

/// Runs oldsweep with OLDSWEEP_READAHEAD set to setting (nothing when empty)
/// and counts the threads it started.
Counted RunCounted(const TempTree& scratch, const std::vector<WString>& args, const char* setting,
                   RunOptions run = {}) {
  Counted c;
  const WString library = ThreadCountLibrary();
  EXPECT_FALSE(library.empty()) << "liboldsweep_count_threads.so is not beside the program";
  const WString log = scratch.Path(WIDE("threads.txt"));
  RemoveTree(log);
  run.environment.push_back({WIDE("LD_PRELOAD"), library});
  run.environment.push_back({WIDE("OLDSWEEP_THREAD_LOG"), log});
  run.environment.push_back({WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")});
  if (setting[0] != 0) run.environment.push_back({WIDE("OLDSWEEP_READAHEAD"), Wide(setting)});
  c.result = RunToday(args, run);
  const std::string lines = ReadFileBytes(log).value_or(std::string());
  for (char ch : lines) c.threads += ch == '\n' ? 1 : 0;
  return c;
}

/// A tree with something of everything the walk meets: old and young files
/// that match and that do not, a directory large enough to be described by
/// several readers in turn, levels below levels, directories left empty by a
/// delete, a hidden one, a link to a directory outside the tree and one to a
/// directory inside it.
void Build(const TempTree& tree, const TempTree& outside) {
  Put(outside, WIDE("elsewhere/far.log"), StampDaysAgo(40));
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    Put(tree, Wide("wide/f" + n + (i % 2 ? ".log" : ".txt")), StampDaysAgo(i % 20));
  }
  for (int d = 0; d < 12; ++d) {
    for (int s = 0; s < 4; ++s) {
      const std::string dir = std::string("d") + std::to_string(d) + "/s" + std::to_string(s) + "/";
      for (int f = 0; f < 6; ++f)
        Put(tree, Wide(dir + "g" + std::to_string(f) + ".log"), StampDaysAgo((d + s + f) % 3 == 0 ? 2 : 12));
    }
  }
  Put(tree, WIDE("deep/a/b/c/d/e/old.log"), StampDaysAgo(30));
  Put(tree, WIDE(".hidden/h.log"), StampDaysAgo(9));
  Put(tree, WIDE("top.log"), StampDaysAgo(15));
  Put(tree, Wide("wide/caf\xc3\xa9.log"), StampDaysAgo(15));
  ASSERT_TRUE(tree.Dir(WIDE("empty/inner")));
  ASSERT_TRUE(MakeDirLink(tree.Path(WIDE("out")), outside.Path(WIDE("elsewhere"))));
  ASSERT_TRUE(MakeDirLink(tree.Path(WIDE("in")), WIDE("d1")));
}

/// Replaces to with a copy of from (links, stamps and all), so that every
/// run meets the same tree under the same path.
bool CopyTree(const WString& from, const WString& to) {
  if (!RemoveTree(to)) return false;
  const std::string command = "cp -a '" + Utf8(from) + "' '" + Utf8(to) + "'";
  return std::system(command.c_str()) == 0;
}

struct SameCase {
  const char* name;
  const char* pattern;
  bool recurse;
  std::vector<const char*> options;  // after the filespec, the age and /recurse; "TARGET": the /move target
};
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadSame : public ::testing::TestWithParam<SameCase> {};

/// Runs the same sweep of the same tree (under the same path) twice, with
/// OLDSWEEP_READAHEAD set to setting and with it 0, and expects the same
/// report, messages, exit code and tree after, the target of a move included.
/// *threads: the threads that the run with the setting started.
void ExpectSameAsWithout(const SameCase& c, const char* setting, const RunOptions& run, size_t* threads) {
  TempTree model, outside, scratch;
  ASSERT_TRUE(model.ok() && outside.ok() && scratch.ok());
  Build(model, outside);
  const WString root = scratch.Path(WIDE("tree"));
  const WString target = scratch.Path(WIDE("target"));
  std::vector<WString> args = {root + Sep() + Wide(c.pattern), WIDE("5")};
  if (c.recurse) args.push_back(WIDE("/recurse"));
  for (const char* o : c.options) args.push_back(std::string(o) == "TARGET" ? target : Wide(o));
  Counted runs[2];
  std::vector<WString> after[2], moved[2];
  for (int with = 0; with < 2; ++with) {
    ASSERT_TRUE(CopyTree(model.Root(), root));
    ASSERT_TRUE(RemoveTree(target) && MakeDir(target));
    runs[with] = RunCounted(scratch, args, with ? setting : "0", run);
    after[with] = ListTree(root);
    moved[with] = ListTree(target);
  }
  *threads = runs[1].threads;
  EXPECT_EQ(runs[0].threads, 0u);
  EXPECT_EQ(runs[1].result.exitCode, runs[0].result.exitCode);
  EXPECT_EQ(runs[1].result.out, runs[0].result.out) << ShowOut(runs[1].result.out);
  EXPECT_EQ(runs[1].result.err, runs[0].result.err) << ShowOut(runs[1].result.err);
  EXPECT_EQ(after[1], after[0]);
  EXPECT_EQ(moved[1], moved[0]);
}

// With readers and without, every run gives the same report, messages, exit
// code and tree after, the target of a move included (and the readers did run
// beside the walk).
TEST_P(ReadAheadSame, RunIsByteForByteTheSameWithAndWithoutReaders) {
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  size_t threads = 0;
  ExpectSameAsWithout(GetParam(), "1", RunOptions{}, &threads);
  EXPECT_GT(threads, 0u) << "no reader ran: the comparison shows nothing";
}

INSTANTIATE_TEST_SUITE_P(Runs, ReadAheadSame,
                         ::testing::Values(SameCase{"Report", "*.log", true, {"/preview"}},
                                           SameCase{"Quiet", "*.log", true, {"/preview", "/quiet"}},
                                           SameCase{"OneDirectory", "*.log", false, {"/preview"}},
                                           SameCase{"NonAsciiPattern", "*\xc3\xa9*", true, {"/preview"}},
                                           SameCase{"NoMatch", "*.none", true, {"/preview"}},
                                           SameCase{"DeleteAndRemoveDirs", "*.log", true, {"/rd"}},
                                           SameCase{"Move", "*.log", true, {"/move", "TARGET"}}),
                         [](const ::testing::TestParamInfo<SameCase>& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  int openFileLimit;
  bool readers;  // whether the limit leaves room for readers
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadLimit : public ::testing::TestWithParam<LimitCase> {};

// Under a descriptor limit that leaves the walk its budget and little more,
// no reader starts; where it leaves a little room, readers start and keep to
// it. The run is the same either way.
TEST_P(ReadAheadLimit, ReadersKeepToTheDescriptorsTheWalkLeaves) {
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  const LimitCase& c = GetParam();
  RunOptions run;
  run.openFileLimit = c.openFileLimit;
  size_t threads = 0;
  ExpectSameAsWithout(SameCase{"", "*.log", true, {"/rd"}}, "1", run, &threads);
  if (c.readers)
    EXPECT_GT(threads, 0u);
  else
    EXPECT_EQ(threads, 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, ReadAheadLimit,
                         ::testing::Values(LimitCase{"Tiny", 64, false}, LimitCase{"JustEnough", 200, true}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

struct QuietCase {
  const char* name;
  int files;  // in directories of 50
};
void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class ReadAheadIdle : public ::testing::TestWithParam<QuietCase> {};

// Left to itself, the read-ahead starts no reader for a small tree, nor for
// one that the cache holds (every tree a test has just made): the walk never
// waits for the disk there.
TEST_P(ReadAheadIdle, NoReaderWhereTheWalkFindsEverythingCached) {
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  const QuietCase& c = GetParam();
  TempTree tree, scratch;
  ASSERT_TRUE(tree.ok() && scratch.ok());
  for (int i = 0; i < c.files; ++i)
    // A std::string first: GCC 12 at -O3 warns of an overlap (-Wrestrict) that
    // is not there when a literal heads a chain of +.
    Put(tree, Wide(std::string("d") + std::to_string(i / 50) + "/f" + std::to_string(i) + ".log"),
        StampDaysAgo(i % 10));
  const Counted run =
      RunCounted(scratch, {tree.RootDir() + WIDE("*.log"), WIDE("5"), WIDE("/recurse"), WIDE("/preview")}, "");
  EXPECT_EQ(run.result.exitCode, 0) << ShowOut(run.result.err);
  EXPECT_EQ(OutputLines(run.result.out).size(), static_cast<size_t>(c.files / 2));
  EXPECT_EQ(run.threads, 0u);
}

INSTANTIATE_TEST_SUITE_P(Trees, ReadAheadIdle,
                         ::testing::Values(QuietCase{"Small", 40}, QuietCase{"CachedManySteps", 3000}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

// The build with the failure switch has no readers, whatever the setting:
// its calls, counted, are those of the run without them.
TEST(ReadAheadFaultSwitch, BuildWithTheSwitchStartsNoReaderAndCountsTheSameCalls) {
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  if (!FaultSwitchAvailable()) GTEST_SKIP() << "no failure switch in this build";
  TempTree model, outside, scratch;
  ASSERT_TRUE(model.ok() && outside.ok() && scratch.ok());
  Build(model, outside);
  const WString root = scratch.Path(WIDE("tree"));
  std::string counts[2];
  Counted runs[2];
  for (int with = 0; with < 2; ++with) {
    ASSERT_TRUE(CopyTree(model.Root(), root));
    const WString countPath = scratch.Path(WIDE("counts.txt"));
    RunOptions run;
    run.withFaultSwitch = true;
    run.environment = {{WIDE("OLDSWEEP_FAULT_COUNT"), countPath}};
    runs[with] = RunCounted(scratch, {root + Sep() + WIDE("*.log"), WIDE("5"), WIDE("/recurse"), WIDE("/rd")},
                            with ? "1" : "0", run);
    counts[with] = ReadFileBytes(countPath).value_or("");
  }
  EXPECT_FALSE(counts[0].empty());
  EXPECT_EQ(counts[1], counts[0]);
  EXPECT_EQ(runs[1].threads, 0u);
  EXPECT_EQ(runs[1].result.out, runs[0].result.out) << ShowOut(runs[1].result.out);
}

}  // namespace
