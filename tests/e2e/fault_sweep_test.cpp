// Every system call of the platform layer failing in turn. Each scenario is
// run once by the test build of the program to count the layer's calls, then
// once for each call (sampled evenly where there are many) with that call
// failing, and every run must leave the files where its report says they are:
//   - a line without the failure marker: the file is gone from its source and,
//     for a move, at its destination with its data, last write and attributes;
//   - a marked line, or no line: the source is whole and the destination is as
//     it was before the run (target subdirectories made for it may stay);
//   - the program clears a read-only, hidden or system attribute before it
//     acts, and that is not undone: such an attribute may be gone from a
//     moved file and from a source whose line is marked;
//   - nothing else changed: no temporary or private name left anywhere, the
//     directories that a (rd) line reports removed are gone and every other
//     one is still there, the files beside the tree and the target untouched;
//   - the run ends by itself with exit code 0 and nothing on the error
//     stream: a failed call shows on the line of the file it concerns. (A run
//     whose every step failed before it listed anything may end with the
//     error exit instead, having changed nothing.)
// A planted interruption (EINTR) is made again by the layer: such a run must
// act exactly as the run without a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

// --- Scenarios ----------------------------------------------------------------

enum class Kind {
  kDeleteRd,     // delete with /rd, a read-only and a hidden file admitted
  kMoveSameFs,   // a move on the same file system, target subdirectories made
  kMoveOtherFs,  // a move to another file system: over an existing file and to a new one
};

