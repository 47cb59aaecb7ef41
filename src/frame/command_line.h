// Reading the command line into the run's settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

/// Fills BaseDir, Pattern, MinAge, Flags and MoveTarget from the parameters.
/// Returns 0, or 255 with the help banner or an error text in Message. A
/// first parameter that is kHelpRequest or kVersionRequest returns 0 with
/// Message empty and the banner (behind "Oldsweep - ", then kHelpNote where
/// the platform has one) or VersionText() in Answer; nothing after it is read.
int ParseCommandLine();
/// The next parameter, or the empty text when none is left; the program's own
/// path is never returned. Where the program cuts the command line itself
/// (Windows) its double quotes are removed; where the system cut it (Linux)
/// each argument is one parameter exactly as given.
WString NextParameter();
/// Starts the parameters afresh from the given command line (program path
/// first), cut by the program's rules; by default they come from the system.
void ResetParameters(const WCHAR* commandLine);
/// Cuts the next token from text at position: blanks separate tokens, double
/// quotes group, no escapes. Returns false when no token is left; otherwise
/// param holds the token without its double quotes and position is past it.
bool CutParameter(const WCHAR* text, size_t& position, WString& param);
/// The help banner: version line and help text, each line ending in kLineEnd.
WString HelpBanner();
/// The answer to kVersionRequest: the program's name and version, then the
/// licence, each line ending in kLineEnd.
WString VersionText();
