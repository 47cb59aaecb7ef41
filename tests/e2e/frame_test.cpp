// End-to-end tests of the program frame: the help banner, the command-line and
// base-directory messages, the no-match line and the encodings of both streams,
// byte for byte, from the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "oldsweep_version.h"
#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

// The help banner's lines; the program ends each in its line end (kLineEnd).
constexpr const char* kHelpLines[] = {
    "Oldsweep - ver. " OLDSWEEP_VERSION " (c) Oldsweep contributors",
    "Deletes or moves files (path with file pattern) by age (number of days)",
    "- with UNICODE file name handling - ",
    "Syntax:  Oldsweep filespec age [options]",
    "Options:",
    "  /created /accessed /modified (default) - file stamp used to evaluate age",
    "  /includeRO - include read-only files",
    "  /includeH  - include hidden files",
    "  /includeS  - include system files",
    "  /includeRHS -include read-only, hidden and system files",
    "  /recurse   - include subdirectories",
    "  /subonly   - /recurse excluding initial directory",
    "  /rd        - remove empty subdirectories ",
    "  /move path - move files to specified path",
    "  /preview   - list, but no action",
    "  /quiet     - no output",
    "  /ANSIout   - ANSI (normal Windows) output instead of UTF-16",
};

// The banner as the program writes it, each line with its line end.
WString HelpBanner() {
  WString banner;
  for (const char* line : kHelpLines) banner += Wide(line) + kLineEnd;
  return banner;
}

// What the standard error stream holds after a request for help: the banner
// and the error writer's own line feed.
std::string HelpBannerBytes() { return OutBytes(HelpBanner() + WIDE("\n")); }

// The run wrote exactly this message and nothing on standard output.
void ExpectMessage(const RunResult& r, int exitCode, const WString& message) {
  EXPECT_EQ(r.exitCode, exitCode);
  EXPECT_EQ(r.out, "") << ShowOut(r.out);
  EXPECT_EQ(r.err, MessageBytes(message)) << ShowOut(r.err);
}

// The run succeeded and wrote exactly these bytes on standard output.
void ExpectOutput(const RunResult& r, const std::string& out) {
  if (::testing::Test::IsSkipped()) return;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, out) << ShowOut(r.out);
  EXPECT_EQ(r.err, "") << ShowOut(r.err);
}

// --- The help banner ---------------------------------------------------------

TEST(HelpBanner, BannerTextIsTheDocumentedHelp) {
  // Guards the expectation itself: 16 help lines of 687 characters in all
  // after the version line, without their line ends.
  size_t characters = 0;
  for (size_t i = 1; i < std::size(kHelpLines); ++i) characters += std::string(kHelpLines[i]).size();
  EXPECT_EQ(std::size(kHelpLines), 17u);
  EXPECT_EQ(characters, 687u);
}

struct HelpCase {
  const char* name;
  std::vector<WString> args;
};
// The case name, also in the test names that ctest lists.
void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpBannerRun : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpBannerRun, WritesPrefixAndBannerOnStandardErrorAndExits255) {
  const RunResult r = RunOldsweep(GetParam().args);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, HelpBannerBytes()) << ShowOut(r.err);
}

