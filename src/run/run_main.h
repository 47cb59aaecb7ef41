// The whole life of the process, from the command line to the exit code.
#pragma once

#include "run/command_line.h"

/// Takes what the command line asks for into the run (TheRun), looking at the
/// file system where its text could not decide: the base directory made
/// absolute, a pattern that names a directory refused, each /move target
/// opened and held in turn. The first fault from the left wins: one the
/// file system shows, or the parse's own. Returns kExitDone or
/// kExitBadCommandLine, with the banner or the fault in TheRun.Message.
int TakeSettings(const Settings& settings);
/// Reads the command line, checks the base directory, walks it and ends the
/// process with exit code 0, 1 (base directory) or 255 (command line).
[[noreturn]] void RunMain();
