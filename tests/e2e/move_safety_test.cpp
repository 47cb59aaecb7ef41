// What a move leaves when something else happens to its files while it
// works, and what a delete or move does with a link that the system shows as
// the file it points to: a destination name the run itself has filled already, a writer
// holding the source, the source changed or made undeletable during the copy
// to another volume, the destination held when the copy is to take its
// place, and the run killed in the middle of the copy. Nothing may be lost,
// nothing left behind, and the line of a move that did not happen is marked.
//
// The copy cases need what the Windows build's sharing rules give (a file
// held open without delete sharing, a writer that holds the source) and a
// temporary copy that shows by its name while it is written; the Linux
// build's copy has no name until it is complete, and its own cases are in
// copy_move_test.cpp. Each case skips with its reason where it cannot run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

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

/// Whether the directory takes two names that differ only in letter case
/// for one (every Windows directory; on Linux a case-folding one).
bool IgnoresLetterCase(const TempTree& dir) {
  const WString probe = dir.Path(WIDE("case-probe"));
  if (!WriteFile(probe, "x")) return false;
  const bool ignores = Exists(dir.Path(WIDE("CASE-PROBE")));
  RemoveTree(probe);
  return ignores;
}

// --- A name this run filled already ---------------------------------------------

struct PlacedCase {
  const char* name;
  bool acrossVolumes;
};

void PrintTo(const PlacedCase& c, std::ostream* os) { *os << c.name; }

class PlacedByThisRun : public ::testing::TestWithParam<PlacedCase> {};

