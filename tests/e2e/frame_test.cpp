// End-to-end tests of the program frame: the help banner, the command-line and
// base-directory messages, the no-match line and the encodings of both streams,
// byte for byte, from the real executable.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

constexpr char kHelpBanner[] =
    "Oldsweep - ver. 2.55 (c) Oldsweep contributors\r\n"
    "Deletes or moves files (path with file pattern) by age (number of days)\r\n"
    "- with UNICODE file name handling - \r\n"
    "Syntax:  Oldsweep filespec age [options]\r\n"
    "Options:\r\n"
    "  /created /accessed /modified (default) - file stamp used to evaluate age\r\n"
    "  /includeRO - include read-only files\r\n"
    "  /includeH  - include hidden files\r\n"
    "  /includeS  - include system files\r\n"
    "  /includeRHS -include read-only, hidden and system files\r\n"
    "  /recurse   - include subdirectories\r\n"
    "  /subonly   - /recurse excluding initial directory\r\n"
    "  /rd        - remove empty subdirectories \r\n"
    "  /move path - move files to specified path\r\n"
    "  /preview   - list, but no action\r\n"
    "  /quiet     - no output\r\n"
    "  /ANSIout   - ANSI (normal Windows) output instead of UTF-16\r\n"
    // The error writer's own line end.
    "\n";

// What the standard error stream holds for a message of the run.
std::string ErrorBytes(const WString& message) { return Utf16Le(WIDE("Oldsweep - ") + message + WIDE("\n")); }

WString NoMatchLine(const WString& pattern, const WString& baseDir) {
  return WIDE("No files matching \"") + pattern + WIDE("\" in ") + baseDir;
}

// The run wrote exactly this message and nothing on standard output.
void ExpectMessage(const RunResult& r, int exitCode, const WString& message) {
  EXPECT_EQ(r.exitCode, exitCode);
  EXPECT_EQ(r.out, "") << ShowUtf16Le(r.out);
  EXPECT_EQ(r.err, ErrorBytes(message)) << ShowUtf16Le(r.err);
}

// The run succeeded and wrote exactly these bytes on standard output.
void ExpectOutput(const RunResult& r, const std::string& out) {
  if (::testing::Test::IsSkipped()) return;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, out) << ShowUtf16Le(r.out);
  EXPECT_EQ(r.err, "") << ShowUtf16Le(r.err);
}

// --- The help banner ---------------------------------------------------------

TEST(HelpBanner, BannerTextIsTheDocumentedHelp) {
  // Guards the expectation itself: 16 help lines of 719 characters in all.
  const std::string banner = kHelpBanner;
  const size_t helpStart = banner.find("\r\n") + 2;
  const std::string help = banner.substr(helpStart, banner.size() - helpStart - 1);
  EXPECT_EQ(help.size(), 719u);
  size_t lines = 0;
  for (size_t at = help.find("\r\n"); at != std::string::npos; at = help.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 16u);
}

struct HelpCase {
  const char* name;
  std::vector<WString> args;
};
// The case name, also in the test names that ctest lists.
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpBannerRun : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpBannerRun, WritesPrefixAndBannerAsUtf16OnStandardErrorAndExits255) {
  const RunResult r = RunOldsweep(GetParam().args);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Utf16Le(Wide(kHelpBanner))) << ShowUtf16Le(r.err);
}

INSTANTIATE_TEST_SUITE_P(Requests, HelpBannerRun,
                         ::testing::Values(HelpCase{"NoParameters", {}}, HelpCase{"EmptyFirstParameter", {WIDE("")}},
                                           HelpCase{"EmptyFirstParameterBeforeMore", {WIDE(""), WIDE("30")}},
                                           HelpCase{"QuestionMark", {WIDE("/?")}},
                                           // Nothing after "/?" is read, not even a bad option.
                                           HelpCase{"QuestionMarkBeforeMore", {WIDE("/?"), WIDE("30"), WIDE("/foo")}}),
                         [](const ::testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

TEST(HelpBanner, HelpAliasCountsLikeQuestionMark) {
  if (kHelpAlias == nullptr) GTEST_SKIP() << "this build has no further help parameter";
  const RunResult r = RunOldsweep({kHelpAlias, WIDE("30")});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Utf16Le(Wide(kHelpBanner))) << ShowUtf16Le(r.err);
}

// --- Command-line failures -------------------------------------------------------

// A tree with a directory "sub", a file "file.txt" and nothing matching *.log.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree.Dir(WIDE("sub")));
    ASSERT_TRUE(tree.File(WIDE("file.txt"), "x"));
    fileSpec = tree.Path(WIDE("*.log"));
    inTree.workingDirectory = tree.Root();
  }
  TempTree tree;
  WString fileSpec;
  RunOptions inTree;
};