struct Scenario {
  const char* name;
  Kind kind;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

constexpr Scenario kScenarios[] = {
    {"DeleteRd", Kind::kDeleteRd},
    {"MoveSameFs", Kind::kMoveSameFs},
    {"MoveOtherFs", Kind::kMoveOtherFs},
};

/// The failures planted, in the order of host::PlantedFailures(). Where Linux
/// plants an interruption, Windows, which has none, plants a file in use.
constexpr const char* kFailureNames[] = {"Io", "NoSpace", "Denied", "InterruptedOrInUse", "Gone"};

/// At most this many calls of a scenario are failed, spread evenly over all.
constexpr uint64_t kMaxFailedCalls = 160;

/// A big file: more than four chunks of the copy that reads and writes.
const std::string& BigContent() {
  static const std::string content = [] {
    std::string s(1300 * 1024, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }();
  return content;
}

/// A file with holes: data, 1 MiB of zeros, data, and zeros up to its end.
const std::string& HoleyContent() {
  static const std::string content = [] {
    std::string s(2 * 1024 * 1024 + 8192, '\0');
    for (size_t i = 0; i < 8192; ++i) s[i] = static_cast<char>('A' + i % 26);
    for (size_t i = 0; i < 4096; ++i) s[1024 * 1024 + 8192 + i] = static_cast<char>('0' + i % 10);
    return s;
  }();
  return content;
}

/// The trees of one run: `top` holds the swept tree src/, a file beside it
/// and, for a move on the same file system, the target dst/; `other` (on
/// another file system) holds the target of a move there and a file beside it.
struct Trees {
  TempTree top;
  std::optional<TempTree> other;

  const TempTree& TargetTree(Kind kind) const { return kind == Kind::kMoveOtherFs ? *other : top; }
};

bool IsMove(Kind kind) { return kind != Kind::kDeleteRd; }

/// Builds the scenario's trees; false when a step fails (the test has failed).
bool Build(Kind kind, Trees& t) {
  const int64_t old = StampDaysAgo(40);
  const int64_t young = StampDaysAgo(1);
  auto put = [](const TempTree& tree, const char* rel, int64_t write, const std::string& content) {
    const WString r = Wide(rel);
    const size_t slash = r.find_last_of(WIDE('/'));
    return (slash == WString::npos || tree.Dir(r.substr(0, slash))) && tree.File(r, content, write);
  };
  const TempTree& top = t.top;
  bool ok = put(top, "beside.txt", old, "beside") && top.Dir(WIDE("src"));
  switch (kind) {
    case Kind::kDeleteRd:
      ok = ok && put(top, "src/a.log", old, "a") && put(top, "src/ro.log", old, "read-only") &&
           put(top, "src/.hidden.log", old, "hidden") && put(top, "src/young.log", young, "young") &&
           put(top, "src/sub/b.log", old, "b") && put(top, "src/sub/deep/c.log", old, "c") &&
           put(top, "src/keep/k.log", young, "k") && put(top, "src/keep/gone.log", old, "gone") &&
           SetReadOnly(top.Path(WIDE("src/ro.log")));
      if (ok) SetHidden(top.Path(WIDE("src/.hidden.log")));  // Linux: hidden by its name
      break;
    case Kind::kMoveSameFs:
      ok = ok && top.Dir(WIDE("dst")) && put(top, "src/a.log", old, "a") && put(top, "src/young.log", young, "y") &&
           put(top, "src/sub/b.log", old, "b") && put(top, "src/sub/ro.log", old, "read-only") &&
           put(top, "src/sub/deep/c.log", old, "c") && SetReadOnly(top.Path(WIDE("src/sub/ro.log")));
      break;
    case Kind::kMoveOtherFs: {
      const TempTree& there = *t.other;
      ok = ok && there.Dir(WIDE("dst")) && put(there, "beside.txt", old, "beside there") &&
           put(top, "src/big.log", old, BigContent()) && put(top, "src/young.log", young, "y") &&
           put(there, "dst/big.log", StampDaysAgo(50), "the destination before") && top.Dir(WIDE("src/sub")) &&
           WriteSparseFile(top.Path(WIDE("src/sub/holes.log")), HoleyContent()) &&
           SetWriteTime(top.Path(WIDE("src/sub/holes.log")), old) && put(top, "src/sub/c.log", old, "c");
      // The destination file must be older than the run's start to be replaced.
      if (ok) LetTheClockMoveOn();
      break;
    }
  }
  EXPECT_TRUE(ok) << "building the trees";
  return ok;
}

std::vector<WString> Arguments(Kind kind, const Trees& t) {
  std::vector<WString> args{t.top.DirPath(WIDE("src")) + WIDE("*.log"), WIDE("30"), WIDE("/recurse")};
  switch (kind) {
    case Kind::kDeleteRd:
      args.insert(args.end(), {WIDE("/rd"), WIDE("/includero"), WIDE("/includeh")});
      break;
    case Kind::kMoveSameFs:
    case Kind::kMoveOtherFs:
      args.insert(args.end(), {WIDE("/includero"), WIDE("/move"), t.TargetTree(kind).Path(WIDE("dst"))});
      break;
  }
  return args;
}

// --- What a tree holds -----------------------------------------------------------

struct Item {
  bool dir = false;
  std::string bytes;
  int64_t write = 0;
  DWORD attributes = 0;  // read-only, hidden and system only
};
bool operator==(const Item& a, const Item& b) {
  return a.dir == b.dir && a.bytes == b.bytes && a.write == b.write && a.attributes == b.attributes;
}

/// Every entry below a root, by its path relative to it as ListTree gives it.
using Snapshot = std::map<WString, Item>;

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

Snapshot Take(const TempTree& tree) {
  Snapshot s;
  for (const WString& rel : tree.List()) {
    Item item;
    const WString path = tree.Path(rel);
    item.dir = !rel.empty() && rel.back() == kPathSeparator;
    if (!item.dir) {
      item.bytes = ReadFileBytes(path).value_or("<unreadable>");
      const std::optional<FileTimes> times = GetFileTimes(path);
      item.write = times ? times->write : -1;
      item.attributes = Attributes(path) & kKeptAttributes;
    }
    s[rel] = item;
  }
  return s;
}

// --- The report ------------------------------------------------------------------

struct Line {
  bool removal = false;
  bool failed = false;
  WString rel;  // relative to the base directory, as written
};

/// The report's lines, or a text saying what is wrong with it.
std::vector<Line> ParseReport(const std::string& out, std::string* problem) {
  std::vector<Line> lines;
  const WString text = FromOutBytes(out);
  const WString lineEnd = kLineEnd;
  const WString failed = kFailed;
  const WString removal = WIDE(" (rd) ");
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(lineEnd, start);
    if (end == WString::npos) {
      *problem = "a last line without its line end";
      return lines;
    }
    WString body = text.substr(start, end - start);
    start = end + lineEnd.size();
    Line line;
    if (body.size() >= failed.size() && body.compare(body.size() - failed.size(), failed.size(), failed) == 0) {
      line.failed = true;
      body.resize(body.size() - failed.size());
    }
    if (body.compare(0, removal.size(), removal) == 0) {
      line.removal = true;
      line.rel = body.substr(removal.size());
    } else {
      size_t i = 0;
      while (i < body.size() && body[i] == WIDE(' ')) ++i;
      const size_t digits = i;
      while (i < body.size() && body[i] >= WIDE('0') && body[i] <= WIDE('9')) ++i;
      if (i == digits || i >= body.size() || body[i] != WIDE(' ')) {
        *problem = "a line that is neither a file's nor a removal's: \"" + Utf8(body) + "\"";
        return lines;
      }
      line.rel = body.substr(i + 1);
    }
    lines.push_back(line);
  }
  return lines;
}

// --- The checks after a run ------------------------------------------------------

/// The source and target directories of the scenario below their roots.
WString SrcKey(const WString& rel) { return WIDE("src") + Sep() + rel; }
WString DstKey(const WString& rel) { return WIDE("dst") + Sep() + rel; }

/// Compares what a root holds after the run with what it should hold; extra
/// directories are allowed where allowDir says so. Returns the differences.
std::string Compare(const char* root, const Snapshot& expected, const Snapshot& after,
                    const std::set<WString>& attributesMayDiffer, const std::set<WString>& allowedDirs) {
  std::ostringstream diff;
  for (const auto& [rel, want] : expected) {
    const auto got = after.find(rel);
    if (got == after.end()) {
      diff << "  " << root << ": " << Utf8(rel) << " is missing\n";
      continue;
    }
    if (want.dir != got->second.dir) {
      diff << "  " << root << ": " << Utf8(rel) << " changed its kind\n";
      continue;
    }
    if (want.dir) continue;
    if (want.bytes != got->second.bytes) diff << "  " << root << ": " << Utf8(rel) << " has other data\n";
    if (want.write != got->second.write) diff << "  " << root << ": " << Utf8(rel) << " has another last write\n";
    const bool cleared = (got->second.attributes & ~want.attributes) == 0;
    if (want.attributes != got->second.attributes && !(cleared && attributesMayDiffer.count(rel)))
      diff << "  " << root << ": " << Utf8(rel) << " has other attributes\n";
  }
  for (const auto& [rel, item] : after) {
    if (expected.count(rel)) continue;
    if (item.dir && allowedDirs.count(rel)) continue;
    diff << "  " << root << ": " << Utf8(rel) << " should not be there\n";
  }
  return diff.str();
}

struct Outcome {
  bool ok = true;
  std::string why;
  std::vector<std::string> lines;  // the report's lines, sorted
};

Outcome Check(Kind kind, const Trees& t, const Snapshot& topBefore, const Snapshot& otherBefore, const RunResult& r) {
  Outcome o;
  std::ostringstream why;
  std::string problem;
  const std::vector<Line> lines = ParseReport(r.out, &problem);
  if (!problem.empty()) why << "  the report: " << problem << "\n";
  const Snapshot topAfter = Take(t.top);
  const Snapshot otherAfter = t.other ? Take(*t.other) : Snapshot();

  Snapshot topWant = topBefore;
  Snapshot otherWant = otherBefore;
  Snapshot& targetWant = kind == Kind::kMoveOtherFs ? otherWant : topWant;
  std::set<WString> mayDiffer;
  bool anyAction = false;
  for (const Line& line : lines) {
    if (line.removal) {
      const WString key = SrcKey(line.rel);
      const auto it = topBefore.find(key);
      if (it == topBefore.end() || !it->second.dir) {
        why << "  a removal line for " << Utf8(line.rel) << ", which was no directory of the tree\n";
        continue;
      }
      if (line.failed) continue;
      anyAction = true;
      // The directory and whatever was in it: all of it must have gone, which
      // the file lines must account for (checked by the comparison below).
      for (auto i = topWant.begin(); i != topWant.end();) {
        i = i->first.compare(0, key.size(), key) == 0 ? topWant.erase(i) : std::next(i);
      }
      continue;
    }
    const WString key = SrcKey(line.rel);
    const auto it = topBefore.find(key);
    if (it == topBefore.end() || it->second.dir) {
      why << "  a line for " << Utf8(line.rel) << ", which was no file of the tree\n";
      continue;
    }
    if (line.failed) {
      mayDiffer.insert(key);
      continue;
    }
    anyAction = true;
    topWant.erase(key);
    if (IsMove(kind)) {
      targetWant[DstKey(line.rel)] = it->second;
      mayDiffer.insert(DstKey(line.rel));
    }
  }
  // A removed directory's files need lines of their own: one that was there
  // and has none would have gone silently.
  for (const auto& [key, item] : topBefore) {
    if (item.dir || topWant.count(key)) continue;
    // Named again for the lambda: Clang 14 captures no structured binding.
    const WString& name = key;
    const bool hasLine = std::any_of(lines.begin(), lines.end(),
                                     [&](const Line& l) { return !l.removal && !l.failed && SrcKey(l.rel) == name; });
    if (!hasLine) why << "  " << Utf8(key) << " went without a line of its own\n";
  }
  // Target subdirectories made for a move may stay.
  std::set<WString> allowedDirs;
  if (IsMove(kind)) {
    for (const auto& [key, item] : topBefore) {
      if (item.dir && key.compare(0, 4, SrcKey(WString())) == 0 && key.size() > 4)
        allowedDirs.insert(DstKey(key.substr(4)));
    }
  }
  const std::set<WString> noDirs;
  why << Compare("top", topWant, topAfter, mayDiffer, kind == Kind::kMoveSameFs ? allowedDirs : noDirs);
  if (t.other) why << Compare("other", otherWant, otherAfter, mayDiffer, allowedDirs);

  const bool setupFailure = r.exitCode != 0 && !anyAction && lines.empty() && topAfter == topBefore;
  if (r.exitCode != 0 && !setupFailure) why << "  exit code " << r.exitCode << "\n";
  if (!r.err.empty() && !setupFailure) why << "  on the error stream: " << ShowOut(r.err) << "\n";
  for (const Line& line : lines)
    o.lines.push_back((line.removal ? "(rd) " : "") + Utf8(line.rel) + (line.failed ? " failed" : ""));
  std::sort(o.lines.begin(), o.lines.end());
  o.why = why.str();
  o.ok = o.why.empty();
  if (!o.ok) o.why += "  report:\n" + ShowOut(r.out);
  return o;
}

// --- The sweep -------------------------------------------------------------------

struct CountFile {
  uint64_t total = 0;
  std::string failed;     // the call that was failed first, if one was
  uint64_t failedAt = 0;  // and its number among all calls
};

CountFile ReadCounts(const WString& path) {
  CountFile c;
  std::istringstream in(ReadFileBytes(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "total") fields >> c.total;
    if (key == "failed") fields >> c.failed >> c.failedAt;
  }
  return c;
}

/// The calls failed with the failure of that index: all of them, or
/// kMaxFailedCalls spread evenly from the first to the last. Under Wine, where
/// each run starts a slow process, each call fails with one failure only:
/// call n with the failure n modulo their number, so that the sweep over all
/// failures still fails every call once.
std::vector<uint64_t> CallsToFail(uint64_t total, size_t failureIndex, size_t failureCount) {
  std::vector<uint64_t> calls;
  if (IsWine()) {
    for (uint64_t n = 1 + failureIndex; n <= total; n += failureCount) calls.push_back(n);
    return calls;
  }
  if (total <= kMaxFailedCalls) {
    for (uint64_t n = 1; n <= total; ++n) calls.push_back(n);
    return calls;
  }
  for (uint64_t i = 0; i < kMaxFailedCalls; ++i) calls.push_back(1 + i * (total - 1) / (kMaxFailedCalls - 1));
  return calls;
}

class EveryCallFailing : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(EveryCallFailing, LeavesEveryFileWhereTheReportSays) {
  const Scenario scenario = std::get<0>(GetParam());
  const size_t failureIndex = static_cast<size_t>(std::get<1>(GetParam()));
  if (!FaultSwitchAvailable()) GTEST_SKIP() << "this build's platform layer has no failure switch yet";
  const std::vector<PlantedFailure> failures = PlantedFailures();
  if (failureIndex >= failures.size()) GTEST_SKIP() << "this build's switch plants no such failure";
  const PlantedFailure& failure = failures[failureIndex];
  const WString other = OtherFsParent();
  if (scenario.kind == Kind::kMoveOtherFs && other.empty())
    GTEST_SKIP() << "no second file system beside the temporary directory (such as /dev/shm)";