// x.log and X.LOG, two files where letter case tells names apart, moved into
// a directory where it does not: the second is never moved over the first,
// which this run placed there. Its line is marked and it stays, whole.
TEST_P(PlacedByThisRun, IsNeverReplaced) {
  const PlacedCase& c = GetParam();
  const WString other = c.acrossVolumes ? OtherFsParent() : WString();
  if (c.acrossVolumes && other.empty()) GTEST_SKIP() << "no second volume or file system here";
  TempTree tree;
  TempTree target = c.acrossVolumes ? TempTree(other) : TempTree();
  ASSERT_TRUE(tree.ok() && target.ok());
  if (!IgnoresLetterCase(target)) GTEST_SKIP() << "the destination tells names of other letter case apart";
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("x.log"), old, "lower");
  Put(tree, WIDE("staged"), old, "upper");
  if (!RenameExactly(tree.Path(WIDE("staged")), tree.Path(WIDE("X.LOG")))) {
    GTEST_SKIP() << "no directory here where letter case tells names apart";
  }
  ASSERT_EQ(tree.List().size(), 2u) << "the source does not hold both names";

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, MoveTo(target.Root()));
  // Whichever comes first is moved; the other is refused.
  const std::vector<WString> moved = target.List();
  ASSERT_EQ(moved.size(), 1u);
  const bool lowerFirst = moved[0] == WIDE("x.log");
  const WString first = lowerFirst ? WIDE("x.log") : WIDE("X.LOG");
  const WString second = lowerFirst ? WIDE("X.LOG") : WIDE("x.log");
  ExpectReport(result, {FileLine(10, first), FileLine(10, second, true)});
  ExpectTree(tree.Root(), {second});
  EXPECT_EQ(ReadFileBytes(target.Path(first)), std::optional<std::string>(lowerFirst ? "lower" : "upper"));
  EXPECT_EQ(ReadFileBytes(tree.Path(second)), std::optional<std::string>(lowerFirst ? "upper" : "lower"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlacedByThisRun,
                         ::testing::Values(PlacedCase{"OnOneVolume", false}, PlacedCase{"AcrossVolumes", true}),
                         [](const ::testing::TestParamInfo<PlacedCase>& info) { return std::string(info.param.name); });

// --- A link that the system shows as the file it points to ------------------------

// Wine lists a Linux link to a file as a plain file, with the stamps and file
// ID of the file it points to, and opens that file through it. The file
// opened is then not the entry of the directory held, and its own name tells
// so: the delete, the move and the clearing of an attribute leave it and the
// link alone, on a marked line. Where the system lists such a link as a link,
// Links.FileLinkIsActedOnItself shows what happens to it instead.
TEST(LinkShownAsAFile, IsNeitherDeletedNorMoved) {
  TempTree tree, outside, target;
  ASSERT_TRUE(tree.ok() && outside.ok() && target.ok());
  Put(outside, WIDE("target.log"), StampDaysAgo(10), "keep me");
  if (!MakeFileLink(tree.Path(WIDE("a.log")), outside.Path(WIDE("target.log")))) {
    GTEST_SKIP() << "no file link can be made here";
  }
  if (Attributes(tree.Path(WIDE("a.log"))) & FILE_ATTRIBUTE_REPARSE_POINT || !kHasDriveLetters) {
    GTEST_SKIP() << "a link to a file is listed as a link here, and acted on itself";
  }
  Put(tree, WIDE("b.log"), StampDaysAgo(10), "goes");
  const RunResult deleted = Sweep(tree, WIDE("a.log"), 5, {});
  ExpectReport(deleted, {FileLine(10, WIDE("a.log"), true)});
  ASSERT_TRUE(SetReadOnly(outside.Path(WIDE("target.log"))));
  const RunResult moved = Sweep(tree, WIDE("*.log"), 5, MoveTo(target.Root(), {WIDE("/includeRO")}));
  EXPECT_TRUE(Attributes(outside.Path(WIDE("target.log"))) & FILE_ATTRIBUTE_READONLY)
      << "the read-only attribute of the file outside was cleared";
  SetReadOnly(outside.Path(WIDE("target.log")), false);
  ExpectReport(moved, {FileLine(10, WIDE("a.log"), true), FileLine(10, WIDE("b.log"))});
  ExpectTree(tree.Root(), {WIDE("a.log")});
  ExpectTree(target.Root(), {WIDE("b.log")});
  ExpectTree(outside.Root(), {WIDE("target.log")});
  EXPECT_EQ(ReadFileBytes(outside.Path(WIDE("target.log"))), std::optional<std::string>("keep me"));
}

// --- The copy to another volume ---------------------------------------------------

/// The source file of a copy and its destination, on two volumes.
class CopyAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    const WString other = OtherFsParent();
    if (other.empty()) GTEST_SKIP() << "no second volume or file system here";
    source_.emplace(other);
    ASSERT_TRUE(source_->ok() && target_.ok());
  }
  const TempTree& Source() const { return *source_; }
  const TempTree& Target() const { return target_; }
  /// The source f.log with the data, ten days old, and g.log, which moves
  /// whatever happens to f.log; the destination f.log when existing.
  void Prepare(const std::string& data, bool existing) {
    Put(Source(), WIDE("f.log"), StampDaysAgo(10), data);
    Put(Source(), WIDE("g.log"), StampDaysAgo(10), "goes");
    if (existing) Put(Target(), WIDE("f.log"), StampDaysAgo(20), "was here");
    LetTheClockMoveOn();
  }
  /// The move failed on its line and left f.log as it was in both places,
  /// and nothing else there; g.log moved.
  void ExpectNothingLost(const RunResult& result, const std::string& data, bool existing) {
    ExpectReport(result, {FileLine(10, WIDE("f.log"), true), FileLine(10, WIDE("g.log"))});
    ExpectTree(Source().Root(), {WIDE("f.log")});
    EXPECT_TRUE(ReadFileBytes(Source().Path(WIDE("f.log"))) == std::optional<std::string>(data))
        << "the source is not whole";
    if (existing) {
      ExpectTree(Target().Root(), {WIDE("f.log"), WIDE("g.log")});
      EXPECT_EQ(ReadFileBytes(Target().Path(WIDE("f.log"))), std::optional<std::string>("was here"));
    } else {
      ExpectTree(Target().Root(), {WIDE("g.log")});
    }
  }

 private:
  std::optional<TempTree> source_;
  TempTree target_;
};

/// The temporary copy that a move into dir is writing, once it appears (at
/// most ten seconds): its path and the ID of the process writing it, which
/// is part of its name.
struct Temporary {
  WString path;
  long pid = 0;
};