struct FailureCase {
  const char* name;
  // Parameters; "{filespec}" stands for the tree's *.log, "{root}" for the tree
  // itself, "{sub}", "{file}" and "{missing}" for entries of it.
  std::vector<WString> args;
  WString message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CommandLineFailure : public CommandLine, public ::testing::WithParamInterface<FailureCase> {
 protected:
  WString Expand(const WString& arg) const {
    if (arg == WIDE("{filespec}")) return fileSpec;
    if (arg == WIDE("{root}")) return tree.Root();
    if (arg == WIDE("{root/}")) return tree.RootDir();
    if (arg == WIDE("{sub}")) return tree.Path(WIDE("sub"));
    if (arg == WIDE("{file}")) return tree.Path(WIDE("file.txt"));
    if (arg == WIDE("{missing}")) return tree.Path(WIDE("missing"));
    return arg;
  }
};

TEST_P(CommandLineFailure, WritesTheMessageBehindThePrefixAndExits255) {
  std::vector<WString> args;
  for (const WString& arg : GetParam().args) args.push_back(Expand(arg));
  ExpectMessage(RunOldsweep(args, inTree), 255, GetParam().message);
}

const WString kPatternRequired = WIDE("File name or search pattern required");
const WString kAgeRequired = WIDE("Age (number of days) required");
const WString kTargetQuery = WIDE("/move target? ");
const WString kTargetMissing = WIDE("/move target does not exist");

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineFailure,
    ::testing::Values(
        // The filespec.
        FailureCase{"SpecIsExistingDirectory", {WIDE("{root}"), WIDE("30")}, kPatternRequired},
        FailureCase{"SpecIsExistingSubdirectory", {WIDE("{sub}"), WIDE("30")}, kPatternRequired},
        FailureCase{"SpecEndsInSeparator", {WIDE("{root/}"), WIDE("30")}, kPatternRequired},
        FailureCase{"RelativeSpecNamesDirectory", {WIDE("sub"), WIDE("30")}, kPatternRequired},
        // The age.
        FailureCase{"AgeMissing", {WIDE("{filespec}")}, kAgeRequired},
        FailureCase{"AgeEmpty", {WIDE("{filespec}"), WIDE("")}, kAgeRequired},
        FailureCase{"AgeWithUnit", {WIDE("{filespec}"), WIDE("30d")}, kAgeRequired},
        FailureCase{"AgeNegative", {WIDE("{filespec}"), WIDE("-1")}, kAgeRequired},
        FailureCase{"AgeWithPlus", {WIDE("{filespec}"), WIDE("+1")}, kAgeRequired},
        FailureCase{"AgeFraction", {WIDE("{filespec}"), WIDE("1.5")}, kAgeRequired},
        FailureCase{"AgeWithBlank", {WIDE("{filespec}"), WIDE("3 0")}, kAgeRequired},
        FailureCase{"AgeIsQuestionMark", {WIDE("{filespec}"), WIDE("/?")}, kAgeRequired},
        FailureCase{
            "NonDigitWithinTheFirstThousand", {WIDE("{filespec}"), WString(999, WIDE('0')) + WIDE("x")}, kAgeRequired},
        // However many digits come first: such an age must not pass for 0.
        FailureCase{
            "NonDigitAfterAThousandDigits", {WIDE("{filespec}"), WString(1000, WIDE('0')) + WIDE("x")}, kAgeRequired},
        FailureCase{"OptionBeforeAge", {WIDE("{filespec}"), WIDE("/recurse"), WIDE("30")}, kAgeRequired},
        // A first parameter that looks like a request for help but is none.
        FailureCase{"SlashHelpIsASpec", {WIDE("/help")}, kAgeRequired},
        FailureCase{"DashQuestionMarkIsASpec", {WIDE("-?")}, kAgeRequired},
        FailureCase{"PlainNameWithoutAge", {WIDE("app.log")}, kAgeRequired},
        FailureCase{"QuestionMarkWithMoreIsASpec", {WIDE("/?x")}, kAgeRequired},
        // Parameters after the age.
        FailureCase{"SecondAge", {WIDE("{filespec}"), WIDE("30"), WIDE("40")}, WIDE("Syntax Error: 40")},
        FailureCase{"OptionWithoutSlashLowerCased",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("Recurse")},
                    WIDE("Syntax Error: recurse")},
        FailureCase{
            "UnknownOptionLowerCased", {WIDE("{filespec}"), WIDE("30"), WIDE("/Foo")}, WIDE("Invalid option: /foo")},
        FailureCase{"OnlyTheFirstBadOption",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("/foo"), WIDE("/bar")},
                    WIDE("Invalid option: /foo")},
        FailureCase{"BadOptionAfterGoodOnes",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("/recurse"), WIDE("/quiet"), WIDE("/x")},
                    WIDE("Invalid option: /x")},
        FailureCase{"QuestionMarkAfterAge", {WIDE("{filespec}"), WIDE("30"), WIDE("/?")}, WIDE("Invalid option: /?")},
        FailureCase{"AbbreviatedOption", {WIDE("{filespec}"), WIDE("30"), WIDE("/rec")}, WIDE("Invalid option: /rec")},
        FailureCase{"OptionWithTrailingText",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("/recursex")},
                    WIDE("Invalid option: /recursex")},
        FailureCase{"QuietDoesNotSilenceMessages",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("/quiet"), WIDE("/foo")},
                    WIDE("Invalid option: /foo")},
        // The /move target.
        FailureCase{"MoveAtTheEnd", {WIDE("{filespec}"), WIDE("30"), WIDE("/move")}, kTargetQuery},
        FailureCase{"MoveEmptyTarget", {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("")}, kTargetQuery},
        FailureCase{
            "MoveTargetIsAnOption", {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("/preview")}, kTargetQuery},
        FailureCase{"MoveTargetIsAnOptionInUpperCase",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("/PREVIEW")},
                    kTargetQuery},
        FailureCase{
            "MoveTargetIsQuestionMark", {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("/?")}, kTargetQuery},
        FailureCase{
            "MoveTargetMissing", {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("{missing}")}, kTargetMissing},
        FailureCase{
            "MoveTargetIsAFile", {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("{file}")}, kTargetMissing},
        FailureCase{"MoveRelativeTargetMissing",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("nowhere")},
                    kTargetMissing},
        FailureCase{"SecondMoveTargetCounts",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("{sub}"), WIDE("/move"), WIDE("{missing}")},
                    kTargetMissing},
        FailureCase{"ErrorAfterGoodMove",
                    {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("{sub}"), WIDE("/bad")},
                    WIDE("Invalid option: /bad")}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(CommandLine, MoveTargetBeginningWithSlashIsAPathWhereAbsolutePathsDo) {
  // Where every absolute path begins with a slash, only "/?" and the option
  // names are refused as targets; elsewhere every "/..." is.
  const WString target = WIDE("/oldsweep-no-such-dir/x");
  ExpectMessage(RunOldsweep({fileSpec, WIDE("30"), WIDE("/move"), target}), 255,
                kAbsolutePathsStartWithSlash ? kTargetMissing : kTargetQuery);
}

