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
WString SwapInLibrary() {
  WString program = OldsweepPath();
  const size_t slash = program.rfind(kPathSeparator);
  if (slash == WString::npos) return WString();
  WString library = program.substr(0, slash + 1) + WIDE("liboldsweep_swap_in.so");
  return Exists(library) ? library : WString();
}

TEST_P(YoungFileRenamedOverTheName, IsNeverActedOn) {
  const RaceCase& c = GetParam();
  if (kHasDriveLetters) {
    GTEST_SKIP() << "the moment between the check and the act is reached by a library loaded into the Linux "
                    "build; the Windows build acts on the handle it checked, and Wine renames by path";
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

}  // namespace
