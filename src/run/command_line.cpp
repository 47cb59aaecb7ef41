#include "run/command_line.h"

#include <utility>
#include <vector>

#include "oldsweep_version.h"
#include "text/path_helpers.h"
#include "text/text_helpers.h"

namespace {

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

// Reads the options after the age into settings, up to the first fault (in
// Message) or the first empty parameter.
void ReadOptions(const std::vector<WString>& parameters, size_t next, Settings& settings) {
  auto nextParameter = [&]() { return next < parameters.size() ? parameters[next++] : WString(); };
  for (;;) {
    const WString option = ToLowerText(nextParameter());
    if (option.empty()) return;
    if (option[0] != WIDE('/')) {
      settings.Message = WIDE("Syntax Error: ") + option;
      return;
    }
    const OptionName* known = FindOption(option);
    if (known == nullptr) {
      settings.Message = WIDE("Invalid option: ") + option;
      return;
    }
    settings.Flags |= known->bits;
    if (known->bits != OptMove) continue;

    WString target = nextParameter();
    if (IsMissingMoveTarget(target)) {
      settings.Message = WIDE("/move target? ");
      return;
    }
    if (target.back() != kPathSeparator) target += kPathSeparator;
    settings.MoveTargets.push_back(std::move(target));
  }
}

}  // namespace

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

std::vector<WString> CutCommandLine(const WCHAR* commandLine) {
  std::vector<WString> parameters;
  size_t position = 0;
  WString param;
  if (!CutParameter(commandLine, position, param)) return parameters;  // the program's path
  while (CutParameter(commandLine, position, param)) parameters.push_back(param);
  return parameters;
}

std::vector<WString> ProgramParameters() {
  // Where the system cut the command line, each argument is one parameter as
  // given: the shell has already removed the quotes that were its syntax.
  const std::vector<WString>* arguments = os::CommandLineArguments();
  if (arguments == nullptr) return CutCommandLine(os::GetCommandLineW());
  if (arguments->empty()) return {};
  return std::vector<WString>(arguments->begin() + 1, arguments->end());
}

WString HelpBanner() { return WithLineEnds(kVersionLine) + WithLineEnds(kHelpText); }

WString VersionText() { return WithLineEnds(kVersionText); }

Settings ParseCommandLine(const std::vector<WString>& parameters) {
  Settings settings;
  settings.ExitCode = kExitBadCommandLine;
  settings.Message = HelpBanner();

  const WString fileSpec = parameters.empty() ? WString() : parameters[0];
  if (fileSpec.empty() || fileSpec == WIDE("/?")) return settings;
  const bool helpRequest = kHelpRequest != nullptr && fileSpec == kHelpRequest;
  if (helpRequest || (kVersionRequest != nullptr && fileSpec == kVersionRequest)) {
    settings.Answer = helpRequest ? WIDE("Oldsweep - ") + settings.Message : VersionText();
    if (helpRequest && kHelpNote != nullptr) settings.Answer += WithLineEnds(kHelpNote);
    settings.Message.clear();
    settings.ExitCode = kExitDone;
    return settings;
  }

  // Only the directory is made absolute, later: the pattern is the last
  // component exactly as typed, a final dot or blank included, which the
  // system's path handling would drop ("*." would become "*").
  settings.SpecRead = true;
  settings.SpecDirectory = DirectoryOfSpec(fileSpec);
  settings.Pattern = fileSpec.substr(settings.SpecDirectory.size());
  if (settings.Pattern.empty()) {
    settings.Message = WIDE("File name or search pattern required");
    return settings;
  }
  settings.PatternMayNameDirectory = IsPlainFileName(settings.Pattern);

  const WString age = parameters.size() > 1 ? parameters[1] : WString();
  if (!IsDigitString(age)) {
    settings.Message = WIDE("Age (number of days) required");
    return settings;
  }
  settings.MinAge = ParseDecimal(age);
  settings.Message.clear();

  ReadOptions(parameters, 2, settings);
  if (settings.Message.empty()) settings.ExitCode = kExitDone;
  return settings;
}