TEST_F(CommandLine, AbsoluteExistingMoveTargetIsAccepted) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/move"), tree.Path(WIDE("sub"))}),
               Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/move"), tree.DirPath(WIDE("sub"))}),
               Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
}

TEST_F(CommandLine, RelativeMoveTargetIsResolvedAgainstTheWorkingDirectory) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/move"), WIDE("sub")}, inTree),
               Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
}

TEST_F(CommandLine, OptionNamesInAnyLetterCaseAreAccepted) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/RECURSE"), WIDE("/IncludeRHS"), WIDE("/Preview"),
                            WIDE("/includeRO"), WIDE("/includeH"), WIDE("/includeS"), WIDE("/subonly"),
                            WIDE("/CREATED"), WIDE("/modified"), WIDE("/Accessed"), WIDE("/rd"), WIDE("/recurse")}),
               Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
}

TEST_F(CommandLine, EmptyParameterEndsTheOptions) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE(""), WIDE("/foo")}),
               Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
}

TEST_F(CommandLine, AgesThatAreAccepted) {
  const std::string noMatch = Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n"));
  // Zero, leading zeros, a value beyond the signed 64-bit range (no file is
  // that old), and a thousand zeros.
  for (const WString& age :
       {WString(WIDE("0")), WString(WIDE("007")), WString(WIDE("99999999999999999999999")), WString(1000, WIDE('0'))}) {
    SCOPED_TRACE(Utf8(age.substr(0, 30)));
    ExpectOutput(RunOldsweep({fileSpec, age}), noMatch);
  }
}