  TempTree scratch;
  ASSERT_TRUE(scratch.ok());
  const WString countPath = scratch.Path(WIDE("count"));
  auto run = [&](std::optional<uint64_t> failAt, Outcome* outcome, CountFile* counts) {
    Trees t;
    if (scenario.kind == Kind::kMoveOtherFs) t.other.emplace(other);
    if (!t.top.ok() || (t.other && !t.other->ok()) || !Build(scenario.kind, t)) return false;
    const Snapshot topBefore = Take(t.top);
    const Snapshot otherBefore = t.other ? Take(*t.other) : Snapshot();
    RunOptions options;
    options.withFaultSwitch = true;
    options.environment.push_back({WIDE("OLDSWEEP_FAULT_COUNT"), countPath});
    if (failAt)
      options.environment.push_back(
          {WIDE("OLDSWEEP_FAULT"), Ascii(std::to_string(*failAt)) + WIDE(",") + failure.code});
    const RunResult r = RunToday(Arguments(scenario.kind, t), options);
    if (::testing::Test::IsSkipped()) return false;
    *counts = ReadCounts(countPath);
    *outcome = Check(scenario.kind, t, topBefore, otherBefore, r);
    // Only the trees of a run that went wrong are kept for a look.
    if (outcome->ok) {
      RemoveTree(t.top.Root());
      if (t.other) RemoveTree(t.other->Root());
    }
    return true;
  };