/// The copy under way that a run makes in dir (".oldsweep-new-PID-..."), and
/// that run's process ID.
std::optional<Temporary> AwaitTemporary(const TempTree& dir) {
  const WString prefix = WIDE(".oldsweep-new-");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const WString& name : dir.List()) {
      if (name.rfind(prefix, 0) == 0) {
        return Temporary{dir.Path(name), std::atol(Utf8(name.substr(prefix.size())).c_str())};
      }
    }
  }
  return std::nullopt;
}

/// Why a copy cannot be caught in the middle by its temporary file here, or
/// nothing.
std::string WhyNoTemporaryHere() {
  if (!kHasDriveLetters) {
    return "the Linux build's copy has no name until it is complete (its cases are in copy_move_test.cpp)";
  }
  return std::string();
}

/// A copy large enough to be caught in the middle.
const std::string& LargeData() {
  static const std::string data = Pattern(64u << 20);
  return data;
}

// A program that writes the source holds it open: the move cannot read it
// without letting that writer on, so it fails, and nothing is lost.
TEST_F(CopyAcross, SourceHeldByAWriterIsNotMoved) {
  const std::string data = Pattern(300 * 1024);
  Prepare(data, true);
  OpenFileHold writer = HoldOpenForWriting(Source().Path(WIDE("f.log")));
  if (!writer) GTEST_SKIP() << "no sharing modes here: a writer does not keep others from reading";
  const RunResult result = Sweep(Source(), WIDE("*.log"), 5, MoveTo(Target().Root()));
  writer.Release();
  ExpectNothingLost(result, data, true);
}

// The source grows while it is copied (a program that ignores sharing rules
// appends to it): the copy is not the file, and the move fails.
TEST_F(CopyAcross, SourceChangedDuringTheCopyIsNotMoved) {
  if (const std::string why = WhyNoTemporaryHere(); !why.empty()) GTEST_SKIP() << why;
  for (int attempt = 1;; ++attempt) {
    TempTree source(OtherFsParent()), target;
    ASSERT_TRUE(source.ok() && target.ok());
    Put(source, WIDE("f.log"), StampDaysAgo(10), LargeData());
    Put(target, WIDE("f.log"), StampDaysAgo(20), "was here");
    LetTheClockMoveOn();
    RunResult result;
    std::thread run([&] { result = Sweep(source, WIDE("f.log"), 5, MoveTo(target.Root())); });
    const std::optional<Temporary> temp = AwaitTemporary(target);
    const bool appended = temp && AppendBypassingSharing(source.Path(WIDE("f.log")), "more");
    run.join();
    if (!temp) FAIL() << "no temporary copy appeared";
    if (!appended) GTEST_SKIP() << "nothing here writes a file past the sharing rules of the reader";
    // Caught too late (the copy was in place before the append): once more.
    if (!Exists(source.Path(WIDE("f.log"))) && attempt < 3) continue;
    ExpectReport(result, {FileLine(10, WIDE("f.log"), true)});
    ExpectTree(source.Root(), {WIDE("f.log")});
    ExpectTree(target.Root(), {WIDE("f.log")});
    EXPECT_TRUE(ReadFileBytes(source.Path(WIDE("f.log"))) == std::optional<std::string>(LargeData() + "more"))
        << "the source is not whole";
    EXPECT_EQ(ReadFileBytes(target.Path(WIDE("f.log"))), std::optional<std::string>("was here"));
    return;
  }
}

