// The walk over the base directory and, under /recurse, its subtree.
#pragma once

#include <cstdint>

#include "platform/tree.h"
#include "sweep/report.h"
#include "sweep/run_state.h"

/// Processes the base directory of the run, open as base: selects, acts on and reports
/// the files old enough, then under /recurse walks each subdirectory (never
/// through a link or mount point, nor into the /move target, open as
/// moveTarget under /move) and under /rd removes one left empty. Returns how
/// many entries matched the pattern and passed the exclusion by attributes.
/// Every line goes to report.
int64_t WalkTree(const RunState& run, Report& report, os::Directory& base, os::Directory* moveTarget);
