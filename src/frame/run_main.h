// The whole life of the process, from the command line to the exit code.
#pragma once

/// Reads the command line, checks the base directory, walks it and ends the
/// process with exit code 0, 1 (base directory) or 255 (command line).
[[noreturn]] void RunMain();