// The destination is held open without delete sharing once the copy is being
// written: the copy cannot take its place, and the source, marked for
// deletion with that rename, is kept.
TEST_F(CopyAcross, FinalRenameThatFailsKeepsTheSource) {
  if (const std::string why = WhyNoTemporaryHere(); !why.empty()) GTEST_SKIP() << why;
  for (int attempt = 1;; ++attempt) {
    TempTree source(OtherFsParent()), target;
    ASSERT_TRUE(source.ok() && target.ok());
    Put(source, WIDE("f.log"), StampDaysAgo(10), LargeData());
    Put(target, WIDE("f.log"), StampDaysAgo(20), "was here");
    LetTheClockMoveOn();
    RunResult result;
    OpenFileHold hold;
    std::thread run([&] { result = Sweep(source, WIDE("f.log"), 5, MoveTo(target.Root())); });
    const std::optional<Temporary> temp = AwaitTemporary(target);
    if (temp) hold = HoldOpenNoDeleteShare(target.Path(WIDE("f.log")));
    run.join();
    const bool held = static_cast<bool>(hold);
    hold.Release();
    if (!temp) FAIL() << "no temporary copy appeared";
    if (!held) GTEST_SKIP() << "no sharing modes here: a held file can be replaced";
    if (!Exists(source.Path(WIDE("f.log"))) && attempt < 3) continue;  // held too late
    ExpectReport(result, {FileLine(10, WIDE("f.log"), true)});
    ExpectTree(source.Root(), {WIDE("f.log")});
    ExpectTree(target.Root(), {WIDE("f.log")});
    EXPECT_TRUE(ReadFileBytes(source.Path(WIDE("f.log"))) == std::optional<std::string>(LargeData()))
        << "the source is not whole";
    EXPECT_EQ(ReadFileBytes(target.Path(WIDE("f.log"))), std::optional<std::string>("was here"));
    return;
  }
}

// A source file that the system keeps from being removed by a flag of its own
// (immutable, append-only; under Wine set from the Linux side, and Wine then
// reports its delete done and keeps the file): the move fails on its line,
// the source stays whole, and the destination is as it was, an existing file
// there with its own data, and no copy where there was none, so the file is
// in one place only. The walk goes on with the next file.
TEST_F(CopyAcross, SourceFlaggedAgainstRemovalIsNotMovedAndLeavesTheDestinationAsItWas) {
  const std::string data = Pattern(100 * 1024 + 7);
  for (const bool existing : {false, true}) {
    for (const LinuxFlag flag : {LinuxFlag::kImmutable, LinuxFlag::kAppendOnly}) {
      const char* name = flag == LinuxFlag::kImmutable ? "immutable" : "append-only";
      SCOPED_TRACE(std::string(name) + (existing ? ", with a destination file" : ", without a destination file"));
      Prepare(data, existing);
      if (!SetLinuxFlag(Source().Path(WIDE("f.log")), flag)) {
        GTEST_SKIP() << "the source's file system does not keep the " << name << " flag (or it cannot be set here)";
      }
      const RunResult result = Sweep(Source(), WIDE("*.log"), 5, MoveTo(Target().Root()));
      SetLinuxFlag(Source().Path(WIDE("f.log")), flag, false);
      ExpectNothingLost(result, data, existing);
      ASSERT_TRUE(RemoveTree(Source().Path(WIDE("f.log"))));
      ASSERT_TRUE(RemoveTree(Target().Path(WIDE("f.log"))));
      ASSERT_TRUE(RemoveTree(Target().Path(WIDE("g.log"))));
    }
  }
}

