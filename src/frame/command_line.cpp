#include "frame/command_line.h"

#include <vector>

#include "frame/run_state.h"
#include "oldsweep_version.h"
#include "paths/path_helpers.h"
#include "paths/text_helpers.h"

namespace {

// The parameter cursor of the process: a position in the command line that
// the program cuts itself, or the index of the next argument that the system
// cut already.
const WCHAR* CommandLine = nullptr;
size_t CommandLinePosition = 0;
bool ProgramPathSkipped = false;
const std::vector<WString>* Arguments = nullptr;
size_t NextArgument = 1;
bool CursorStarted = false;

struct OptionName {
  const WCHAR* name;
  OptionSet bits;
};

// Whole names only, compared after lower-casing.
constexpr OptionName kOptionNames[] = {
    {WIDE("/preview"), OptPreview},
    {WIDE("/includero"), OptIncludeReadOnly},
    {WIDE("/includeh"), OptIncludeHidden},
    {WIDE("/includes"), OptIncludeSystem},
    {WIDE("/includerhs"), OptIncludeReadOnly | OptIncludeHidden | OptIncludeSystem},
    {WIDE("/recurse"), OptRecurse},
    {WIDE("/subonly"), OptSubOnly | OptRecurse},
    {WIDE("/quiet"), OptQuiet},
    {WIDE("/ansiout"), OptAnsiOut},
    {WIDE("/created"), OptCreated},
    {WIDE("/modified"), OptModified},
    {WIDE("/accessed"), OptAccessed},
    {WIDE("/rd"), OptRemoveEmptyDirs},
    {WIDE("/move"), OptMove},
};

const OptionName* FindOption(const WString& lowered) {
  for (const OptionName& option : kOptionNames) {
    if (lowered == option.name) return &option;
  }
  return nullptr;
}

// Each line ends in "\n", which becomes the platform's line end (kLineEnd).
constexpr char kVersionLine[] = "ver. " OLDSWEEP_VERSION " (c) Oldsweep contributors\n";
constexpr char kVersionText[] =
    "oldsweep " OLDSWEEP_VERSION
    "\n"
    "Copyright (c) The Oldsweep authors. Licensed under the MIT licence; there is no warranty.\n";
constexpr char kHelpText[] =
    "Deletes or moves files (path with file pattern) by age (number of days)\n"
    "- with UNICODE file name handling - \n"
    "Syntax:  Oldsweep filespec age [options]\n"
    "Options:\n"
    "  /created /accessed /modified (default) - file stamp used to evaluate age\n"
    "  /includeRO - include read-only files\n"
    "  /includeH  - include hidden files\n"
    "  /includeS  - include system files\n"
    "  /includeRHS -include read-only, hidden and system files\n"
    "  /recurse   - include subdirectories\n"
    "  /subonly   - /recurse excluding initial directory\n"
    "  /rd        - remove empty subdirectories \n"
    "  /move path - move files to specified path\n"
    "  /preview   - list, but no action\n"
    "  /quiet     - no output\n"
    "  /ANSIout   - ANSI (normal Windows) output instead of UTF-16\n";
static_assert(sizeof(kHelpText) - 1 == 703, "the help text is 687 characters and 16 line feeds");

// A /move target is refused when it is missing or when it can only be meant
// as an option. Where absolute paths begin with a slash, only the option names
// themselves (and "/?") are options.
bool IsMissingMoveTarget(const WString& target) {
  if (target.empty()) return true;
  if (!kAbsolutePathsStartWithSlash) return target[0] == WIDE('/');
  const WString lowered = ToLowerText(target);
  return lowered == WIDE("/?") || FindOption(lowered) != nullptr;
}

// The text with each "\n" turned into the platform's line end.
WString WithLineEnds(const char* text) {
  WString lines;
  for (WCHAR c : Widen(text)) {
    if (c == WIDE('\n')) {
      lines += kLineEnd;
    } else {
      lines += c;
    }
  }
  return lines;
}

void ReadOptions() {
  for (;;) {
    const WString option = ToLowerText(NextParameter());
    if (option.empty()) return;
    if (option[0] != WIDE('/')) {
      TheRun.Message = WIDE("Syntax Error: ") + option;
      return;
    }
    const OptionName* known = FindOption(option);
    if (known == nullptr) {
      TheRun.Message = WIDE("Invalid option: ") + option;
      return;
    }
    TheRun.Flags |= known->bits;
    if (known->bits != OptMove) continue;

    const WString target = NextParameter();
    if (IsMissingMoveTarget(target)) {
      TheRun.Message = WIDE("/move target? ");
      return;
    }
    TheRun.MoveTarget = target;
    if (TheRun.MoveTarget.back() != kPathSeparator) TheRun.MoveTarget += kPathSeparator;
    // The target is taken as the user named it, once: opened now and held, so
    // that nothing below it is reached through a link, and known by what it is
    // rather than by its spelling.
    if (!os::HoldDirectory(TheRun.MoveTarget.c_str(), &TheRun.MoveTargetId)) {
      TheRun.Message = WIDE("/move target does not exist");
      return;
    }
  }
}

}  // namespace

