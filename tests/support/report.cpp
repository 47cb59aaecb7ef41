// Report lines, the report and tree checks, and the sweep steps of the
// end-to-end tests (report.h).
#include "support/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace host {
namespace {

// Builds the report lines a test expects, checks a finished run's output and directory tree
// against them, and starts the runs. Sweep() composes the arguments and hands them to RunToday(),
// which marks the test as skipped if the local day has changed since the test began.
// ExpectReport() and ExpectTree() look for that mark first and then do nothing. ExpectReport()
// compares the lines without regard to order, then takes each one apart with Parse() to check that
// directories come in a possible order. The shared state is TestDay, which a GoogleTest listener
// sets as each test starts.
struct ParsedLine {
  bool removal = false;
  WString rel;  // the name or RelDir, without the failure marker
  WString dir;  // the directory the line belongs to (RelDir of the file, or the removed one)
};

// Takes a report line apart again, the reverse of FileLine() and RdLine(). With '/' as separator,
// "   30 sub/a.log" gives rel "sub/a.log" and dir "sub/", while " (rd) sub/" gives removal with
// both set to "sub/".
ParsedLine Parse(const WString& line) {
  ParsedLine parsed;
  WString text = line;
  const WString failed = kFailed;
  // The length is tested first because the subtraction is unsigned and would wrap on a line
  // shorter than the marker. The marker has to go before anything else is read, or it would end up
  // in rel, and in the dir of a removal.
  if (text.size() >= failed.size() && text.compare(text.size() - failed.size(), failed.size(), failed) == 0) {
    text.resize(text.size() - failed.size());
  }
  const WString removal = WIDE(" (rd) ");
  if (text.compare(0, removal.size(), removal) == 0) {
    parsed.removal = true;
    parsed.rel = text.substr(removal.size());
    parsed.dir = parsed.rel;
    return parsed;
  }
  // Skips the padding, then the age, then exactly one blank, so blanks inside a name survive: "
  // 7 my file.log" gives "my file.log".
  size_t i = 0;
  while (i < text.size() && text[i] == WIDE(' ')) ++i;
  while (i < text.size() && text[i] != WIDE(' ')) ++i;
  parsed.rel = i < text.size() ? text.substr(i + 1) : WString();
  const size_t last = parsed.rel.find_last_of(kPathSeparator);
  // The separator stays on dir, so "sub/" is no prefix of "sub2/". A file directly in the base
  // directory has an empty dir.
  parsed.dir = last == WString::npos ? WString() : parsed.rel.substr(0, last + 1);
  return parsed;
}

bool StartsWith(const WString& text, const WString& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// --- Report lines --------------------------------------------------------------

WString Ascii(const std::string& text) { return WString(text.begin(), text.end()); }

WString Native(const WString& rel) {
  WString native = rel;
  std::replace(native.begin(), native.end(), static_cast<WCHAR>(WIDE('/')), kPathSeparator);
  return native;
}

WString FileLine(int64_t age, const WString& rel, bool failed) {
  WString column = Ascii(std::to_string(age));
  // The test keeps the unsigned difference from wrapping. Age 30 gets three blanks, and 123456
  // gets none and widens the column.
  if (column.size() < 5) column.insert(0, 5 - column.size(), WIDE(' '));
  return column + WIDE(" ") + Native(rel) + (failed ? WString(kFailed) : WString());
}

WString RdLine(const WString& relDir, bool failed) {
  return WIDE(" (rd) ") + Native(relDir) + (failed ? WString(kFailed) : WString());
}

WString NoMatchLine(const WString& pattern, const WString& baseDir) {
  return WIDE("No files matching \"") + pattern + WIDE("\" in ") + baseDir;
}

// --- The streams ----------------------------------------------------------------

std::string ReportBytes(const std::vector<WString>& lines) {
  WString text;
  for (const WString& line : lines) text += line + kLineEnd;
  return OutBytes(text);
}

std::string AnsiReportBytes(const std::vector<WString>& lines) {
  WString text;
  for (const WString& line : lines) text += line + kLineEnd;
  return Ansi(text);
}

std::string MessageBytes(const WString& message) { return OutBytes(WIDE("Oldsweep - ") + message + WIDE("\n")); }

std::vector<WString> OutputLines(const std::string& out) {
  const WString text = FromOutBytes(out);
  const WString eol = kLineEnd;
  std::vector<WString> lines;
  size_t start = 0;
  while (start < text.size()) {
    // Without a further line end, find() gives npos and min() turns it into the end of the text.
    // The last piece is then taken whole, and start moves past the end, which stops the loop. A
    // text that ends in a line end yields no extra empty line.
    const size_t end = std::min(text.find(eol, start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + eol.size();
  }
  return lines;
}

// --- Checks ------------------------------------------------------------------

void ExpectReport(const RunResult& result, const std::vector<WString>& expected) {
  if (::testing::Test::IsSkipped()) return;
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "") << ShowOut(result.err);
  // OutputLines() also accepts a last piece without its line end. Building the bytes again from
  // the lines adds the missing one, so the comparison below fails for such output.
  const std::vector<WString> lines = OutputLines(result.out);
  // The bytes are exactly those of the lines, each with its line end.
  ASSERT_EQ(result.out, ReportBytes(lines)) << ShowOut(result.out);

  // Both sides are sorted, so order does not matter here but the number of equal lines does. A
  // mismatch ends the check before the order is looked at.
  std::vector<std::string> got, want;
  for (const WString& line : lines) got.push_back(Utf8(line));
  for (const WString& line : expected) want.push_back(Utf8(line));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(got, want) << ShowOut(result.out);

  for (size_t j = 0; j < lines.size(); ++j) {
    const ParsedLine later = Parse(lines[j]);
    for (size_t i = 0; i < j; ++i) {
      const ParsedLine earlier = Parse(lines[i]);
      // Once " (rd) sub/" is out, neither "sub/a.log" nor a second removal of "sub/" may follow.
      // The removal of the parent may, as its shorter path does not start with "sub/".
      if (earlier.removal) {
        EXPECT_FALSE(StartsWith(later.rel, earlier.dir))
            << "\"" << Utf8(lines[j]) << "\" follows the removal of its directory\n"
            << ShowOut(result.out);
      }
      // A file of "a/" may not follow a line that belongs to "a/b/". The size comparison lets
      // files of the same directory follow each other, and removal lines are exempt because they
      // come after the subdirectories.
      if (!later.removal && !earlier.rel.empty()) {
        EXPECT_FALSE(StartsWith(earlier.dir, later.dir) && earlier.dir.size() > later.dir.size())
            << "\"" << Utf8(lines[i]) << "\" of a subdirectory comes before \"" << Utf8(lines[j])
            << "\" of its parent\n"
            << ShowOut(result.out);
      }
    }
  }
}

void ExpectTree(const WString& root, const std::vector<WString>& expected) {
  if (::testing::Test::IsSkipped()) return;
  std::vector<std::string> got, want;
  for (const WString& entry : ListTree(root)) got.push_back(Utf8(entry));
  for (const WString& entry : expected) want.push_back(Utf8(Native(entry)));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "tree below " << Utf8(root);
}

// --- Trees and runs --------------------------------------------------------------

void Put(const TempTree& tree, const WString& rel, std::optional<int64_t> write, const std::string& content) {
  const size_t slash = rel.find_last_of(WIDE('/'));
  if (slash != WString::npos) {
    ASSERT_TRUE(tree.Dir(rel.substr(0, slash))) << Utf8(rel);
  }
  ASSERT_TRUE(tree.File(rel, content, write)) << Utf8(rel);
}

WString OtherFsParent() {
  WString parent = OtherFileSystemTempParent();
  // Wine reports a mount point as a directory and a reparse point.
  const WString shm = WIDE("Z:\\dev\\shm");
  const DWORD attributes = IsWine() ? Attributes(shm) : INVALID_FILE_ATTRIBUTES;
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would accept a missing
  // path.
  if (parent.empty() && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) parent = shm;
  return parent;
}

namespace {

// The local day on which the running test began, recorded for every test.
int64_t TestDay = 0;

class DayRecorder : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { TestDay = LocalDayNumber(); }
};

// The initializer registers the recorder before main() starts the tests. The listener list takes
// ownership of it, so nothing here deletes it.
const bool kDayRecorderInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DayRecorder);
  return true;
}();

}  // namespace

namespace {
// GTEST_SKIP() returns from the function it stands in, which must return void, so it cannot stand
// in RunToday() itself.
void SkipWhenMidnightPassed() {
  if (LocalDayNumber() != TestDay) GTEST_SKIP() << "midnight passed during the test";
}
}  // namespace

void LetTheClockMoveOn() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

RunResult RunToday(const std::vector<WString>& args, const RunOptions& run) {
  RunResult result = RunOldsweep(args, run);
  // The day is compared after the run, which covers the time the run took. The result is returned
  // even when the test is now skipped, and the caller's body continues.
  SkipWhenMidnightPassed();
  return result;
}

RunResult Sweep(const WString& baseDir, const WString& pattern, int64_t minAge, const std::vector<WString>& options,
                const RunOptions& run) {
  // Directory and pattern are joined as they are: without its final separator, baseDir would run
  // into the pattern.
  std::vector<WString> args = {baseDir + pattern, Ascii(std::to_string(minAge))};
  args.insert(args.end(), options.begin(), options.end());
  return RunToday(args, run);
}

}  // namespace host