INSTANTIATE_TEST_SUITE_P(Requests, HelpBannerRun,
                         ::testing::Values(HelpCase{"NoParameters", {}}, HelpCase{"EmptyFirstParameter", {WIDE("")}},
                                           HelpCase{"EmptyFirstParameterBeforeMore", {WIDE(""), WIDE("30")}},
                                           HelpCase{"QuestionMark", {WIDE("/?")}},
                                           // Nothing after "/?" is read, not even a bad option.
                                           HelpCase{"QuestionMarkBeforeMore", {WIDE("/?"), WIDE("30"), WIDE("/foo")}}),
                         [](const ::testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

// --- The platform's own requests ------------------------------------------------

constexpr char kLicenceLine[] =
    "Copyright (c) The Oldsweep authors. Licensed under the MIT licence; there is no warranty.";

// What --help writes after the banner on Linux: the output, how options are
// written, the quoting of a pattern, --version.
constexpr const char* kLinuxHelpNote[] = {
    "",
    "On Linux:",
    "  The output is UTF-8 text with line feeds, whatever /ANSIout says.",
    "  Options are written with a slash, in any letter case: /preview, not --preview.",
    "  Quote the filespec, or the shell expands its pattern before Oldsweep sees it:",
    "    oldsweep '/var/log/myapp/*.log' 30 /recurse /rd",
    "  --version shows the version and the licence.",
};

TEST(PlatformRequests, HelpAndVersionAnswerOnStandardOutputWithExitCode0) {
  if (kHelpRequest == nullptr || kVersionRequest == nullptr) {
    GTEST_SKIP() << "this build's commands take no such requests: /? asks for help";
  }
  // The banner as /? shows it, byte for byte, then the note.
  WString help = HelpBanner();
  for (const char* line : kLinuxHelpNote) help += Wide(line) + kLineEnd;
  // Whatever follows the request is not read.
  for (const std::vector<WString>& args :
       {std::vector<WString>{kHelpRequest}, std::vector<WString>{kHelpRequest, WIDE("30"), WIDE("/foo")}}) {
    const RunResult r = RunOldsweep(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, OutBytes(help)) << ShowOut(r.out);
    EXPECT_EQ(r.err, "") << ShowOut(r.err);
  }
  for (const std::vector<WString>& args :
       {std::vector<WString>{kVersionRequest}, std::vector<WString>{kVersionRequest, WIDE("/?")}}) {
    const RunResult r = RunOldsweep(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, OutBytes(WIDE("oldsweep " OLDSWEEP_VERSION) + WString(kLineEnd) + Wide(kLicenceLine) + kLineEnd))
        << ShowOut(r.out);
    EXPECT_EQ(r.err, "") << ShowOut(r.err);
  }
}

TEST(PlatformRequests, AreParametersLikeAnyOtherWhereTheyAreNoRequest) {
  // Where the build takes no such requests, and anywhere but first, or in
  // another letter case, they are a filespec or an option like any other.
  if (kHelpRequest == nullptr) {
    for (const WCHAR* first : {WIDE("--help"), WIDE("--version")}) {
      const RunResult r = RunOldsweep({first});
      EXPECT_EQ(r.exitCode, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, MessageBytes(WIDE("Age (number of days) required"))) << ShowOut(r.err);
    }
    return;
  }
  const RunResult upper = RunOldsweep({WIDE("--HELP")});
  EXPECT_EQ(upper.exitCode, 255);
  EXPECT_EQ(upper.err, MessageBytes(WIDE("Age (number of days) required"))) << ShowOut(upper.err);
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const RunResult late = RunOldsweep({tree.Path(WIDE("*.log")), WIDE("30"), kVersionRequest});
  EXPECT_EQ(late.exitCode, 255);
  EXPECT_EQ(late.out, "");
  EXPECT_EQ(late.err, MessageBytes(WIDE("Syntax Error: ") + WString(kVersionRequest))) << ShowOut(late.err);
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

// Command lines with two faults, at least one of which only the file system
// can show (a filespec that names a directory, a /move target that is no
// directory, a base directory that is missing): the first fault from the left
// is the one reported, with its exit code. The base directory is looked at
// only after the whole command line has been read.
struct FirstFaultCase {
  const char* name;
  std::vector<WString> args;  // placeholders as in FailureCase, and "{missing/}*.log"
  int exitCode;
  WString message;  // "{missing/}" stands for the missing directory with its separator
};
void PrintTo(const FirstFaultCase& c, std::ostream* os) { *os << c.name; }

class CommandLineFirstFault : public CommandLine, public ::testing::WithParamInterface<FirstFaultCase> {
 protected:
  WString ExpandAll(const WString& text) const {
    const WString key = WIDE("{missing/}");
    const size_t at = text.find(key);
    if (at == WString::npos) {
      if (text == WIDE("{filespec}")) return fileSpec;
      if (text == WIDE("{sub}")) return tree.Path(WIDE("sub"));
      if (text == WIDE("{file}")) return tree.Path(WIDE("file.txt"));
      if (text == WIDE("{missing}")) return tree.Path(WIDE("missing"));
      return text;
    }
    return text.substr(0, at) + tree.DirPath(WIDE("missing")) + text.substr(at + key.size());
  }
};

TEST_P(CommandLineFirstFault, TheLeftmostFaultIsReported) {
  const FirstFaultCase& c = GetParam();
  std::vector<WString> args;
  for (const WString& arg : c.args) args.push_back(ExpandAll(arg));
  ExpectMessage(RunOldsweep(args, inTree), c.exitCode, ExpandAll(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineFirstFault,
    ::testing::Values(
        // A filespec that names a directory, then a fault further right.
        FirstFaultCase{"SpecIsDirectoryBeforeMissingAge", {WIDE("{sub}")}, 255, kPatternRequired},
        FirstFaultCase{"SpecIsDirectoryBeforeBadAge", {WIDE("{sub}"), WIDE("x")}, 255, kPatternRequired},
        FirstFaultCase{
            "SpecIsDirectoryBeforeBadOption", {WIDE("{sub}"), WIDE("30"), WIDE("/foo")}, 255, kPatternRequired},
        FirstFaultCase{"SpecIsDirectoryBeforeMissingTarget",
                       {WIDE("{sub}"), WIDE("30"), WIDE("/move"), WIDE("{missing}")},
                       255,
                       kPatternRequired},
        // A /move target that is no directory, then a fault further right.
        FirstFaultCase{"BadAgeBeforeMissingTarget",
                       {WIDE("{filespec}"), WIDE("x"), WIDE("/move"), WIDE("{missing}")},
                       255,
                       kAgeRequired},
        FirstFaultCase{"MissingTargetBeforeBadOption",
                       {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("{missing}"), WIDE("/foo")},
                       255,
                       kTargetMissing},
        FirstFaultCase{"BadOptionBeforeMissingTarget",
                       {WIDE("{filespec}"), WIDE("30"), WIDE("/foo"), WIDE("/move"), WIDE("{missing}")},
                       255,
                       WIDE("Invalid option: /foo")},
        FirstFaultCase{"FileAsTargetBeforeSyntaxError",
                       {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("{file}"), WIDE("40")},
                       255,
                       kTargetMissing},
        FirstFaultCase{"MissingTargetBeforeTargetQuery",
                       {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("{missing}"), WIDE("/move")},
                       255,
                       kTargetMissing},
        FirstFaultCase{"TargetQueryBeforeMissingTarget",
                       {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("/move"), WIDE("{missing}")},
                       255,
                       kTargetQuery},
        FirstFaultCase{"FirstOfTwoTargetsMissing",
                       {WIDE("{filespec}"), WIDE("30"), WIDE("/move"), WIDE("{missing}"), WIDE("/move"), WIDE("{sub}")},
                       255,
                       kTargetMissing},
        // A missing base directory counts only once the command line is read whole.
        FirstFaultCase{"BadAgeBeforeMissingBase", {WIDE("{missing/}*.log"), WIDE("x")}, 255, kAgeRequired},
        FirstFaultCase{"BadOptionBeforeMissingBase",
                       {WIDE("{missing/}*.log"), WIDE("30"), WIDE("/foo")},
                       255,
                       WIDE("Invalid option: /foo")},
        FirstFaultCase{"MissingTargetBeforeMissingBase",
                       {WIDE("{missing/}*.log"), WIDE("30"), WIDE("/move"), WIDE("{missing}")},
                       255,
                       kTargetMissing},
        FirstFaultCase{"MissingBaseWithGoodTarget",
                       {WIDE("{missing/}*.log"), WIDE("30"), WIDE("/move"), WIDE("{sub}")},
                       1,
                       WIDE("Invalid path: {missing/}")}),
    [](const ::testing::TestParamInfo<FirstFaultCase>& info) { return std::string(info.param.name); });

TEST_F(CommandLine, MoveTargetBeginningWithSlashIsAPathWhereAbsolutePathsDo) {
  // Where every absolute path begins with a slash, only "/?" and the option
  // names are refused as targets; elsewhere every "/..." is.
  const WString target = WIDE("/oldsweep-no-such-dir/x");
  ExpectMessage(RunOldsweep({fileSpec, WIDE("30"), WIDE("/move"), target}), 255,
                kAbsolutePathsStartWithSlash ? kTargetMissing : kTargetQuery);
}

TEST_F(CommandLine, AbsoluteExistingMoveTargetIsAccepted) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/move"), tree.Path(WIDE("sub"))}),
               ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/move"), tree.DirPath(WIDE("sub"))}),
               ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
}

TEST_F(CommandLine, RelativeMoveTargetIsResolvedAgainstTheWorkingDirectory) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/move"), WIDE("sub")}, inTree),
               ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
}

TEST_F(CommandLine, OptionNamesInAnyLetterCaseAreAccepted) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/RECURSE"), WIDE("/IncludeRHS"), WIDE("/Preview"),
                            WIDE("/includeRO"), WIDE("/includeH"), WIDE("/includeS"), WIDE("/subonly"),
                            WIDE("/CREATED"), WIDE("/modified"), WIDE("/Accessed"), WIDE("/rd"), WIDE("/recurse")}),
               ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
}

