// How the report reaches standard output. Under /preview nothing is acted on,
// so a file or a pipe gets the lines in blocks; a terminal gets each line as
// it is made, and a run that acts writes each line as soon as its action is
// done, so that a killed run's report names every action. A terminating
// signal that ends a preview leaves every line made until then, whole and
// once.
//
// The writes are seen by a library loaded into the run
// (tests/preload/call_log.cpp) that notes every write(2) on standard
// output and can raise a signal right after the walk looked at a given file;
// the bytes of the report under Wine are those of the other end-to-end tests.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

constexpr const char kLinuxOnly[] =
    "the writes are seen, and the signal raised, by a library loaded into the Linux build (LD_PRELOAD)";

/// The preload beside the program, or empty where there is none.
WString CallLogLibrary() { return LibraryBesideProgram(WIDE("liboldsweep_call_log.so")); }

/// Enough files, with long enough names, for a report of more than one block.
constexpr int kFiles = 700;

WString NameOf(int i) {
  char name[32];
  snprintf(name, sizeof name, "%04d", i);
  return Wide(std::string(90, 'n') + name + ".log");
}

void PutFiles(const TempTree& tree) {
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(tree.File(NameOf(i), "x", StampDaysAgo(10)));
}

/// The byte counts of the writes the log names, in their order.
std::vector<size_t> WritesIn(const WString& log) {
  std::vector<size_t> writes;
  const std::string text = ReadFileBytes(log).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("write ")) writes.push_back(std::stoul(line.substr(6)));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return writes;
}

RunOptions Preloaded(const WString& library, const WString& log) {
  RunOptions run;
  run.environment = {{WIDE("LD_PRELOAD"), library},
                     {WIDE("ASAN_OPTIONS"), WIDE("verify_asan_link_order=0")},
                     {WIDE("OLDSWEEP_CALL_LOG"), log}};
  return run;
}

// --- How many writes ---------------------------------------------------------------

enum class Writes { kInBlocks, kOneALine, kNone };

struct WritesCase {
  const char* name;
  std::vector<const WCHAR*> options;
  bool terminal;
  Writes expected;
};

void PrintTo(const WritesCase& c, std::ostream* os) { *os << c.name; }

class ReportWrites : public ::testing::TestWithParam<WritesCase> {};

TEST_P(ReportWrites, AreTheOnesTheOutputAsks) {
  const WritesCase& c = GetParam();
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  if (c.terminal && !TerminalAvailable()) GTEST_SKIP() << "no terminal can be given to the run here";
  const WString library = CallLogLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_call_log.so is not beside the program";
  TempTree tree, logs;
  ASSERT_TRUE(tree.ok() && logs.ok());
  PutFiles(tree);
  const WString log = logs.Path(WIDE("writes"));
  RunOptions run = Preloaded(library, log);
  run.stdoutIsTerminal = c.terminal;
  std::vector<WString> options;
  for (const WCHAR* o : c.options) options.push_back(o);
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, options, run);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const std::vector<size_t> writes = WritesIn(log);
  size_t total = 0;
  for (size_t n : writes) total += n;
  EXPECT_EQ(total, result.out.size());
  const std::vector<WString> lines = OutputLines(result.out);
  switch (c.expected) {
    case Writes::kNone:
      EXPECT_TRUE(writes.empty()) << writes.size() << " writes";
      EXPECT_EQ(result.out, "");
      break;
    case Writes::kOneALine:
      ASSERT_EQ(lines.size(), static_cast<size_t>(kFiles));
      ASSERT_EQ(writes.size(), lines.size());
      for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(writes[i], ReportBytes({lines[i]}).size()) << i;
      break;
    case Writes::kInBlocks:
      ASSERT_EQ(lines.size(), static_cast<size_t>(kFiles));
      // More than one block, each a whole number of lines of at least a page.
      EXPECT_GE(writes.size(), 2u);
      EXPECT_LE(writes.size(), total / 4096 + 1);
      size_t at = 0;
      for (size_t n : writes) {
        at += n;
        EXPECT_EQ(result.out[at - 1], '\n') << "a write ends inside a line";
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportWrites,
    ::testing::Values(WritesCase{"PreviewToAPipe", {WIDE("/preview")}, false, Writes::kInBlocks},
                      WritesCase{"PreviewToATerminal", {WIDE("/preview")}, true, Writes::kOneALine},
                      WritesCase{"QuietPreview", {WIDE("/preview"), WIDE("/quiet")}, false, Writes::kNone},
                      WritesCase{"DeleteToAPipe", {}, false, Writes::kOneALine}),
    [](const ::testing::TestParamInfo<WritesCase>& info) { return std::string(info.param.name); });

// --- A signal in the middle of a preview -----------------------------------------

class SignalDuringAPreview : public ::testing::TestWithParam<int> {};

// The signal comes right after the first block of the report went out, while
// the walk goes on making lines: the run ends by the signal, and what it
// wrote is the report's first lines, each whole and once.
TEST_P(SignalDuringAPreview, LeavesEveryLineMadeWholeAndOnce) {
  const int sig = GetParam();
  if (kHasDriveLetters) GTEST_SKIP() << kLinuxOnly;
  const auto former = std::signal(sig, SIG_DFL);
  std::signal(sig, former);
  if (former == SIG_IGN) GTEST_SKIP() << "the tests run with the signal ignored, and so would the run";
  const WString library = CallLogLibrary();
  ASSERT_FALSE(library.empty()) << "liboldsweep_call_log.so is not beside the program";
  TempTree tree, logs;
  ASSERT_TRUE(tree.ok() && logs.ok());
  PutFiles(tree);
  const RunResult whole = Sweep(tree, WIDE("*.log"), 5, {WIDE("/preview")});
  ASSERT_EQ(whole.exitCode, 0);
  ASSERT_EQ(OutputLines(whole.out).size(), static_cast<size_t>(kFiles));

  const WString log = logs.Path(WIDE("writes"));
  RunOptions run = Preloaded(library, log);
  run.environment.push_back({WIDE("OLDSWEEP_RAISE_AT_WRITE"), WIDE("1")});
  run.environment.push_back({WIDE("OLDSWEEP_RAISE_SIGNAL"), Ascii(std::to_string(sig))});
  const RunResult cut = Sweep(tree, WIDE("*.log"), 5, {WIDE("/preview")}, run);
  EXPECT_EQ(cut.exitCode, 128 + sig);
  EXPECT_EQ(cut.err, "");
  const size_t lines = OutputLines(cut.out).size();
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, static_cast<size_t>(kFiles)) << "the signal did not end the run";
  ASSERT_LE(cut.out.size(), whole.out.size());
  EXPECT_TRUE(cut.out == whole.out.substr(0, cut.out.size())) << "not the report's first lines";
  EXPECT_EQ(cut.out.back(), '\n') << "a line cut short";
  EXPECT_LT(WritesIn(log).size(), lines / 10) << "not written in blocks";
  ExpectTree(tree.Root(), [] {
    std::vector<WString> names;
    for (int i = 0; i < kFiles; ++i) names.push_back(NameOf(i));
    return names;
  }());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringAPreview, ::testing::Values(2, 15, 1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case 2:
                               return std::string("CtrlC");
                             case 15:
                               return std::string("SIGTERM");
                             case 1:
                               return std::string("SIGHUP");
                             default:
                               return std::string("SIGQUIT");
                           }
                         });

}  // namespace