  // The run with no failure counts the calls, and must itself pass.
  Outcome first;
  CountFile counted;
  ASSERT_TRUE(run(std::nullopt, &first, &counted));
  ASSERT_TRUE(first.ok) << "the run without a failure:\n" << first.why;
  ASSERT_GT(counted.total, 0u) << "the switch counted no call";

  const std::vector<uint64_t> calls = CallsToFail(counted.total, failureIndex, failures.size());
  int bad = 0;
  for (const uint64_t n : calls) {
    Outcome o;
    CountFile c;
    if (!run(n, &o, &c)) return;
    if (o.ok && failure.retried && o.lines != first.lines) {
      o.ok = false;
      o.why = "  a call made again reports otherwise than the run without a failure\n";
    }
    EXPECT_TRUE(o.ok) << "call " << n << " of " << counted.total << " (" << c.failed << ") failing with "
                      << failure.name << ":\n"
                      << o.why;
    if (!o.ok && ++bad >= 5) FAIL() << "more failed runs left untried";
  }
  std::cout << "[ sweep    ] " << scenario.name << ": " << counted.total << " calls, " << calls.size()
            << " failed with " << failure.name << "\n";
}

// --- Failures in a row -------------------------------------------------------------

/// A put back that fails once (after the removal of a file taken under a
/// private name failed) is tried again: the file is back under its own name,
/// not beside it under another one.
TEST(FailuresInARow, APutBackIsTriedAgain) {
  if (!FaultSwitchAvailable()) GTEST_SKIP() << "this build's platform layer has no failure switch yet";
  if (kHasDriveLetters) GTEST_SKIP() << "the calls named here are the Linux layer's";
  TempTree scratch, tree;
  ASSERT_TRUE(scratch.ok() && tree.ok());
  const WString countPath = scratch.Path(WIDE("count"));
  const WString eio = PlantedFailures()[0].code;
  const int64_t old = StampDaysAgo(40);
  auto runWith = [&](const WString& fault) {
    RunOptions options;
    options.withFaultSwitch = true;
    options.environment = {{WIDE("OLDSWEEP_FAULT_COUNT"), countPath}, {WIDE("OLDSWEEP_FAULT"), fault}};
    return RunToday({tree.RootDir() + WIDE("*.log"), WIDE("30")}, options);
  };
  // The first run tells which call the removal is: the first unlink.
  Put(tree, WIDE("a.log"), old, "a");
  const RunResult first = runWith(WIDE("1,") + eio + WIDE(",unlinkat"));
  ExpectReport(first, {FileLine(40, WIDE("a.log"), true)});
  const CountFile counted = ReadCounts(countPath);
  ASSERT_EQ(counted.failed, "unlinkat");
  ExpectTree(tree.Root(), {WIDE("a.log")});
  // Then that call and the one after it, the put back, fail.
  const RunResult second = runWith(Ascii(std::to_string(counted.failedAt)) + WIDE(",") + eio + WIDE(",*,2"));
  ExpectReport(second, {FileLine(40, WIDE("a.log"), true)});
  ExpectTree(tree.Root(), {WIDE("a.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("a.log"))), "a");
}

/// Linux: a delete's step and both tries of putting the file back fail in a
/// row (the check of the file taken under a private name, or its removal):
/// the file is left under the private name at first, is put back when its
/// directory's search closes, and the run leaves nothing of its own behind.
/// Where the put back keeps failing to the end (every call of its kind), the
/// file stays beside its name under a visible one, whole.
TEST(FailuresInARow, AFileThatCannotGoBackIsPutBackLater) {
  if (!FaultSwitchAvailable()) GTEST_SKIP() << "this build's platform layer has no failure switch yet";
  if (kHasDriveLetters) GTEST_SKIP() << "the calls named here are the Linux layer's";
  TempTree scratch;
  ASSERT_TRUE(scratch.ok());
  const WString countPath = scratch.Path(WIDE("count"));
  const WString eio = PlantedFailures()[0].code;
  const int64_t old = StampDaysAgo(40);
  auto runWith = [&](const TempTree& tree, const WString& fault) {
    RunOptions options;
    options.withFaultSwitch = true;
    options.environment = {{WIDE("OLDSWEEP_FAULT_COUNT"), countPath}, {WIDE("OLDSWEEP_FAULT"), fault}};
    return RunToday({tree.RootDir() + WIDE("*.log"), WIDE("30")}, options);
  };
  struct Step {
    const char* call;  // the call found first: the take (renameat2) or the removal (unlinkat)
    uint64_t after;    // the failures begin this many calls after it
    const char* what;
  };
  for (const Step& step : {Step{"renameat2", 1, "the check of the file taken"}, Step{"unlinkat", 0, "its removal"}}) {
    SCOPED_TRACE(step.what);
    TempTree tree;
    ASSERT_TRUE(tree.ok());
    Put(tree, WIDE("a.log"), old, "a");
    const RunResult first = runWith(tree, WIDE("1,") + eio + WIDE(",") + Wide(step.call));
    ExpectReport(first, {FileLine(40, WIDE("a.log"), true)});
    const CountFile counted = ReadCounts(countPath);
    ASSERT_EQ(counted.failed, step.call);
    for (int times : {2, 3}) {
      SCOPED_TRACE(std::to_string(times) + " calls in a row failing");
      const RunResult r = runWith(tree, Ascii(std::to_string(counted.failedAt + step.after)) + WIDE(",") + eio +
                                            WIDE(",*,") + Ascii(std::to_string(times)));
      ExpectReport(r, {FileLine(40, WIDE("a.log"), true)});
      ExpectTree(tree.Root(), {WIDE("a.log")});
      EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("a.log"))), "a");
    }
  }
}

/// The entries of the tree, a name put beside another ("NAME.oldsweep-PID-N")
/// written "NAME.oldsweep-*", and a private name of a run (".oldsweep-KIND-...")
/// written ".oldsweep-KIND-*".
std::vector<WString> ListShortened(const WString& root) {
  std::vector<WString> names = ListTree(root);
  for (WString& n : names) {
    const size_t at = n.find(WIDE(".oldsweep-"));
    if (at == 0 && n.size() > 14) {
      n = n.substr(0, n.find(u'-', 10) + 1) + WIDE("*");
    } else if (at != WString::npos) {
      n = n.substr(0, at) + WIDE(".oldsweep-*");
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Linux: the removal of a file taken under a private name and both tries of
/// putting it back fail, and so does the duplicate of its directory's
/// descriptor that it would wait with for a retry (no descriptor left): it
/// goes beside its name under a visible one at once, whole, rather than stay
/// hidden.
TEST(FailuresInARow, AFileThatCannotWaitToGoBackGoesBesideItsNameAtOnce) {
  if (!FaultSwitchAvailable()) GTEST_SKIP() << "this build's platform layer has no failure switch yet";
  if (kHasDriveLetters) GTEST_SKIP() << "the calls named here are the Linux layer's";
  TempTree scratch, tree;
  ASSERT_TRUE(scratch.ok() && tree.ok());
  const WString countPath = scratch.Path(WIDE("count"));
  auto runWith = [&](const WString& fault) {
    RunOptions options;
    options.withFaultSwitch = true;
    options.environment = {{WIDE("OLDSWEEP_FAULT_COUNT"), countPath}, {WIDE("OLDSWEEP_FAULT"), fault}};
    return RunToday({tree.RootDir() + WIDE("*.log"), WIDE("30")}, options);
  };
  Put(tree, WIDE("a.log"), StampDaysAgo(40), "a");
  ExpectReport(runWith(WIDE("1,") + PlantedFailures()[0].code + WIDE(",unlinkat")),
               {FileLine(40, WIDE("a.log"), true)});
  const CountFile counted = ReadCounts(countPath);
  ASSERT_EQ(counted.failed, "unlinkat");
  // The removal, the two renames back and the duplicate, with "too many open files".
  const RunResult r = runWith(Ascii(std::to_string(counted.failedAt)) + WIDE(",24,*,4"));
  ExpectReport(r, {FileLine(40, WIDE("a.log"), true)});
  EXPECT_EQ(ReadCounts(countPath).failed, "unlinkat");
  EXPECT_EQ(ListShortened(tree.Root()), std::vector<WString>{WIDE("a.log.oldsweep-*")});
  const std::vector<WString> left = ListTree(tree.Root());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(ReadFileBytes(tree.Path(left[0])), "a");
}

struct ToTheEndCase {
  const char* name;
  bool move;          // a move on one file system, else a delete
  const char* first;  // the call found first (OLDSWEEP_FAULT=1,EIO,FIRST)
  uint64_t after;     // from this many calls after it on, every call of kind fails
  const char* kind;
};

void PrintTo(const ToTheEndCase& c, std::ostream* os) { *os << c.name; }

class PutBackFailingToTheEnd : public ::testing::TestWithParam<ToTheEndCase> {};

/// Linux: a file taken under a private name cannot go back, however often the
/// run tries, to its end: every rename fails from the one that would put it
/// in place on (a move), or every call from the removal on (a delete). The
/// line is marked, and the file is left whole under its private name, which
/// says what it holds: the next run puts it back under its own name, with no
/// line of its own, and selects it like any other.
TEST_P(PutBackFailingToTheEnd, TheNextRunPutsTheFileBack) {
  const ToTheEndCase& c = GetParam();
  if (!FaultSwitchAvailable()) GTEST_SKIP() << "this build's platform layer has no failure switch yet";
  if (kHasDriveLetters) GTEST_SKIP() << "the calls named here are the Linux layer's";
  TempTree scratch, tree, target;
  ASSERT_TRUE(scratch.ok() && tree.ok() && target.ok());
  const WString countPath = scratch.Path(WIDE("count"));
  const WString eio = PlantedFailures()[0].code;
  auto runWith = [&](int64_t age, const std::optional<WString>& fault) {
    RunOptions options;
    options.withFaultSwitch = true;
    options.environment = {{WIDE("OLDSWEEP_FAULT_COUNT"), countPath}};
    if (fault) options.environment.push_back({WIDE("OLDSWEEP_FAULT"), *fault});
    std::vector<WString> args = {tree.RootDir() + WIDE("*.log"), Ascii(std::to_string(age))};
    if (c.move) {
      args.push_back(WIDE("/move"));
      args.push_back(target.Root());
    }
    return RunToday(args, options);
  };
  Put(tree, WIDE("a.log"), StampDaysAgo(40), "a");
  ExpectReport(runWith(30, WIDE("1,") + eio + WIDE(",") + Wide(c.first)), {FileLine(40, WIDE("a.log"), true)});
  const CountFile counted = ReadCounts(countPath);
  ASSERT_EQ(counted.failed, c.first);
  const uint64_t from = std::string(c.kind) == "*" ? counted.failedAt + c.after : 1 + c.after;
  const RunResult failing =
      runWith(30, Ascii(std::to_string(from)) + WIDE(",") + eio + WIDE(",") + Wide(c.kind) + WIDE(",1000000"));
  ExpectReport(failing, {FileLine(40, WIDE("a.log"), true)});
  const TempTree& holder = c.move ? target : tree;
  const std::vector<WString> none;
  EXPECT_EQ(ListShortened(holder.Root()), std::vector<WString>{WIDE(".oldsweep-del-*")});
  EXPECT_EQ(ListShortened((c.move ? tree : target).Root()), none);
  const std::vector<WString> left = ListTree(holder.Root());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(WIDE("-a.log"))) << Utf8(left[0]);
  EXPECT_EQ(ReadFileBytes(holder.Path(left[0])), "a");

  // The next run: an age that selects nothing, so all it does is put back.
  const RunResult next = runWith(60, std::nullopt);
  if (c.move) {
    ExpectReport(next, {NoMatchLine(WIDE("*.log"), tree.RootDir())});
  } else {
    ExpectReport(next, {});
  }
  ExpectTree(holder.Root(), {WIDE("a.log")});
  EXPECT_EQ(ReadFileBytes(holder.Path(WIDE("a.log"))), "a");
  ExpectTree((c.move ? tree : target).Root(), {});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PutBackFailingToTheEnd,
    ::testing::Values(
        // The take is the first rename; its placing, the second, and every one after fail.
        ToTheEndCase{"MoveWhoseTakenFileCannotBePlacedNorGoBack", true, "renameat2", 1, "renameat2"},
        ToTheEndCase{"DeleteWhoseTakenFileCannotBeRemovedNorGoBack", false, "unlinkat", 0, "*"}),
    [](const ::testing::TestParamInfo<ToTheEndCase>& info) { return std::string(info.param.name); });

/// Windows: runs of the test build that move a.log to dst on another volume,
/// with a failure planted among its NtSetInformationFile calls.
struct CopyingMoveUnderFaults {
  TempTree scratch, tree, there;
  WString countPath, dst;
  const std::string data = "the only copy of a";

  /// Why these runs cannot be made here; empty where they can.
  static std::string WhyNotHere() {
    if (!FaultSwitchAvailable()) return "this build's platform layer has no failure switch yet";
    if (!kHasDriveLetters) return "the calls named here are the Windows layer's";
    if (OtherFsParent().empty()) return "no second file system beside the temporary directory (such as /dev/shm)";
    return std::string();
  }

  explicit CopyingMoveUnderFaults(const WString& other)
      : there(other), countPath(scratch.Path(WIDE("count"))), dst(there.Path(WIDE("dst"))) {}
  bool ok() const { return scratch.ok() && tree.ok() && there.ok(); }

  /// A run over a new a.log (forty days old) and a new dst, holding an old
  /// file a.log with the data before where that is not null; fault empty: none.
  RunResult Run(const WString& fault, const char* before = nullptr) {
    EXPECT_TRUE(RemoveTree(dst) && there.Dir(WIDE("dst")));
    if (before != nullptr) Put(there, WIDE("dst/a.log"), StampDaysAgo(50), before);
    Put(tree, WIDE("a.log"), StampDaysAgo(40), data);
    // The destination file must be older than the run's start to be replaced.
    if (before != nullptr) LetTheClockMoveOn();
    RunOptions options;
    options.withFaultSwitch = true;
    options.environment = {{WIDE("OLDSWEEP_FAULT_COUNT"), countPath}};
    if (!fault.empty()) options.environment.push_back({WIDE("OLDSWEEP_FAULT"), fault});
    return RunToday({tree.RootDir() + WIDE("*.log"), WIDE("30"), WIDE("/move"), dst}, options);
  }

  /// The nth NtSetInformationFile failing (an I/O error), and the times - 1 after it.
  static WString Fault(uint64_t n, int times) {
    return Ascii(std::to_string(n) + ",") + PlantedFailures()[0].code + WIDE(",NtSetInformationFile,") +
           Ascii(std::to_string(times));
  }

  /// How many NtSetInformationFile calls the last run made; 0 where it did not say.
  uint64_t SetInformationCalls() const {
    const std::string counts = ReadFileBytes(countPath).value_or("");
    const std::string key = "\nNtSetInformationFile ";
    const size_t at = counts.find(key);
    EXPECT_NE(at, std::string::npos) << counts;
    return at == std::string::npos ? 0 : std::stoull(counts.substr(at + key.size()));
  }
};

/// Windows: two of the copying move's steps fail in a row, each a step and
/// its undoing (the rename of the copy and the taking back of the source's
/// mark for deletion; the marking of the copy and its retry; ...): the file
/// is in one place, whole, and nothing is left beside it. Should the source's
/// mark resist a third time as well, the source goes when its handles close,
/// and the copy stays under its temporary name with the data.
TEST(FailuresInARow, TheCopyingMoveLeavesTheFileInOnePlace) {
  if (const std::string why = CopyingMoveUnderFaults::WhyNotHere(); !why.empty()) GTEST_SKIP() << why;
  CopyingMoveUnderFaults m(OtherFsParent());
  ASSERT_TRUE(m.ok());
  const WString& dst = m.dst;
  // The move without a failure counts the calls; its last NtSetInformationFile
  // is the rename of the copy over the destination.
  ExpectReport(m.Run(WString()), {FileLine(40, WIDE("a.log"))});
  const uint64_t last = m.SetInformationCalls();
  ASSERT_NE(last, 0u);
  for (uint64_t n = 1; n <= last; ++n) {
    SCOPED_TRACE("NtSetInformationFile " + std::to_string(n) + " and the next failing");
    const RunResult r = m.Run(m.Fault(n, 2));
    const bool moved = r.out == ReportBytes({FileLine(40, WIDE("a.log"))});
    if (!moved) ExpectReport(r, {FileLine(40, WIDE("a.log"), true)});
    ExpectTree(m.tree.Root(), moved ? std::vector<WString>{} : std::vector<WString>{WIDE("a.log")});
    ExpectTree(dst, moved ? std::vector<WString>{WIDE("a.log")} : std::vector<WString>{});
    EXPECT_EQ(ReadFileBytes(moved ? dst + Sep() + WIDE("a.log") : m.tree.Path(WIDE("a.log"))), m.data);
  }
  const RunResult r = m.Run(m.Fault(last, 3));
  ExpectReport(r, {FileLine(40, WIDE("a.log"), true)});
  ExpectTree(m.tree.Root(), {});
  const std::vector<WString> left = ListTree(dst);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(WIDE(".oldsweep-"))) << Utf8(left[0]);
  EXPECT_EQ(ReadFileBytes(dst + Sep() + left[0]), m.data);
}

/// Windows: the move to another volume over an existing destination file,
/// which it takes aside under a private name first, with each of its
/// NtSetInformationFile calls failing, and the next ones too (two and three
/// in a row): the file is moved, and the destination's former file is gone,
/// or it is not, and the destination's file is under its own name again with
/// its own data. Nothing is left under a private name beside it.
TEST(FailuresInARow, TheCopyingMoveOverAFileGivesTheFileTakenAsideItsNameBack) {
  if (const std::string why = CopyingMoveUnderFaults::WhyNotHere(); !why.empty()) GTEST_SKIP() << why;
  CopyingMoveUnderFaults m(OtherFsParent());
  ASSERT_TRUE(m.ok());
  const WString& dst = m.dst;
  ExpectReport(m.Run(WString(), "was here"), {FileLine(40, WIDE("a.log"))});
  const uint64_t last = m.SetInformationCalls();
  ASSERT_NE(last, 0u);
  for (const int times : {2, 3}) {
    for (uint64_t n = 1; n <= last; ++n) {
      SCOPED_TRACE("NtSetInformationFile " + std::to_string(n) + " and the " + std::to_string(times - 1) +
                   " after it failing");
      const RunResult r = m.Run(m.Fault(n, times), "was here");
      const bool moved = r.out == ReportBytes({FileLine(40, WIDE("a.log"))});
      if (!moved) ExpectReport(r, {FileLine(40, WIDE("a.log"), true)});
      // The source's mark resisting to the end: the source goes with the run's
      // handles, and the copy, under its temporary name, holds the data.
      if (!moved && !Exists(m.tree.Path(WIDE("a.log")))) {
        const std::vector<WString> left = ListTree(dst);
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left[1], WIDE("a.log"));
        EXPECT_TRUE(left[0].starts_with(WIDE(".oldsweep-"))) << Utf8(left[0]);
        EXPECT_EQ(ReadFileBytes(dst + Sep() + left[0]), m.data);
        EXPECT_EQ(ReadFileBytes(dst + Sep() + WIDE("a.log")), "was here");
        continue;
      }
      ExpectTree(m.tree.Root(), moved ? std::vector<WString>{} : std::vector<WString>{WIDE("a.log")});
      ExpectTree(dst, {WIDE("a.log")});
      EXPECT_EQ(ReadFileBytes(dst + Sep() + WIDE("a.log")), moved ? m.data : "was here");
      if (!moved) {
        EXPECT_EQ(ReadFileBytes(m.tree.Path(WIDE("a.log"))), m.data);
      }
    }
  }
}

/// The names below root (ListTree) that begin as a run's private names do.
std::vector<WString> PrivateNamesBelow(const WString& root) {
  std::vector<WString> found;
  for (const WString& rel : ListTree(root)) {
    if (rel.starts_with(WIDE(".oldsweep-")) || rel.find(WIDE("/.oldsweep-")) != WString::npos) found.push_back(rel);
  }
  return found;
}

/// Windows: the move to another volume, with and without a destination file
/// to replace, killed right before each of its NtSetInformationFile calls
/// (each step of the copy's attributes, the taking aside, the copy's unmarking,
/// the source's marking, the rename into place, the removal of what was set
/// aside). The next run over the same trees puts back what the killed one
/// left under a private name and ends the move: nothing is left hidden, the
/// only copy of the data is never lost, and the destination's former file is
/// lost only where the move replaced it.
TEST(KilledMidway, TheCopyingMoveLeavesNothingTheNextRunCannotPutBack) {
  if (const std::string why = CopyingMoveUnderFaults::WhyNotHere(); !why.empty()) GTEST_SKIP() << why;
  CopyingMoveUnderFaults m(OtherFsParent());
  ASSERT_TRUE(m.ok());
  const WString& dst = m.dst;
  for (const char* before : {static_cast<const char*>(nullptr), "was here"}) {
    ExpectReport(m.Run(WString(), before), {FileLine(40, WIDE("a.log"))});
    const uint64_t last = m.SetInformationCalls();
    ASSERT_NE(last, 0u);
    for (uint64_t n = 1; n <= last; ++n) {
      SCOPED_TRACE(std::string(before ? "over a file, " : "") + "killed at NtSetInformationFile " + std::to_string(n));
      const RunResult killed = m.Run(Ascii(std::to_string(n) + ",KILL,NtSetInformationFile"), before);
      EXPECT_NE(killed.exitCode, 0);
      const bool sourceStayed = Exists(m.tree.Path(WIDE("a.log")));
      // The next run, without a failure, over what the killed one left.
      RunOptions options;
      options.withFaultSwitch = true;
      const RunResult next = RunToday({m.tree.RootDir() + WIDE("*.log"), WIDE("30"), WIDE("/move"), dst}, options);
      ExpectReport(next, {sourceStayed ? FileLine(40, WIDE("a.log")) : NoMatchLine(WIDE("*.log"), m.tree.RootDir())});
      EXPECT_EQ(PrivateNamesBelow(dst), std::vector<WString>{});
      ExpectTree(m.tree.Root(), {});
      EXPECT_TRUE(Exists(dst + Sep() + WIDE("a.log")));
      std::vector<std::string> held;
      for (const WString& name : ListTree(dst)) {
        EXPECT_TRUE(name == WIDE("a.log") || name.starts_with(WIDE("a.log.oldsweep-"))) << Utf8(name);
        const std::string data = ReadFileBytes(dst + Sep() + name).value_or("");
        EXPECT_TRUE(data == m.data || (before && data == before)) << Utf8(name) << ": " << data;
        held.push_back(data);
      }
      EXPECT_NE(std::find(held.begin(), held.end(), m.data), held.end());
      // Not replaced by the next run's move: the former file is still there.
      if (before && !sourceStayed) {
        EXPECT_NE(std::find(held.begin(), held.end(), before), held.end());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, EveryCallFailing,
                         ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::Range(0, 5)),
                         [](const ::testing::TestParamInfo<std::tuple<Scenario, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  kFailureNames[std::get<1>(info.param)];
                         });

}  // namespace