TEST_F(CommandLine, HugeAgeSelectsNothing) {
  ASSERT_TRUE(tree.File(WIDE("old.log"), "x", StampFromUnixSeconds(0)));
  ExpectOutput(RunOldsweep({fileSpec, WIDE("99999999999999999999999")}), "");
  EXPECT_TRUE(Exists(tree.Path(WIDE("old.log"))));
}

// The program's own cutting of one command line (the Windows build; on Linux
// the shell has cut it already).
class RawCommandLine : public CommandLine {
 protected:
  void SetUp() override {
    if (!RawCommandLineAvailable()) GTEST_SKIP() << "this build receives its parameters already cut";
    CommandLine::SetUp();
  }
  RunResult RunTail(const WString& tail) {
    RunOptions options = inTree;
    options.commandLineTail = tail;
    return RunOldsweep({}, options);
  }
};

TEST_F(RawCommandLine, QuotesAndBlanksFollowTheProgramsRules) {
  ASSERT_TRUE(tree.Dir(WIDE("my logs")));
  // A backslash before the closing quote stays and the quote still closes.
  ExpectMessage(RunTail(WIDE(" \"") + tree.Path(WIDE("my logs")) + WIDE("\\\" 30")), 255, kPatternRequired);
  // A quoted section inside a token joins its blank to the token.
  // (Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for a literal + a temporary string.)
  WString quotedSection = WIDE(" ");
  quotedSection += tree.Path(WIDE("my\" \"logs"));
  quotedSection += WIDE(" 30");
  ExpectMessage(RunTail(quotedSection), 255, kPatternRequired);
  // Runs of blanks are one separator; blanks at the end yield nothing.
  ExpectMessage(RunTail(WIDE("   ") + fileSpec + WIDE("    30   /Foo   ")), 255, WIDE("Invalid option: /foo"));
  // A tab belongs to its token.
  ExpectMessage(RunTail(WIDE(" ") + fileSpec + WIDE(" 30\t/recurse")), 255, kAgeRequired);
  // Two quotes are an empty first parameter: the banner.
  const RunResult empty = RunTail(WIDE(" \"\" 30"));
  EXPECT_EQ(empty.exitCode, 255);
  EXPECT_EQ(empty.err, Utf16Le(Wide(kHelpBanner))) << ShowUtf16Le(empty.err);
  // A closing quote ends a token even without a blank after it.
  const std::string noMatch = Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n"));
  ExpectOutput(RunTail(WIDE(" \"") + fileSpec + WIDE("\"30")), noMatch);
  ExpectOutput(RunTail(WIDE(" \"") + fileSpec + WIDE("\"\"30\"")), noMatch);
  // A quote at the very end is an empty parameter, which ends the options.
  ExpectOutput(RunTail(WIDE(" ") + fileSpec + WIDE(" 30 \"")), noMatch);
}

// --- The base directory ------------------------------------------------------