TEST_F(CommandLine, EmptyParameterEndsTheOptions) {
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE(""), WIDE("/foo")}),
               ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
}

TEST_F(CommandLine, AgesThatAreAccepted) {
  const std::string noMatch = ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())});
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
  EXPECT_EQ(empty.err, HelpBannerBytes()) << ShowOut(empty.err);
  // A closing quote ends a token even without a blank after it.
  const std::string noMatch = ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())});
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

// A base directory that can be queried but whose listing cannot be opened is
// no base to sweep: the run ends with the base directory's message and exit
// code 1, writes nothing on standard output and changes nothing, whatever the
// pattern and options (a "No files matching" line with exit code 0 would tell
// a scheduled job that lost its permission that all is well). On Linux another
// user's directory that a run without privileges may not read (mode 700) or
// only enter (711); on Windows one that another program holds open sharing
// nothing.
TEST_F(CommandLine, BaseDirectoryThatCannotBeListedIsAnInvalidPath) {
  const int64_t old = StampDaysAgo(40);
  Put(tree, WIDE("locked/a.log"), old);
  Put(tree, WIDE("locked/sub/b.log"), old);
  const WString locked = tree.Path(WIDE("locked"));
  const WString base = tree.DirPath(WIDE("locked"));
  RunOptions run;
  OpenFileHold hold;
  std::vector<unsigned> modes = {0};
  if (UnprivilegedRunAvailable()) {
    ASSERT_TRUE(SetPermissionBits(tree.Root(), 0755));
    run.asUnprivilegedUser = true;
    modes = {0700, 0711};
  } else {
    hold = HoldOpenSharingNothing(locked);
    if (!hold) {
      GTEST_SKIP() << "needs a run as another user than root (setpriv, the user nobody), for whom permission bits "
                      "hold, or a directory held open sharing nothing (Windows)";
    }
  }
  const std::vector<std::vector<WString>> runs = {
      {base + WIDE("*.log"), WIDE("30")},
      {base + WIDE("*.log"), WIDE("30"), WIDE("/recurse"), WIDE("/rd")},
      {base + WIDE("a.log"), WIDE("0"), WIDE("/preview")},
      {base + WIDE("*"), WIDE("0"), WIDE("/subonly"), WIDE("/quiet")},
  };
  for (const unsigned mode : modes) {
    if (mode != 0) {
      ASSERT_TRUE(SetPermissionBits(locked, mode));
    }
    for (const std::vector<WString>& args : runs) {
      SCOPED_TRACE(Utf8(args[0]) + " mode 0" + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                   std::to_string(mode & 7));
      ExpectMessage(RunOldsweep(args, run), 1, WIDE("Invalid path: ") + base);
    }
  }
  hold.Release();
  SetPermissionBits(locked, 0755);
  EXPECT_TRUE(Exists(tree.Path(WIDE("locked/a.log"))));
  EXPECT_TRUE(Exists(tree.Path(WIDE("locked/sub/b.log"))));
}

