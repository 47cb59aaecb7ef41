// The whole life of the process, from the command line to the exit code.
#pragma once

#include "platform/tree.h"
#include "run/command_line.h"
#include "sweep/run_state.h"

/// Takes what the command line asks for into the run, looking at the file
/// system where its text could not decide: the base directory made absolute,
/// a pattern that names a directory refused, each /move target opened in turn
/// (the last one kept open in *moveTarget). The first fault from the left
/// wins: one the file system shows, or the parse's own. Returns kExitDone or
/// kExitBadCommandLine, with the banner or the fault in run->Message.
int TakeSettings(const Settings& settings, RunState* run, os::DirectoryPtr* moveTarget);
/// Reads the command line, checks the base directory, walks it and ends the
/// process with exit code 0, 1 (base directory) or 255 (command line).
[[noreturn]] void RunMain();
