// The end-to-end tests' view of a sweep: the report lines a run should write,
// the check of what it did write against them, the tree it leaves behind, and
// the few steps every sweep test takes to build a tree and run over it.
//
// Built on host.h and in the same namespace; a test source includes
// "support/report.h" and says `using namespace host;`. The check helpers use
// GoogleTest assertions themselves, so they are called from a test body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/host.h"

namespace host {

// --- Report lines --------------------------------------------------------------

/// ASCII text (digits, option names) as a WString, unit for byte.
WString Ascii(const std::string& text);

/// rel with '/' turned into the separator the program writes.
WString Native(const WString& rel);

/// The marker at the end of the line of an action that failed.
inline constexpr WCHAR kFailed[] = WIDE(" *** failed ***");

/// A file line: the age right-aligned in five characters, a blank, the name
/// relative to the base directory ('/' as separator), and the failure marker
/// when failed.
WString FileLine(int64_t age, const WString& rel, bool failed = false);

/// A removal line; relDir ends in '/'.
WString RdLine(const WString& relDir, bool failed = false);

/// The line of a run whose base directory held no entry the pattern matches.
WString NoMatchLine(const WString& pattern, const WString& baseDir);

// --- The streams ----------------------------------------------------------------

/// What standard output holds after the run wrote these lines in this order:
/// each line followed by kLineEnd, as OutBytes() (UTF-16LE on Windows, UTF-8 on
/// Linux), or under /ANSIout as Ansi().
std::string ReportBytes(const std::vector<WString>& lines);
std::string AnsiReportBytes(const std::vector<WString>& lines);

/// What the standard error stream holds after a run that ended with this
/// message: "Oldsweep - ", the text and a line feed, as OutBytes().
std::string MessageBytes(const WString& message);

/// Standard output cut into its lines (FromOutBytes(), each line without its
/// kLineEnd), so that a test can compare lines whatever the build's bytes; a
/// last piece without a line end is a line too.
std::vector<WString> OutputLines(const std::string& out);

/// Why a race test of the Windows build skips under Wine.
inline constexpr char kWineActsByPath[] =
    "Wine renames and deletes by the path it recorded when a handle was opened, not by the open object, so a "
    "directory swapped for a link mid-run redirects the act; the Windows build's race guarantees hold on Windows "
    "and are tested on Linux and in the in-process layer tests";

// --- Checks ------------------------------------------------------------------

/// Checks a run that ends with exit code 0 and nothing on the error stream,
/// whose standard output is exactly the expected lines, each as the build
/// writes them (ReportBytes()). The system's enumeration order is the program's order, so
/// lines may come in any order that a depth-first walk gives: the files of a
/// directory before the output of its subdirectories, and the removal line of
/// a directory after everything that belongs to it.
void ExpectReport(const RunResult& result, const std::vector<WString>& expected);

/// The tree below root, compared with the expected entries ('/' as separator,
/// a directory with a trailing '/'), in any order.
void ExpectTree(const WString& root, const std::vector<WString>& expected);

// --- Trees and runs --------------------------------------------------------------

/// A file with its directories created first, and its last-write stamp. A
/// failure fails the test (ASSERT_TRUE inside: only this helper returns).
void Put(const TempTree& tree, const WString& rel, std::optional<int64_t> write = std::nullopt,
         const std::string& content = "x");

/// A directory on another file system than the temporary one: the host's
/// choice, or under Wine the Linux tmpfs at /dev/shm through drive Z:; empty
/// when there is none.
WString OtherFsParent();

/// Waits until what the test changed so far counts as changed before a run
/// that starts next: a move never replaces a destination that changed at or
/// after its run's start, and the clocks that stamp files move in ticks of a
/// few milliseconds. For a destination file that is to be there before the run.
void LetTheClockMoveOn();

/// Runs oldsweep (RunOldsweep) for a test whose files are dated relative to
/// today. When the local day is no longer the one on which the running test
/// began, every age has shifted: the test is skipped ("midnight passed during
/// the test"), and the checks of this header do nothing from then on.
RunResult RunToday(const std::vector<WString>& args, const RunOptions& run = {});

/// Runs oldsweep on baseDir + pattern with the minimum age and the options
/// (RunToday).
/// baseDir ends in the separator (TempTree::RootDir(), TempTree::DirPath()).
RunResult Sweep(const WString& baseDir, const WString& pattern, int64_t minAge, const std::vector<WString>& options,
                const RunOptions& run = {});
/// The same over the root of the tree.
inline RunResult Sweep(const TempTree& tree, const WString& pattern, int64_t minAge,
                       const std::vector<WString>& options, const RunOptions& run = {}) {
  return Sweep(tree.RootDir(), pattern, minAge, options, run);
}

}  // namespace host