void ResetParameters(const WCHAR* commandLine) {
  CommandLine = commandLine;
  CommandLinePosition = 0;
  ProgramPathSkipped = false;
  Arguments = nullptr;
  CursorStarted = true;
}

bool CutParameter(const WCHAR* text, size_t& position, WString& param) {
  param.clear();
  size_t i = position;
  while (text[i] == WIDE(' ')) ++i;
  if (text[i] == 0) {
    position = i;
    return false;
  }
  if (text[i] == WIDE('"')) {
    ++i;
    while (text[i] != 0 && text[i] != WIDE('"')) param += text[i++];
    if (text[i] == WIDE('"')) ++i;
    position = i;
    return true;
  }
  bool quoted = false;
  while (text[i] != 0 && (quoted || text[i] != WIDE(' '))) {
    if (text[i] == WIDE('"')) {
      quoted = !quoted;
    } else {
      param += text[i];
    }
    ++i;
  }
  if (text[i] == WIDE(' ')) ++i;
  position = i;
  return true;
}

WString NextParameter() {
  if (!CursorStarted) {
    CursorStarted = true;
    Arguments = os::CommandLineArguments();
    if (Arguments == nullptr) CommandLine = os::GetCommandLineW();
  }
  // Where the system cut the command line, each argument is one parameter as
  // given: the shell has already removed the quotes that were its syntax.
  if (Arguments != nullptr) return NextArgument < Arguments->size() ? (*Arguments)[NextArgument++] : WString();
  WString param;
  if (!ProgramPathSkipped) {
    CutParameter(CommandLine, CommandLinePosition, param);
    ProgramPathSkipped = true;
  }
  if (!CutParameter(CommandLine, CommandLinePosition, param)) return WString();
  return param;
}

WString HelpBanner() { return WithLineEnds(kVersionLine) + WithLineEnds(kHelpText); }

WString VersionText() { return WithLineEnds(kVersionText); }

int ParseCommandLine() {
  TheRun.Message = HelpBanner();

  const WString fileSpec = NextParameter();
  if (fileSpec.empty() || fileSpec == WIDE("/?")) return kExitBadCommandLine;
  if (kHelpRequest != nullptr && fileSpec == kHelpRequest) {
    TheRun.Answer = WIDE("Oldsweep - ") + TheRun.Message;
    if (kHelpNote != nullptr) TheRun.Answer += WithLineEnds(kHelpNote);
    TheRun.Message.clear();
    return kExitDone;
  }
  if (kVersionRequest != nullptr && fileSpec == kVersionRequest) {
    TheRun.Answer = VersionText();
    TheRun.Message.clear();
    return kExitDone;
  }

  // Only the directory is made absolute: the pattern is the last component
  // exactly as typed, a final dot or blank included, which the system's path
  // handling would drop ("*." would become "*").
  const WString dir = DirectoryOfSpec(fileSpec);
  TheRun.BaseDir = ResolveBaseDir(dir);
  TheRun.Pattern = fileSpec.substr(dir.size());
  if (TheRun.Pattern.empty() ||
      (IsPlainFileName(TheRun.Pattern) && QueryPathSize(TheRun.BaseDir + TheRun.Pattern) == kPathIsDirectory)) {
    TheRun.Message = WIDE("File name or search pattern required");
    return kExitBadCommandLine;
  }

  const WString age = NextParameter();
  if (!IsDigitString(age)) {
    TheRun.Message = WIDE("Age (number of days) required");
    return kExitBadCommandLine;
  }
  TheRun.MinAge = ParseDecimal(age);
  TheRun.Message.clear();

  ReadOptions();
  return TheRun.Message.empty() ? kExitDone : kExitBadCommandLine;
}