TEST_F(CommandLine, MissingBaseDirectoryIsAnInvalidPath) {
  const WString missing = tree.DirPath(WIDE("missing"));
  ExpectMessage(RunOldsweep({missing + WIDE("*.log"), WIDE("30")}), 1, WIDE("Invalid path: ") + missing);
  // Deeper, relative, and under /quiet alike.
  const WString deeper = tree.DirPath(WIDE("missing/deeper"));
  ExpectMessage(RunOldsweep({deeper + WIDE("a.log"), WIDE("0"), WIDE("/quiet")}), 1, WIDE("Invalid path: ") + deeper);
  ExpectMessage(RunOldsweep({WIDE("missing") + Sep() + WIDE("*.log"), WIDE("30")}, inTree), 1,
                WIDE("Invalid path: ") + missing);
}

// A vertical bar does not end the directory part: the base directory is the
// one named, never an ancestor of it. Linux names may hold the bar; no Windows
// name can, so there the directory does not exist.
TEST_F(CommandLine, VerticalBarIsPartOfTheBaseDirectory) {
  const int64_t old = StampDaysAgo(40);
  ASSERT_TRUE(tree.File(WIDE("above.log"), "x", old));
  const WString base = tree.DirPath(WIDE("logs|2024"));
  const WString underBar = base + WIDE("*.log");
  if (kHasDriveLetters) {
    ExpectMessage(RunOldsweep({underBar, WIDE("30"), WIDE("/recurse")}), 1, WIDE("Invalid path: ") + base);
  } else {
    ASSERT_TRUE(tree.Dir(WIDE("logs|2024")));
    ASSERT_TRUE(tree.File(WIDE("logs|2024/in.log"), "x", old));
    const RunResult r = RunToday({underBar, WIDE("30"), WIDE("/recurse")});
    ExpectOutput(r, Utf16Le(FileLine(40, WIDE("in.log")) + WIDE("\r\n")));
    EXPECT_FALSE(Exists(tree.Path(WIDE("logs|2024/in.log"))));
  }
  EXPECT_TRUE(Exists(tree.Path(WIDE("above.log"))));
}

// The shell has already removed the quotes that were its syntax: a double
// quote left in an argument is part of a name.
TEST_F(CommandLine, DoubleQuoteInAnArgumentIsPartOfTheName) {
  if (RawCommandLineAvailable()) GTEST_SKIP() << "this build cuts its command line itself and removes every quote";
  const int64_t old = StampDaysAgo(40);
  ASSERT_TRUE(tree.Dir(WIDE("ab")));
  ASSERT_TRUE(tree.File(WIDE("ab/plain.log"), "x", old));
  ASSERT_TRUE(tree.Dir(WIDE("a\"b")));
  ASSERT_TRUE(tree.File(WIDE("a\"b/quoted.log"), "x", old));
  const RunResult r = RunToday({tree.DirPath(WIDE("a\"b")) + WIDE("*.log"), WIDE("30")});
  ExpectOutput(r, Utf16Le(FileLine(40, WIDE("quoted.log")) + WIDE("\r\n")));
  EXPECT_TRUE(Exists(tree.Path(WIDE("ab/plain.log"))));
  EXPECT_FALSE(Exists(tree.Path(WIDE("a\"b/quoted.log"))));
}

