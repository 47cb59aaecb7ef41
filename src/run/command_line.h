// Reading the command line into the run's settings, from its text alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "sweep/run_state.h"

/// What the command line asks for. The parse reads text and nothing else:
/// what only the file system can tell (whether the pattern names a
/// directory, whether a /move target is one) is left for the run to look
/// at, in the order the parameters gave it (TakeSettings).
struct Settings {
  OptionSet Flags = 0;
  /// A filespec was read (no help banner, no answer): SpecDirectory and
  /// Pattern hold its two parts.
  bool SpecRead = false;
  /// The directory part of the filespec as typed (DirectoryOfSpec), not yet
  /// made absolute.
  WString SpecDirectory;
  /// Last component of the filespec exactly as typed.
  WString Pattern;
  /// The pattern is a plain name: it is refused when it names a directory,
  /// which is looked at before any fault found further right counts.
  bool PatternMayNameDirectory = false;
  /// Minimum age in days.
  int64_t MinAge = 0;
  /// The /move targets in the order given, each ending in a separator; the
  /// run opens each in turn, and the last one is the target.
  std::vector<WString> MoveTargets;
  /// kExitDone, or kExitBadCommandLine with the help banner or the first
  /// fault of the text in Message.
  int ExitCode = kExitDone;
  WString Message;
  /// The banner or version text of kHelpRequest or kVersionRequest, for
  /// standard output; empty otherwise.
  WString Answer;
};

/// Reads the parameters (the program's path not among them). A first
/// parameter that is empty or "/?" gives the help banner in Message with
/// kExitBadCommandLine; one that is kHelpRequest or kVersionRequest gives
/// kExitDone with Message empty and the banner (behind "Oldsweep - ", then
/// kHelpNote where the platform has one) or VersionText() in Answer; nothing
/// after it is read. Reading stops at the first fault, and at an empty
/// parameter among the options.
Settings ParseCommandLine(const std::vector<WString>& parameters);
/// The parameters of this process, its own path left out. Where the program
/// cuts the command line itself (Windows) its double quotes are removed;
/// where the system cut it (Linux) each argument is one parameter exactly as
/// given.
std::vector<WString> ProgramParameters();
/// The parameters of a command line cut by the program's rules
/// (CutParameter), the first token (the program's path) left out.
std::vector<WString> CutCommandLine(const WCHAR* commandLine);
/// Cuts the next token from text at position: blanks separate tokens, double
/// quotes group, no escapes. Returns false when no token is left; otherwise
/// param holds the token without its double quotes and position is past it.
bool CutParameter(const WCHAR* text, size_t& position, WString& param);
/// The help banner: version line and help text, each line ending in kLineEnd.
WString HelpBanner();
/// The answer to kVersionRequest: the program's name and version, then the
/// licence, each line ending in kLineEnd.
WString VersionText();