// A subdirectory that cannot be listed is no failed action: under /recurse
// its pass ends without a line and the rest of the walk goes on. Under /rd its
// removal is tried like any other, and since it still holds its files the
// removal fails on its line, and it keeps the directory above it.
TEST(Walk, SubdirectoryThatCannotBeListedEndsItsPassWithoutALine) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(40);
  Put(tree, WIDE("a.log"), old);
  Put(tree, WIDE("d/locked/b.log"), old);
  Put(tree, WIDE("e/c.log"), old);
  RunOptions run;
  OpenFileHold hold;
  if (UnprivilegedRunAvailable()) {
    for (const WString& dir : {tree.Root(), tree.Path(WIDE("d")), tree.Path(WIDE("e"))}) {
      ASSERT_TRUE(SetPermissionBits(dir, 0777));
    }
    ASSERT_TRUE(SetPermissionBits(tree.Path(WIDE("d/locked")), 0700));
    run.asUnprivilegedUser = true;
  } else {
    hold = HoldOpenSharingNothing(tree.Path(WIDE("d/locked")));
    if (!hold) {
      GTEST_SKIP() << "needs a run as another user than root (setpriv, the user nobody), for whom permission bits "
                      "hold, or a directory held open sharing nothing (Windows)";
    }
  }
  const WString spec = tree.Path(WIDE("*.log"));
  const RunResult listed = RunToday({spec, WIDE("30"), WIDE("/recurse"), WIDE("/preview")}, run);
  const RunResult removed = RunToday({spec, WIDE("30"), WIDE("/recurse"), WIDE("/rd")}, run);
  hold.Release();
  SetPermissionBits(tree.Path(WIDE("d/locked")), 0755);
  ExpectReport(listed, {FileLine(40, WIDE("a.log")), FileLine(40, WIDE("e/c.log"))});
  ExpectReport(removed, {FileLine(40, WIDE("a.log")), FileLine(40, WIDE("e/c.log")), RdLine(WIDE("e/")),
                         RdLine(WIDE("d/locked/"), true)});
  EXPECT_TRUE(Exists(tree.Path(WIDE("d/locked/b.log"))));
  EXPECT_FALSE(Exists(tree.Path(WIDE("e"))));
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
    ExpectOutput(r, ReportBytes({FileLine(40, WIDE("in.log"))}));
    EXPECT_FALSE(Exists(tree.Path(WIDE("logs|2024/in.log"))));
  }
  EXPECT_TRUE(Exists(tree.Path(WIDE("above.log"))));
}