TEST_F(CommandLine, FileAsBaseDirectoryIsRefusedWithExitCode1) {
  // The attribute query of "file.txt" plus a separator either fails or names
  // a file; either way the run ends with its message and does not walk.
  const WString base = tree.DirPath(WIDE("file.txt"));
  const RunResult r = RunOldsweep({base + WIDE("*"), WIDE("0")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const bool invalid = r.err == ErrorBytes(WIDE("Invalid path: ") + base);
  const bool notDirectory = r.err == ErrorBytes(WIDE("This is not a directory: ") + base);
  EXPECT_TRUE(invalid || notDirectory) << ShowUtf16Le(r.err);
  EXPECT_TRUE(Exists(tree.Path(WIDE("file.txt"))));
}

TEST_F(CommandLine, BaseDirectoryThatIsAFileIsNotADirectory) {
  // Only a base directory whose attributes can be read although it is no
  // directory gives this message; find one that the system reports so.
  const WString base = tree.DirPath(WIDE("file.txt"));
  const DWORD attributes = Attributes(base);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    GTEST_SKIP() << "the attributes of a file named with a trailing separator cannot be read here, so "
                    "every such base directory is an invalid path";
  }
  ExpectMessage(RunOldsweep({base + WIDE("*.log"), WIDE("30")}), 1, WIDE("This is not a directory: ") + base);
}

// --- The no-match line and the encodings of standard output ------------------

TEST_F(CommandLine, NoMatchLineIsUtf16LeWithCrLf) {
  const RunResult r = RunOldsweep({fileSpec, WIDE("30")});
  ExpectOutput(r, Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
  // No byte-order mark, and the line end is 0D 00 0A 00.
  ASSERT_GE(r.out.size(), 4u);
  EXPECT_EQ(r.out.substr(0, 2), std::string("N\0", 2));
  EXPECT_EQ(r.out.substr(r.out.size() - 4), std::string("\r\0\n\0", 4));
}

TEST_F(CommandLine, NoMatchLineKeepsNonAsciiTextInUtf16) {
  const WString pattern = Wide("\xe6\x97\xa5\xe8\xaa\x8c-\xc3\xa4*.log");  // two CJK characters, a-umlaut
  ExpectOutput(RunOldsweep({tree.Path(pattern), WIDE("30")}),
               Utf16Le(NoMatchLine(pattern, tree.RootDir()) + WIDE("\r\n")));
}

TEST_F(CommandLine, NoMatchLineUnderAnsiOutIsAnsiBytes) {
  const RunResult r = RunOldsweep({fileSpec, WIDE("30"), WIDE("/ANSIout")});
  ExpectOutput(r, Ansi(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n");
}

// Redirected to a pipe whose reader reads only once the run has ended (a
// caller that collects the output afterwards): the run does not wait for its
// reader, since only a console is flushed after a line.
TEST_F(CommandLine, PipeReadOnlyAfterTheRunDoesNotHoldItUp) {
  ASSERT_TRUE(tree.File(WIDE("old.log"), "x", StampDaysAgo(10)));
  RunOptions late = inTree;
  late.readOutputAfterExit = true;
  const RunResult r = RunToday({fileSpec, WIDE("5"), WIDE("/preview")}, late);
  ExpectOutput(r, Utf16Le(WIDE("   10 old.log\r\n")));
}

TEST_F(CommandLine, AnsiOutConvertsNonAsciiTextByTheAnsiCodePage) {
  const WString pattern = Wide("\xc3\xa4\xe6\x97\xa5*.log");  // a-umlaut, a CJK character
  ExpectOutput(RunOldsweep({tree.Path(pattern), WIDE("30"), WIDE("/ansiout")}),
               Ansi(NoMatchLine(pattern, tree.RootDir()) + WIDE("\r\n")));
}

TEST_F(CommandLine, AnsiOutLeavesMessagesInUtf16) {
  ExpectMessage(RunOldsweep({fileSpec, WIDE("30"), WIDE("/ANSIout"), WIDE("/x")}), 255, WIDE("Invalid option: /x"));
  const WString missing = tree.DirPath(WIDE("missing"));
  ExpectMessage(RunOldsweep({missing + WIDE("*.log"), WIDE("30"), WIDE("/ANSIout")}), 1,
                WIDE("Invalid path: ") + missing);
}

TEST_F(CommandLine, QuietWritesNothing) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/quiet")}), "");
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/quiet"), WIDE("/ANSIout")}), "");
}

TEST_F(CommandLine, EntriesThatAreNoFilesDoNotMatch) {
  // A directory whose name matches is ruled out, so nothing matched.
  ASSERT_TRUE(tree.Dir(WIDE("dir.log")));
  ExpectOutput(RunOldsweep({fileSpec, WIDE("0")}), Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
}

TEST_F(CommandLine, MatchesTooYoungWriteNothing) {
  ASSERT_TRUE(tree.File(WIDE("new.log"), "x"));
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30")}), "");
  EXPECT_TRUE(Exists(tree.Path(WIDE("new.log"))));
}

TEST_F(CommandLine, PlainFileNameNeedNotExist) {
  ExpectOutput(RunOldsweep({tree.Path(WIDE("app.log")), WIDE("30")}),
               Utf16Le(NoMatchLine(WIDE("app.log"), tree.RootDir()) + WIDE("\r\n")));
}

TEST_F(CommandLine, RelativeSpecIsResolvedAgainstTheWorkingDirectory) {
  ExpectOutput(RunOldsweep({WIDE("*.log"), WIDE("30")}, inTree),
               Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
  ExpectOutput(RunOldsweep({WIDE("sub") + Sep() + WIDE("*.tmp"), WIDE("30")}, inTree),
               Utf16Le(NoMatchLine(WIDE("*.tmp"), tree.DirPath(WIDE("sub"))) + WIDE("\r\n")));
  ExpectOutput(RunOldsweep({WIDE("sub") + Sep() + WIDE("..") + Sep() + WIDE("*.log"), WIDE("30")}, inTree),
               Utf16Le(NoMatchLine(WIDE("*.log"), kHasDriveLetters ? tree.RootDir() : tree.DirPath(WIDE("sub/.."))) +
                       WIDE("\r\n")));
  if (kHasDriveLetters) {
    // "C:*.log": the current directory of that drive, the pattern after the colon.
    const WString driveRelative = tree.Root().substr(0, 2) + WIDE("*.log");
    ExpectOutput(RunOldsweep({driveRelative, WIDE("30")}, inTree),
                 Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
  }
}

TEST_F(CommandLine, BaseDirKeepsTheLetterCaseOfTheCommandLine) {
  ASSERT_TRUE(tree.Dir(WIDE("Mixed")));
  ExpectOutput(RunOldsweep({tree.Path(WIDE("Mixed/*.LOG")), WIDE("30")}),
               Utf16Le(NoMatchLine(WIDE("*.LOG"), tree.DirPath(WIDE("Mixed"))) + WIDE("\r\n")));
}

// --- A console on standard output or standard error ------------------------------

class ConsoleRun : public CommandLine {
 protected:
  void SetUp() override {
    if (!TerminalAvailable()) GTEST_SKIP() << "no console can be given to a child whose output is captured here";
    CommandLine::SetUp();
  }
};

TEST_F(ConsoleRun, ReportLineOnATerminalIsUtf8WithCrLf) {
  // A name with a character outside ASCII and a byte that is not UTF-8 at all:
  // both come back as the bytes of the name.
  const WString pattern = Wide("\xc3\xa4-\xff*.log");
  RunOptions options;
  options.stdoutIsTerminal = true;
  const RunResult r = RunOldsweep({tree.Path(pattern), WIDE("30")}, options);
  ExpectOutput(r, Utf8(NoMatchLine(pattern, tree.RootDir())) + "\r\n");
  EXPECT_NE(r.out.find("\xc3\xa4-\xff*.log"), std::string::npos);
}

TEST_F(ConsoleRun, AnsiOutOnATerminalWritesTheSameBytes) {
  RunOptions options;
  options.stdoutIsTerminal = true;
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/ANSIout")}, options),
               Utf8(NoMatchLine(WIDE("*.log"), tree.RootDir())) + "\r\n");
}

TEST_F(ConsoleRun, MessageOnATerminalIsUtf8WithLineFeed) {
  RunOptions options;
  options.stderrIsTerminal = true;
  const RunResult r = RunOldsweep({fileSpec, WIDE("30"), WIDE("/Foo")}, options);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Oldsweep - Invalid option: /foo\n");
  const RunResult help = RunOldsweep({}, options);
  EXPECT_EQ(help.exitCode, 255);
  EXPECT_EQ(help.err, kHelpBanner);
}

TEST_F(ConsoleRun, EachStreamIsJudgedByItself) {
  RunOptions options;
  options.stdoutIsTerminal = true;
  // Standard output is a terminal, the standard error stream a pipe.
  ExpectMessage(RunOldsweep({fileSpec, WIDE("30"), WIDE("/x")}, options), 255, WIDE("Invalid option: /x"));
  // And the reverse.
  RunOptions reverse;
  reverse.stderrIsTerminal = true;
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30")}, reverse),
               Utf16Le(NoMatchLine(WIDE("*.log"), tree.RootDir()) + WIDE("\r\n")));
}

}  // namespace
