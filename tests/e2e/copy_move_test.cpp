// The move across file systems on Linux, end to end: the copy that stands in
// for a rename when source and target lie on two file systems. What two runs
// over the same files leave behind, what a failed final step leaves, and
// what a terminating signal during the copy leaves.
//
// The Windows build hands such a move to the system's own MoveFileExW; these
// cases test the Linux layer's copy and skip openly elsewhere.
#include <gtest/gtest.h>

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

/// The lines of a report written as UTF-16LE with CR LF line ends.
std::vector<WString> Lines(const std::string& out) {
  std::vector<WString> lines;
  const WString text = FromUtf16Le(out);
  size_t start = 0;
  for (size_t end; (end = text.find(WIDE("\r\n"), start)) != WString::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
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
  auto name = [](int i) { return Ascii("f" + std::to_string(i) + ".log"); };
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
    for (const WString& line : Lines(run.out)) {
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

// --- A terminating signal during the copy ---------------------------------------

/// Sends the signal (its name for kill -s) to the process.
bool Signal(long pid, const char* name) {
  return std::system(("kill -s " + std::string(name) + " " + std::to_string(pid)).c_str()) == 0;
}

/// The temporary file that a copy into dir is writing, if one appears within
/// the time: its name and the id of the process writing it (part of the name).
struct Temporary {
  std::filesystem::path path;
  long pid = 0;
};

std::optional<Temporary> AwaitTemporary(const std::filesystem::path& dir, std::chrono::milliseconds limit) {
  const std::string prefix = ".oldsweep-";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        return Temporary{entry.path(), std::atol(name.c_str() + prefix.size())};
      }
    }
  }
  return std::nullopt;
}

struct SignalCase {
  const char* name;  // as kill -s takes it
  int number;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalDuringTheCopy : public ::testing::TestWithParam<SignalCase> {};

// SIGTERM or Ctrl+C (SIGINT) while a large file is copied: the copy is
// abandoned at once, its temporary file removed, source and destination stay
// as they were, and the run ends by that signal, without a line for the
// file. The run is stopped while it copies, so that the signal surely comes
// before the copy is done.
TEST_P(SignalDuringTheCopy, AbandonsItAndEndsTheRun) {
  const SignalCase& c = GetParam();
  const WString other = OtherFsParent();
  if (const std::string why = WhyNotHere(other); !why.empty()) GTEST_SKIP() << why;
  const auto former = std::signal(c.number, SIG_DFL);  // what a child started now inherits
  std::signal(c.number, former);
  if (former == SIG_IGN) GTEST_SKIP() << "the tests run with " << c.name << " ignored, and so would the run";
  const std::string data = [] {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + i / 251);
    std::string all;
    for (int i = 0; i < 64; ++i) all += chunk;
    return all;
  }();
  const int64_t old = StampDaysAgo(10);
  // A load that keeps this process from stopping the run before its copy is
  // done is met with another try.
  for (int attempt = 1;; ++attempt) {
    TempTree tree(other);
    TempTree target;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(target.ok());
    Put(tree, WIDE("big.log"), old, data);
    Put(target, WIDE("big.log"), StampDaysAgo(20), "was here");
    LetTheClockMoveOn();

    RunResult result;
    std::thread run([&] { result = Sweep(tree.RootDir(), WIDE("*.log"), 5, MoveTo(target.Root())); });
    const std::optional<Temporary> temp = AwaitTemporary(Utf8(target.Root()), std::chrono::seconds(10));
    bool caught = false;
    if (temp && Signal(temp->pid, "STOP")) {
      std::error_code error;
      const auto size = std::filesystem::file_size(temp->path, error);
      caught = !error && size < data.size();
      if (caught) Signal(temp->pid, c.name);
      Signal(temp->pid, "CONT");
    }
    run.join();
    if (!caught) {
      if (attempt < 3) continue;
      FAIL() << "the run was never stopped while it copied";
    }

    EXPECT_EQ(result.exitCode, 128 + c.number);
    EXPECT_EQ(result.out, "") << ShowUtf16Le(result.out);
    EXPECT_EQ(result.err, "");
    ExpectTree(tree.Root(), {WIDE("big.log")});
    ExpectTree(target.Root(), {WIDE("big.log")});
    EXPECT_TRUE(ReadFileBytes(tree.Path(WIDE("big.log"))) == std::optional<std::string>(data))
        << "the source is not whole";
    EXPECT_TRUE(ReadFileBytes(target.Path(WIDE("big.log"))) == std::optional<std::string>("was here"))
        << "the destination was replaced";
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalDuringTheCopy,
                         ::testing::Values(SignalCase{"TERM", SIGTERM}, SignalCase{"INT", SIGINT}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
