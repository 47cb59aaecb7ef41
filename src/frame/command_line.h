// Reading the command line into the run's settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

/// Fills BaseDir, Pattern, MinAge, Flags and MoveTarget from the parameters.
/// Returns 0, or 255 with the help banner or an error text in Message.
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
/// The directory part of the filespec as typed: up to its last separator, or
/// the drive of "C:name"; empty when it names none.
WString DirectoryOfSpec(const WString& fileSpec);
/// The absolute form of that directory part (the current directory when it is
/// empty), ending in a separator; the part as typed when it has none.
WString ResolveBaseDir(const WString& dir);
/// The absolute form of the path, or the path itself when it cannot be had whole.
WString ResolveFullPath(const WString& path);
/// True when the text is not empty and every character of it is a digit.
bool IsDigitString(const WString& text);
/// The value of the leading decimal digits; a value beyond INT64_MAX gives INT64_MAX.
int64_t ParseDecimal(const WString& text);
/// A lower-cased copy.
WString ToLowerText(const WString& text);
/// The help banner: version line and help text, each line ending in CR LF.
WString HelpBanner();
