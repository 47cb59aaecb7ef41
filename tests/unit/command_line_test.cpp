// Cutting the command line and reading it into the run's settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "oldsweep_version.h"
#include "run/command_line.h"
#include "run/path_queries.h"
#include "run/run_main.h"
#include "scratch.h"
#include "sweep/run_state.h"
#include "text/path_helpers.h"
#include "text/text_helpers.h"

namespace {

namespace fs = std::filesystem;

// Tests the way from a raw command line to the settings of a run. The first tests take the
// building blocks alone: cutting parameters, recognising and reading digits, lowering text and the
// help banner. ParseCommandLineTest then feeds whole lines through CutCommandLine() and
// ParseCommandLine(), which decide from the text alone. TakeSettingsTest passes the parsed
// settings on to TakeSettings(), which checks them against a real scratch directory. Both fixtures
// put a program name in front of the parameters, because CutCommandLine() drops the first one, and
// both start each call with fresh results.
std::vector<WString> CutAll(const WString& commandLine) {
  std::vector<WString> params;
  size_t position = 0;
  WString param;
  while (CutParameter(commandLine.c_str(), position, param)) params.push_back(param);
  return params;
}

struct CutCase {
  const char* commandLine;
  std::vector<std::string> params;
};

// The table pins rules that differ from the usual C runtime ones. A backslash does not escape a
// quote, so a quoted directory may end in one. A quote inside a word only switches quoting, so
// ab"cd"ef stays one parameter, but where the parameter began with a quote, the closing one ends
// it: "ab"cd gives two. Only blanks separate, not tabs, an unclosed quote runs to the end of the
// line, and a lone quote at the end gives an empty parameter.
TEST(CutParameter, FollowsTheProgramsOwnRules) {
  const CutCase cases[] = {
      {R"(prog C:\logs\*.log 30 /recurse)", {"prog", R"(C:\logs\*.log)", "30", "/recurse"}},
      {R"(prog "C:\my logs\*.log" 30)", {"prog", R"(C:\my logs\*.log)", "30"}},
      {R"(prog C:\my" "logs\*.log)", {"prog", R"(C:\my logs\*.log)"}},
      {R"(prog "C:\my logs\" 30)", {"prog", R"(C:\my logs\)", "30"}},
      {R"(prog "ab"cd)", {"prog", "ab", "cd"}},
      {R"(prog ab"cd"ef)", {"prog", "abcdef"}},
      {R"(prog "" 30)", {"prog", "", "30"}},
      {"prog   30  ", {"prog", "30"}},
      {"prog a\tb", {"prog", "a\tb"}},
      {"prog 30 \"", {"prog", "30", ""}},
      {R"(prog ab" c)", {"prog", "ab c"}},
      {R"("C:\Program Files\oldsweep.exe" x)", {R"(C:\Program Files\oldsweep.exe)", "x"}},
      {"", {}},
      {"   ", {}},
  };
  for (const CutCase& c : cases) {
    std::vector<WString> expected;
    for (const std::string& p : c.params) expected.push_back(W(p));
    EXPECT_EQ(CutAll(W(c.commandLine)), expected) << "command line: " << c.commandLine;
  }
}

// The empty parameter has to survive the cutting because the parse gives it a meaning: in first
// place it asks for the help, and after the age it ends the options.
TEST(CutCommandLine, SkipsTheProgramAndKeepsEmptyParameters) {
  EXPECT_EQ(CutCommandLine(W(R"(prog "" 30)").c_str()), (std::vector<WString>{W(""), W("30")}));
  EXPECT_EQ(CutCommandLine(W("prog").c_str()), std::vector<WString>{});
  EXPECT_EQ(CutCommandLine(W("").c_str()), std::vector<WString>{});
}

TEST(IsDigitString, EveryCharacterMustBeADigit) {
  EXPECT_FALSE(IsDigitString(W("")));
  EXPECT_TRUE(IsDigitString(W("007")));
  EXPECT_FALSE(IsDigitString(W("30d")));
  EXPECT_FALSE(IsDigitString(W("-1")));
  EXPECT_FALSE(IsDigitString(W("1.5")));
  // Length is no reason to refuse. The value would not fit an int64_t, but ParseDecimal() deals
  // with that by saturating.
  EXPECT_TRUE(IsDigitString(WString(5000, WIDE('9'))));
  // However long the digits before it, a letter makes it no age.
  EXPECT_FALSE(IsDigitString(WString(1000, WIDE('0')) + W("x")));
  EXPECT_FALSE(IsDigitString(WString(999, WIDE('9')) + W("x")));
}

// Reading stops at the first character that is no digit, so "30x5" gives 30, and refusing such
// text is left to IsDigitString(). The value ending in 807 is the largest int64_t. The next one,
// ending in 808, must stay at that limit, since wrapping would turn a huge age into a negative
// one.
TEST(ParseDecimal, ReadsLeadingDigitsAndSaturates) {
  EXPECT_EQ(ParseDecimal(W("007")), 7);
  EXPECT_EQ(ParseDecimal(W("30x5")), 30);
  EXPECT_EQ(ParseDecimal(W("9223372036854775807")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseDecimal(W("9223372036854775808")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseDecimal(W("99999999999999999999999")), std::numeric_limits<int64_t>::max());
}

TEST(ToLowerText, LowersACopy) {
  const WString text = W("/IncludeRHS");
  EXPECT_EQ(ToLowerText(text), W("/includerhs"));
  EXPECT_EQ(text, W("/IncludeRHS"));
  // Letters beyond ASCII are lowered too, here a Latin and a Greek one.
  EXPECT_EQ(ToLowerText(WIDE("\u00C4\u0394")), WString(WIDE("\u00E4\u03B4")));
}

TEST(HelpBanner, IsTheVersionLineAndSixteenLines) {
  const WString banner = HelpBanner();
  const WString eol = kLineEnd;
  // rfind() with position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(banner.rfind(W("ver. " OLDSWEEP_VERSION " "), 0), 0u);
  const size_t versionEnd = banner.find(eol);
  ASSERT_NE(versionEnd, WString::npos);
  // The version line is cut off first, so the counts below do not depend on the length of the
  // version.
  const WString help = banner.substr(versionEnd + eol.size());
  // 687 characters of text and 16 line ends.
  EXPECT_EQ(help.size(), 687u + 16u * eol.size());
  size_t lines = 0;
  // Each search resumes behind the line end just found, so a line end of two characters is counted
  // once.
  for (size_t at = help.find(eol); at != WString::npos; at = help.find(eol, at + eol.size())) ++lines;
  EXPECT_EQ(lines, 16u);
  EXPECT_EQ(help.substr(help.size() - eol.size()), eol);
  // No other line end hides in the text.
  for (const WCHAR c : help) {
    if (c == WIDE('\r') || c == WIDE('\n')) {
      EXPECT_NE(eol.find(c), WString::npos);
    }
  }
}

// Parses a command line in-process: text alone, nothing is looked up. What
// only the file system can tell is left in the settings for the run, whose
// verdicts the end-to-end tests check (CommandLineFailure, CommandLineFirstFault).
class ParseCommandLineTest : public ::testing::Test {
 protected:
  // Replaces settings_ as a whole, so a test can parse several lines in a row and look at the last
  // one only.
  int Parse(const WString& params) {
    settings_ = ParseCommandLine(CutCommandLine((W("oldsweep ") + params).c_str()));
    return settings_.ExitCode;
  }
  // Adds quotes without any escaping, so the text must hold no quote itself. A separator at its
  // end is fine, as a backslash does not escape the closing quote.
  WString Quoted(const WString& text) { return W("\"") + text + W("\""); }
  WString InDir(const std::string& name) { return dir_ + kPathSeparator + W(name); }

  // Never looked at: a directory that need not exist.
  const WString dir_ = WString(1, kPathSeparator) + W("oldsweep-parse") + kPathSeparator + W("logs");
  Settings settings_;
};

// Parameters are judged from left to right and the first fault decides, so "/foo /bar" names only
// /foo. "/?" asks for help in first place only: where the age belongs it counts as a missing age,
// and after the age it is an invalid option. A word without a slash is a syntax error instead, and
// both messages show the parameter in lower case. For /move, an empty parameter or an option in
// the target's place is the same as no target.
TEST_F(ParseCommandLineTest, RefusesWithTheFirstFailure) {
  struct Case {
    WString params;
    WString message;  // empty: the help banner
  };
  const WString fileSpec = Quoted(InDir("*.log"));
  const std::vector<Case> cases = {
      {W(""), W("")},
      {W("\"\""), W("")},
      {W("/?"), W("")},
      {W("/? 30 /recurse"), W("")},
      {Quoted(dir_ + kPathSeparator), W("File name or search pattern required")},
      {fileSpec, W("Age (number of days) required")},
      {fileSpec + W(" \"\""), W("Age (number of days) required")},
      {fileSpec + W(" /recurse 30"), W("Age (number of days) required")},
      {fileSpec + W(" /?"), W("Age (number of days) required")},
      {fileSpec + W(" 30d"), W("Age (number of days) required")},
      {fileSpec + W(" -1"), W("Age (number of days) required")},
      {fileSpec + W(" +1"), W("Age (number of days) required")},
      {fileSpec + W(" 1.5"), W("Age (number of days) required")},
      {fileSpec + W(" 30 40"), W("Syntax Error: 40")},
      {fileSpec + W(" 30 Recurse"), W("Syntax Error: recurse")},
      {fileSpec + W(" 30 /Foo"), W("Invalid option: /foo")},
      {fileSpec + W(" 30 /foo /bar"), W("Invalid option: /foo")},
      {fileSpec + W(" 30 /?"), W("Invalid option: /?")},
      {fileSpec + W(" 30 /recursex"), W("Invalid option: /recursex")},
      {fileSpec + W(" 30 /rec"), W("Invalid option: /rec")},
      {fileSpec + W(" 30 /move"), W("/move target? ")},
      {fileSpec + W(" 30 /move \"\""), W("/move target? ")},
      {fileSpec + W(" 30 /move /preview"), W("/move target? ")},
      {fileSpec + W(" 30 /move /?"), W("/move target? ")},
  };
  for (const Case& c : cases) {
    // The parameters here are plain ASCII, so copying them unit by unit into a narrow string loses
    // nothing.
    SCOPED_TRACE(std::string(c.params.begin(), c.params.end()));
    EXPECT_EQ(Parse(c.params), kExitBadCommandLine);
    EXPECT_EQ(settings_.Message, c.message.empty() ? HelpBanner() : c.message);
    // A refusal puts its text in Message. Answer is for requests that succeed and must stay empty.
    EXPECT_EQ(settings_.Answer, W(""));
  }
}

// A plain name might name a directory, and a /move target might be none:
// the parse keeps both for the run to look at, in the order given, and reads
// on; a fault further right is the parse's own, which the run reports only
// when the file system shows nothing earlier.
TEST_F(ParseCommandLineTest, LeavesWhatOnlyTheFileSystemCanTellToTheRun) {
  struct Case {
    WString params;
    bool mayNameDirectory;
    std::vector<WString> targets;
    WString message;  // empty: none, the parse succeeds
  };
  const WString sep(1, kPathSeparator);
  // Only a pattern without wildcards may name a directory, so "a.log" sets the flag and "a?.log"
  // does not. The flag is set even when the age is missing, because the run may have to report the
  // directory first. In the line with /foo, target "a" was read before the fault and is kept,
  // while "b" comes after it and is never recorded.
  const std::vector<Case> cases = {
      {Quoted(InDir("sub dir")) + W(" 30"), true, {}, W("")},
      {Quoted(InDir("sub dir")), true, {}, W("Age (number of days) required")},
      {Quoted(InDir("*.log")) + W(" 30"), false, {}, W("")},
      {Quoted(InDir("a?.log")) + W(" 30"), false, {}, W("")},
      {Quoted(InDir("a.log")) + W(" 30 /move ") + Quoted(InDir("missing")), true, {InDir("missing") + sep}, W("")},
      {Quoted(InDir("*.log")) + W(" 30 /move ") + Quoted(InDir("a")) + W(" /foo /move ") + Quoted(InDir("b")),
       false,
       {InDir("a") + sep},
       W("Invalid option: /foo")},
      {Quoted(InDir("*.log")) + W(" 30 /move ") + Quoted(InDir("a")) + W(" /move"),
       false,
       {InDir("a") + sep},
       W("/move target? ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.params.begin(), c.params.end()));
    EXPECT_EQ(Parse(c.params), c.message.empty() ? kExitDone : kExitBadCommandLine);
    EXPECT_EQ(settings_.Message, c.message);
    // The pattern comes before every fault in this table, so it counts as read even where the
    // parse fails.
    EXPECT_TRUE(settings_.SpecRead);
    EXPECT_EQ(settings_.PatternMayNameDirectory, c.mayNameDirectory);
    // Targets are given without a final separator here and are stored with one.
    EXPECT_EQ(settings_.MoveTargets, c.targets);
  }
}

// The run's look at what the parse left open, against a scratch directory:
// only refusals here, which hold nothing open (a target that is held stays
// held for the process; the end-to-end tests take those).
class TakeSettingsTest : public ScratchTest {
 protected:
  // Provides a directory with a blank in its name, which only works when quoted, and a file that
  // exists but is no directory. The temporary stream is closed at the end of its statement, so the
  // file is complete before a test runs.
  void SetUp() override {
    fs::create_directories(root_ / "sub dir");
    std::ofstream(root_ / "file.txt") << "x";
    dir_ = PathText(root_);
  }
  int Take(const WString& params) {
    // Both outputs are cleared before each call, so no message and no open directory from the
    // previous case can pass for a result of this one.
    run_ = RunState{};
    moveTarget_.reset();
    return TakeSettings(ParseCommandLine(CutCommandLine((W("oldsweep ") + params).c_str())), &run_, &moveTarget_);
  }
  WString Quoted(const WString& text) { return W("\"") + text + W("\""); }
  WString InDir(const std::string& name) { return dir_ + kPathSeparator + W(name); }

  WString dir_;
  RunState run_;
  os::DirectoryPtr moveTarget_;
};

// A fault found in the file system and one found in the text are ranked by their place on the
// line. With "/move missing /foo" the missing target is reported, with "/foo /move missing" the
// invalid option. An existing directory given as the pattern wins even over the missing age,
// because the pattern stands before it.
TEST_F(TakeSettingsTest, RefusesWhatTheFileSystemShowsBeforeLaterFaults) {
  struct Case {
    WString params;
    WString message;
  };
  const WString fileSpec = Quoted(InDir("*.log"));
  const std::vector<Case> cases = {
      {Quoted(dir_), W("File name or search pattern required")},
      {Quoted(InDir("sub dir")), W("File name or search pattern required")},
      {Quoted(InDir("sub dir")) + W(" 30 /move ") + Quoted(InDir("missing")),
       W("File name or search pattern required")},
      {fileSpec + W(" 30 /move ") + Quoted(InDir("file.txt")), W("/move target does not exist")},
      {fileSpec + W(" 30 /move ") + Quoted(InDir("missing")), W("/move target does not exist")},
      {fileSpec + W(" 30 /move ") + Quoted(InDir("missing")) + W(" /foo"), W("/move target does not exist")},
      {fileSpec + W(" 30 /foo /move ") + Quoted(InDir("missing")), W("Invalid option: /foo")},
      {fileSpec + W(" 30 40"), W("Syntax Error: 40")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.params.begin(), c.params.end()));
    EXPECT_EQ(Take(c.params), kExitBadCommandLine);
    EXPECT_EQ(run_.Message, c.message);
  }
  // The parse alone looks at nothing: an existing directory as the pattern and
  // a /move target that is a file pass it, for the run to refuse.
  const Settings unseen = ParseCommandLine(CutCommandLine(
      (W("oldsweep ") + Quoted(InDir("sub dir")) + W(" 30 /move ") + Quoted(InDir("file.txt"))).c_str()));
  EXPECT_EQ(unseen.ExitCode, kExitDone);
  EXPECT_EQ(unseen.Message, W(""));
  // The path is split at its last separator, so "sub dir" is taken as the pattern and its parent
  // as the directory.
  EXPECT_EQ(unseen.SpecDirectory, dir_ + kPathSeparator);
  // Nothing to look at: the base directory made absolute, the parse's verdict kept.
  EXPECT_EQ(Take(fileSpec + W(" 30 /recurse")), kExitDone);
  EXPECT_EQ(run_.Message, W(""));
  // A parse without open questions passes through TakeSettings() with its values intact:
  // SpecDirectory arrives as BaseDir, still with its final separator.
  EXPECT_EQ(run_.BaseDir, dir_ + kPathSeparator);
  EXPECT_EQ(run_.Pattern, W("*.log"));
  EXPECT_EQ(run_.Flags, OptRecurse);
}

TEST_F(ParseCommandLineTest, PlatformRequestsAnswerOnStandardOutput) {
  // Either constant may be null, and the lines below build strings from both.
  if (kHelpRequest == nullptr || kVersionRequest == nullptr) {
    GTEST_SKIP() << "this platform's commands take no such requests";
  }
  // The request is the first parameter; nothing after it is read.
  EXPECT_EQ(Parse(WString(kHelpRequest) + W(" 30 /foo")), kExitDone);
  EXPECT_EQ(settings_.Message, W(""));
  // The banner as /? shows it, then the platform's note, if any, line by line.
  WString note;
  // The note may be null too, which counts as empty. It is a narrow text with plain line feeds, so
  // each one is replaced by kLineEnd to match what the answer holds.
  for (const char* c = kHelpNote != nullptr ? kHelpNote : ""; *c != 0; ++c) {
    note += *c == '\n' ? WString(kLineEnd) : WString(1, static_cast<WCHAR>(*c));
  }
  // An answer carries the "Oldsweep - " prefix in its own text, whereas Message is compared
  // without it throughout these tests.
  EXPECT_EQ(settings_.Answer, W("Oldsweep - ") + HelpBanner() + note);
  EXPECT_EQ(Parse(WString(kVersionRequest) + W(" /foo")), kExitDone);
  EXPECT_EQ(settings_.Message, W(""));
  EXPECT_EQ(settings_.Answer, VersionText());
  EXPECT_EQ(VersionText().rfind(W("oldsweep " OLDSWEEP_VERSION) + kLineEnd, 0), 0u);
  // Anywhere else, or in another letter case, they are what any parameter is.
  const WString fileSpec = Quoted(InDir("*.log"));
  // After the age, the request is just a word that does not begin with a slash, hence a syntax
  // error and not an invalid option.
  EXPECT_EQ(Parse(fileSpec + W(" 30 ") + kHelpRequest), kExitBadCommandLine);
  EXPECT_EQ(settings_.Message, W("Syntax Error: ") + kHelpRequest);
  EXPECT_EQ(settings_.Answer, W(""));
  // Requests are matched with their letter case, so this one is taken as the file pattern, and
  // what is then missing is the age.
  EXPECT_EQ(Parse(W("--VERSION")), kExitBadCommandLine);
  EXPECT_EQ(settings_.Message, W("Age (number of days) required"));
  EXPECT_EQ(settings_.Answer, W(""));
}

TEST_F(ParseCommandLineTest, AcceptsSpecAgeAndOptions) {
  // Option names match in any letter case, and leading zeros do not matter to the age: "007" gives
  // 7.
  EXPECT_EQ(Parse(Quoted(InDir("*.log")) + W(" 007 /RECURSE /AnsiOut /IncludeRHS /created /modified")), kExitDone);
  EXPECT_EQ(settings_.Message, W(""));
  EXPECT_EQ(settings_.SpecDirectory, dir_ + kPathSeparator);
  EXPECT_EQ(settings_.Pattern, W("*.log"));
  EXPECT_EQ(settings_.MinAge, 7);
  EXPECT_EQ(settings_.Flags, OptRecurse | OptAnsiOut | OptIncludeReadOnly | OptIncludeHidden | OptIncludeSystem |
                                 OptCreated | OptModified);
}

TEST_F(ParseCommandLineTest, EachOptionSetsItsBits) {
  // Two entries set more than their own bit: /includeRHS stands for the three include options
  // together, and /subonly brings /recurse with it.
  const std::pair<const char*, OptionSet> table[] = {
      {"/preview", OptPreview},
      {"/includeRO", OptIncludeReadOnly},
      {"/includeH", OptIncludeHidden},
      {"/includeS", OptIncludeSystem},
      {"/includeRHS", OptIncludeReadOnly | OptIncludeHidden | OptIncludeSystem},
      {"/recurse", OptRecurse},
      {"/subonly", OptSubOnly | OptRecurse},
      {"/quiet", OptQuiet},
      {"/ANSIout", OptAnsiOut},
      {"/created", OptCreated},
      {"/modified", OptModified},
      {"/accessed", OptAccessed},
      {"/rd", OptRemoveEmptyDirs},
  };
  for (const auto& [name, bits] : table) {
    // Each option is given twice, since repeating one must neither fail nor change the result.
    // Flags is compared for equality, so a stray extra bit fails as well.
    EXPECT_EQ(Parse(Quoted(InDir("a.log")) + W(" 1 ") + W(name) + W(" ") + W(name)), kExitDone) << name;
    EXPECT_EQ(settings_.Flags, bits) << name;
  }
}

// A separator is added only where the target has none. The second parse passes one that already
// ends in it and must not get two.
TEST_F(ParseCommandLineTest, MoveTargetsGetASeparatorAndKeepTheirOrder) {
  const WString target = InDir("sub dir");
  EXPECT_EQ(Parse(Quoted(InDir("*.log")) + W(" 1 /move ") + Quoted(dir_) + W(" /move ") + Quoted(target)), kExitDone);
  EXPECT_EQ(settings_.Flags, OptMove);
  // Repeated /move options add up in the order given instead of the last one replacing the others.
  EXPECT_EQ(settings_.MoveTargets, (std::vector<WString>{dir_ + kPathSeparator, target + kPathSeparator}));
  EXPECT_EQ(Parse(Quoted(InDir("*.log")) + W(" 1 /move ") + Quoted(target + kPathSeparator)), kExitDone);
  EXPECT_EQ(settings_.MoveTargets, std::vector<WString>{target + kPathSeparator});
}

TEST_F(ParseCommandLineTest, AbsoluteMoveTargetsThatBeginWithASlash) {
  if (!kAbsolutePathsStartWithSlash) GTEST_SKIP() << "here a parameter beginning with a slash is an option";
  // Cutting removes the quotes, so the parse sees a parameter that begins with a slash just as an
  // option does. After /move it must still be taken as the target.
  EXPECT_EQ(Parse(Quoted(InDir("*.log")) + W(" 1 /move ") + Quoted(dir_)), kExitDone);
  EXPECT_EQ(settings_.MoveTargets, std::vector<WString>{dir_ + kPathSeparator});
  EXPECT_EQ(Parse(Quoted(InDir("*.log")) + W(" 1 /move /nonexistent-oldsweep-dir")), kExitDone);
  EXPECT_EQ(settings_.MoveTargets, std::vector<WString>{W("/nonexistent-oldsweep-dir/")});
}

// The invalid /foo stands behind the empty parameter, so the parse can only succeed if it stops
// there. The line also shows that 0 is a valid age.
TEST_F(ParseCommandLineTest, AnEmptyParameterEndsTheOptions) {
  EXPECT_EQ(Parse(Quoted(InDir("app.log")) + W(" 0 /preview \"\" /foo")), kExitDone);
  EXPECT_EQ(settings_.Flags, OptPreview);
  EXPECT_EQ(settings_.MinAge, 0);
  EXPECT_EQ(settings_.Pattern, W("app.log"));
}

// Thirty digits pass as an age and saturate at the largest int64_t, an age in days that no file
// reaches.
TEST_F(ParseCommandLineTest, AHugeAgeMeansNoFileIsOldEnough) {
  EXPECT_EQ(Parse(Quoted(InDir("*")) + W(" 123456789012345678901234567890")), kExitDone);
  EXPECT_EQ(settings_.MinAge, std::numeric_limits<int64_t>::max());
}

TEST(ResolveFullPath, KeepsAnEmptyPathAndRefusesNothingElse) {
  // An empty path stays empty and does not turn into the current directory.
  EXPECT_EQ(ResolveFullPath(W("")), W(""));
  const WString resolved = ResolveFullPath(W("x.log"));
  // Six is the length of a separator plus "x.log". A longer result shows that a directory was put
  // in front of the name.
  EXPECT_GT(resolved.size(), 6u);
  EXPECT_EQ(resolved.substr(resolved.size() - 6), WString(1, kPathSeparator) + W("x.log"));
  // Too long to be had whole: the path itself.
  const WString longPath = WString(kPathLimit + 10, WIDE('a'));
  // A path that cannot be resolved comes back unchanged, neither shortened nor empty.
  EXPECT_EQ(ResolveFullPath(longPath), longPath);
}

}  // namespace