// The base directory is the one typed, to its last character: a directory
// part whose last name ends in a blank or a dot is never its sibling without
// them (the system's path rules drop those from a last component). Where
// there is no such directory the run ends with the message; where there is
// one, the run works in it.
TEST_F(CommandLine, BaseDirectoryEndingInABlankOrADotIsTheOneTyped) {
  const int64_t old = StampDaysAgo(40);
  ASSERT_TRUE(tree.Dir(WIDE("x")));
  ASSERT_TRUE(tree.File(WIDE("x/b.log"), "x", old));
  for (const WString name : {WIDE("x "), WIDE("x. "), WIDE("x."), WIDE("x .")}) {
    const WString base = tree.DirPath(name);
    SCOPED_TRACE(Utf8(base));
    ExpectMessage(RunOldsweep({base + WIDE("*.log"), WIDE("30")}), 1, WIDE("Invalid path: ") + base);
    ExpectMessage(RunOldsweep({name + Sep() + WIDE("*.log"), WIDE("30")}, inTree), 1, WIDE("Invalid path: ") + base);
  }
  EXPECT_TRUE(Exists(tree.Path(WIDE("x/b.log"))));

  ASSERT_TRUE(tree.Dir(WIDE("x ")));
  ASSERT_TRUE(tree.File(WIDE("x /c.log"), "x", old));
  ExpectOutput(RunToday({tree.DirPath(WIDE("x ")) + WIDE("*.log"), WIDE("30")}),
               ReportBytes({FileLine(40, WIDE("c.log"))}));
  EXPECT_FALSE(Exists(tree.Path(WIDE("x /c.log"))));
  EXPECT_TRUE(Exists(tree.Path(WIDE("x/b.log"))));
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
  ExpectOutput(r, ReportBytes({FileLine(40, WIDE("quoted.log"))}));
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
  const bool invalid = r.err == MessageBytes(WIDE("Invalid path: ") + base);
  const bool notDirectory = r.err == MessageBytes(WIDE("This is not a directory: ") + base);
  EXPECT_TRUE(invalid || notDirectory) << ShowOut(r.err);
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

TEST_F(CommandLine, NoMatchLineIsInTheStreamsOwnBytes) {
  const RunResult r = RunOldsweep({fileSpec, WIDE("30")});
  ExpectOutput(r, ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
  if (kStreamsTakeUtf16) {
    // No byte-order mark, and the line end is 0D 00 0A 00.
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.substr(0, 2), std::string("N\0", 2));
    EXPECT_EQ(r.out.substr(r.out.size() - 4), std::string("\r\0\n\0", 4));
  } else {
    // Plain UTF-8 text ending in a line feed alone.
    EXPECT_EQ(r.out, "No files matching \"*.log\" in " + Utf8(tree.RootDir()) + "\n");
  }
}

// Where the streams take UTF-8 (Linux), both streams are text with line feeds
// alone whatever they are connected to, /ANSIout changes no byte, and a name
// that is no valid UTF-8 comes out as the bytes it is.
TEST_F(CommandLine, Utf8StreamsHoldTextWithLineFeeds) {
  if (kStreamsTakeUtf16) GTEST_SKIP() << "this build writes UTF-16LE on a stream that is no console";
  const std::string name = "\xc3\xa4-\xff\xfe.log";  // a-umlaut, then two bytes that are no UTF-8
  ASSERT_TRUE(tree.File(Wide(name), "x", StampDaysAgo(40)));
  const RunResult plain = RunToday({fileSpec, WIDE("30"), WIDE("/preview")});
  ExpectOutput(plain, "   40 " + name + "\n");
  ExpectOutput(RunToday({fileSpec, WIDE("30"), WIDE("/preview"), WIDE("/ANSIout")}), plain.out);
  const std::string noMatch = "No files matching \"\xff*.txt\" in " + Utf8(tree.RootDir()) + "\n";
  ExpectOutput(RunOldsweep({tree.Path(Wide("\xff*.txt")), WIDE("30")}), noMatch);
  ExpectOutput(RunOldsweep({tree.Path(Wide("\xff*.txt")), WIDE("30"), WIDE("/ANSIout")}), noMatch);

  const RunResult bad = RunOldsweep({fileSpec, WIDE("30"), Wide("/F\xc3\xb6\xff")});
  EXPECT_EQ(bad.exitCode, 255);
  EXPECT_EQ(bad.err, "Oldsweep - Invalid option: /f\xc3\xb6\xff\n");
  const RunResult missing = RunOldsweep({tree.Path(WIDE("missing/*.log")), WIDE("30"), WIDE("/ANSIout")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "Oldsweep - Invalid path: " + Utf8(tree.DirPath(WIDE("missing"))) + "\n");
  const RunResult help = RunOldsweep({WIDE("/?")});
  EXPECT_EQ(help.exitCode, 255);
  EXPECT_EQ(help.err.find('\r'), std::string::npos);
  EXPECT_EQ(help.err.rfind("Oldsweep - ver. 2.55 ", 0), 0u);
  EXPECT_TRUE(help.err.ends_with("instead of UTF-16\n\n")) << help.err;
}

TEST_F(CommandLine, NoMatchLineKeepsNonAsciiText) {
  const WString pattern = Wide("\xe6\x97\xa5\xe8\xaa\x8c-\xc3\xa4*.log");  // two CJK characters, a-umlaut
  ExpectOutput(RunOldsweep({tree.Path(pattern), WIDE("30")}), ReportBytes({NoMatchLine(pattern, tree.RootDir())}));
}

TEST_F(CommandLine, NoMatchLineUnderAnsiOutIsAnsiBytes) {
  const RunResult r = RunOldsweep({fileSpec, WIDE("30"), WIDE("/ANSIout")});
  ExpectOutput(r, AnsiReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(Ansi(kLineEnd))) << r.out;
}

// Redirected to a pipe whose reader reads only once the run has ended (a
// caller that collects the output afterwards): the run does not wait for its
// reader, since only a console is flushed after a line.
TEST_F(CommandLine, PipeReadOnlyAfterTheRunDoesNotHoldItUp) {
  ASSERT_TRUE(tree.File(WIDE("old.log"), "x", StampDaysAgo(10)));
  RunOptions late = inTree;
  late.readOutputAfterExit = true;
  const RunResult r = RunToday({fileSpec, WIDE("5"), WIDE("/preview")}, late);
  ExpectOutput(r, ReportBytes({WIDE("   10 old.log")}));
}

TEST_F(CommandLine, AnsiOutConvertsNonAsciiTextByTheAnsiCodePage) {
  const WString pattern = Wide("\xc3\xa4\xe6\x97\xa5*.log");  // a-umlaut, a CJK character
  ExpectOutput(RunOldsweep({tree.Path(pattern), WIDE("30"), WIDE("/ansiout")}),
               AnsiReportBytes({NoMatchLine(pattern, tree.RootDir())}));
}

// The lines of the files of a chain of directories, by turns with names that
// are not ASCII and names that are: each line carries its own directory's
// path, in the default output and under /ANSIout, listed and deleted alike.
TEST_F(CommandLine, FileLinesCarryTheirOwnDirectorysPathInEveryEncoding) {
  const WString s = Sep();
  const WString umlaut = Wide("\xc3\xa4");               // a-umlaut
  const WString cjk = Wide("\xe6\x97\xa5\xe8\xaa\x8c");  // two CJK characters
  const std::vector<WString> dirs = {umlaut, umlaut + s + cjk, umlaut + s + cjk + s + WIDE("x"),
                                     umlaut + s + cjk + s + WIDE("x") + s + umlaut + cjk};
  ASSERT_TRUE(tree.File(WIDE("r.log"), "x", StampDaysAgo(40)));
  std::vector<WString> lines = {FileLine(40, WIDE("r.log"))};
  for (size_t i = 0; i < dirs.size(); ++i) {
    ASSERT_TRUE(tree.Dir(dirs[i]));
    const WString file = dirs[i] + s + (i % 2 ? cjk : WIDE("f")) + WIDE(".log");
    ASSERT_TRUE(tree.File(file, "x", StampDaysAgo(41 + static_cast<int>(i))));
    lines.push_back(FileLine(41 + static_cast<int64_t>(i), file));
  }
  ExpectOutput(RunToday({fileSpec, WIDE("30"), WIDE("/recurse"), WIDE("/preview")}), ReportBytes(lines));
  ExpectOutput(RunToday({fileSpec, WIDE("30"), WIDE("/recurse"), WIDE("/preview"), WIDE("/ANSIout")}),
               AnsiReportBytes(lines));
  ExpectOutput(RunToday({fileSpec, WIDE("30"), WIDE("/recurse"), WIDE("/ANSIout")}), AnsiReportBytes(lines));
  // The tree after: the files deleted, every directory kept.
  std::vector<WString> after = {WIDE("file.txt"), WIDE("sub") + s};
  for (const WString& d : dirs) after.push_back(d + s);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(tree.List(), after);
}

TEST_F(CommandLine, AnsiOutLeavesMessagesAsTheyAre) {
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
  ExpectOutput(RunOldsweep({fileSpec, WIDE("0")}), ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
}

TEST_F(CommandLine, MatchesTooYoungWriteNothing) {
  ASSERT_TRUE(tree.File(WIDE("new.log"), "x"));
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30")}), "");
  EXPECT_TRUE(Exists(tree.Path(WIDE("new.log"))));
}

TEST_F(CommandLine, PlainFileNameNeedNotExist) {
  ExpectOutput(RunOldsweep({tree.Path(WIDE("app.log")), WIDE("30")}),
               ReportBytes({NoMatchLine(WIDE("app.log"), tree.RootDir())}));
}

TEST_F(CommandLine, RelativeSpecIsResolvedAgainstTheWorkingDirectory) {
  ExpectOutput(RunOldsweep({WIDE("*.log"), WIDE("30")}, inTree),
               ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
  ExpectOutput(RunOldsweep({WIDE("sub") + Sep() + WIDE("*.tmp"), WIDE("30")}, inTree),
               ReportBytes({NoMatchLine(WIDE("*.tmp"), tree.DirPath(WIDE("sub")))}));
  ExpectOutput(
      RunOldsweep({WIDE("sub") + Sep() + WIDE("..") + Sep() + WIDE("*.log"), WIDE("30")}, inTree),
      ReportBytes({NoMatchLine(WIDE("*.log"), kHasDriveLetters ? tree.RootDir() : tree.DirPath(WIDE("sub/..")))}));
  if (kHasDriveLetters) {
    // "C:*.log": the current directory of that drive, the pattern after the colon.
    const WString driveRelative = tree.Root().substr(0, 2) + WIDE("*.log");
    ExpectOutput(RunOldsweep({driveRelative, WIDE("30")}, inTree),
                 ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
  }
}

TEST_F(CommandLine, BaseDirKeepsTheLetterCaseOfTheCommandLine) {
  ASSERT_TRUE(tree.Dir(WIDE("Mixed")));
  ExpectOutput(RunOldsweep({tree.Path(WIDE("Mixed/*.LOG")), WIDE("30")}),
               ReportBytes({NoMatchLine(WIDE("*.LOG"), tree.DirPath(WIDE("Mixed")))}));
}

// --- A console on standard output or standard error ------------------------------

class ConsoleRun : public CommandLine {
 protected:
  void SetUp() override {
    if (!TerminalAvailable()) GTEST_SKIP() << "no console can be given to a child whose output is captured here";
    CommandLine::SetUp();
  }
};

TEST_F(ConsoleRun, ReportLineOnATerminalIsUtf8WithLineFeed) {
  // A name with a character outside ASCII and a byte that is not UTF-8 at all:
  // both come back as the bytes of the name.
  const WString pattern = Wide("\xc3\xa4-\xff*.log");
  RunOptions options;
  options.stdoutIsTerminal = true;
  const RunResult r = RunOldsweep({tree.Path(pattern), WIDE("30")}, options);
  ExpectOutput(r, Utf8(NoMatchLine(pattern, tree.RootDir())) + "\n");
  EXPECT_NE(r.out.find("\xc3\xa4-\xff*.log"), std::string::npos);
}

TEST_F(ConsoleRun, AnsiOutOnATerminalWritesTheSameBytes) {
  RunOptions options;
  options.stdoutIsTerminal = true;
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30"), WIDE("/ANSIout")}, options),
               Utf8(NoMatchLine(WIDE("*.log"), tree.RootDir())) + "\n");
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
  EXPECT_EQ(help.err, Utf8(HelpBanner()) + "\n");
}

TEST_F(ConsoleRun, EachStreamIsJudgedByItself) {
  RunOptions options;
  options.stdoutIsTerminal = true;
  // Standard output is a terminal, the standard error stream a pipe.
  ExpectMessage(RunOldsweep({fileSpec, WIDE("30"), WIDE("/x")}, options), 255, WIDE("Invalid option: /x"));
  // And the reverse.
  RunOptions reverse;
  reverse.stderrIsTerminal = true;
  ExpectOutput(RunOldsweep({fileSpec, WIDE("30")}, reverse), ReportBytes({NoMatchLine(WIDE("*.log"), tree.RootDir())}));
}

}  // namespace
