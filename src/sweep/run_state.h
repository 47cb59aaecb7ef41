// The one record of a run: everything the command line set, the day the run
// measures against, and what the walk has counted so far.
#pragma once

#include <cstdint>

#include "platform/platform.h"

/// Bits of RunState::Flags, one or more per option; options only add bits.
using OptionSet = uint32_t;
constexpr OptionSet OptCreated = 0x0001;
constexpr OptionSet OptModified = 0x0002;
constexpr OptionSet OptAccessed = 0x0004;
constexpr OptionSet OptIncludeReadOnly = 0x0008;
constexpr OptionSet OptIncludeHidden = 0x0010;
constexpr OptionSet OptIncludeSystem = 0x0020;
constexpr OptionSet OptRecurse = 0x0040;
constexpr OptionSet OptSubOnly = 0x0080;
constexpr OptionSet OptPreview = 0x0100;
constexpr OptionSet OptQuiet = 0x0200;
constexpr OptionSet OptRemoveEmptyDirs = 0x0400;
constexpr OptionSet OptMove = 0x0800;
constexpr OptionSet OptAnsiOut = 0x1000;

/// Exit codes.
constexpr int kExitDone = 0;
constexpr int kExitBadBaseDir = 1;
constexpr int kExitBadCommandLine = 255;

struct RunState {
  OptionSet Flags = 0;
  /// Directory part of the absolute filespec, ending in a separator.
  WString BaseDir;
  /// Last component of the filespec; never empty after a good parse.
  WString Pattern;
  /// Minimum age in days, 0 or more.
  int64_t MinAge = 0;
  /// The /move target as typed, ending in a separator; empty without /move.
  WString MoveTarget;
  /// Local day number of the moment the run started.
  int64_t Today = 0;
  /// How many days the local day of a stamp can lie from its UTC day in the
  /// zone of the run's start (ZoneReachDays); -1 when that is not known, and
  /// then every stamp is converted.
  int64_t ZoneReachDays = -1;
  /// Entries with any of these attribute bits are no files to process.
  DWORD ExcludeMask = 0;
  int ResultCode = kExitDone;
  /// The help banner or one error text; empty when there is nothing to say.
  WString Message;
  /// The help banner or the version asked for by kHelpRequest or
  /// kVersionRequest, for standard output; empty otherwise. A run that has
  /// it writes it, does nothing else and ends with 0.
  WString Answer;
};