// A source that cannot be removed leaves the destination as it was, with an
// existing destination file and without one: held open without delete
// sharing from the start, or made read-only while it is copied (so that it
// cannot be deleted once the copy is done).
TEST_F(CopyAcross, SourceThatCannotBeRemovedLeavesTheDestinationAsItWas) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "with a destination file" : "without a destination file");
    TempTree source(OtherFsParent()), target;
    ASSERT_TRUE(source.ok() && target.ok());
    const std::string data = Pattern(300 * 1024);
    Put(source, WIDE("f.log"), StampDaysAgo(10), data);
    Put(source, WIDE("g.log"), StampDaysAgo(10), "goes");
    if (existing) Put(target, WIDE("f.log"), StampDaysAgo(20), "was here");
    LetTheClockMoveOn();
    OpenFileHold hold = HoldOpenNoDeleteShare(source.Path(WIDE("f.log")));
    if (!hold) GTEST_SKIP() << "no sharing modes here: a held file can be deleted";
    const RunResult result = Sweep(source, WIDE("*.log"), 5, MoveTo(target.Root()));
    hold.Release();
    ExpectReport(result, {FileLine(10, WIDE("f.log"), true), FileLine(10, WIDE("g.log"))});
    ExpectTree(source.Root(), {WIDE("f.log")});
    ExpectTree(target.Root(),
               existing ? std::vector<WString>{WIDE("f.log"), WIDE("g.log")} : std::vector<WString>{WIDE("g.log")});
    if (existing) {
      EXPECT_EQ(ReadFileBytes(target.Path(WIDE("f.log"))), std::optional<std::string>("was here"));
    }
  }
  if (const std::string why = WhyNoTemporaryHere(); !why.empty()) GTEST_SKIP() << why;
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "read-only during the copy, with a destination file"
                          : "read-only during the copy, without a destination file");
    for (int attempt = 1;; ++attempt) {
      TempTree source(OtherFsParent()), target;
      ASSERT_TRUE(source.ok() && target.ok());
      Put(source, WIDE("f.log"), StampDaysAgo(10), LargeData());
      if (existing) Put(target, WIDE("f.log"), StampDaysAgo(20), "was here");
      LetTheClockMoveOn();
      RunResult result;
      std::thread run([&] { result = Sweep(source, WIDE("f.log"), 5, MoveTo(target.Root())); });
      const std::optional<Temporary> temp = AwaitTemporary(target);
      const bool readOnly = temp && SetReadOnly(source.Path(WIDE("f.log")));
      run.join();
      if (!temp) FAIL() << "no temporary copy appeared";
      ASSERT_TRUE(readOnly);
      if (!Exists(source.Path(WIDE("f.log"))) && attempt < 3) continue;  // too late
      SetReadOnly(source.Path(WIDE("f.log")), false);
      ExpectReport(result, {FileLine(10, WIDE("f.log"), true)});
      ExpectTree(source.Root(), {WIDE("f.log")});
      ExpectTree(target.Root(), existing ? std::vector<WString>{WIDE("f.log")} : std::vector<WString>{});
      EXPECT_TRUE(ReadFileBytes(source.Path(WIDE("f.log"))) == std::optional<std::string>(LargeData()))
          << "the source is not whole";
      if (existing) {
        EXPECT_EQ(ReadFileBytes(target.Path(WIDE("f.log"))), std::optional<std::string>("was here"));
      }
      break;
    }
  }
}

// The run is killed while it copies: nothing is left in the destination (the
// copy was marked for deletion from its creation), and the source is whole.
TEST_F(CopyAcross, RunKilledDuringTheCopyLeavesNothingBehind) {
  if (const std::string why = WhyNoTemporaryHere(); !why.empty()) GTEST_SKIP() << why;
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "with a destination file" : "without a destination file");
    for (int attempt = 1;; ++attempt) {
      TempTree source(OtherFsParent()), target;
      ASSERT_TRUE(source.ok() && target.ok());
      Put(source, WIDE("f.log"), StampDaysAgo(10), LargeData());
      if (existing) Put(target, WIDE("f.log"), StampDaysAgo(20), "was here");
      LetTheClockMoveOn();
      RunResult result;
      std::thread run([&] {
        result = RunToday({source.Path(WIDE("f.log")), WIDE("5"), WIDE("/move"), target.Root()});
      });
      const std::optional<Temporary> temp = AwaitTemporary(target);
      const bool killed = temp && KillProcess(temp->pid);
      run.join();
      if (!temp) FAIL() << "no temporary copy appeared";
      ASSERT_TRUE(killed);
      if (!Exists(source.Path(WIDE("f.log"))) && attempt < 3) continue;  // the move was done already
      EXPECT_EQ(result.out, "") << ShowOut(result.out);
      // The system removes the copy as it closes the killed run's handles.
      for (int waited = 0; waited < 2000 && target.List().size() > (existing ? 1u : 0u); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ExpectTree(source.Root(), {WIDE("f.log")});
      ExpectTree(target.Root(), existing ? std::vector<WString>{WIDE("f.log")} : std::vector<WString>{});
      EXPECT_TRUE(ReadFileBytes(source.Path(WIDE("f.log"))) == std::optional<std::string>(LargeData()))
          << "the source is not whole";
      if (existing) {
        EXPECT_EQ(ReadFileBytes(target.Path(WIDE("f.log"))), std::optional<std::string>("was here"));
      }
      break;
    }
  }
}

}  // namespace
