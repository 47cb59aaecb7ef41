#include "frame/run_main.h"

#include "frame/command_line.h"
#include "frame/console_output.h"
#include "frame/run_state.h"
#include "select/file_age.h"
#include "select/walk.h"

RunState Run;

namespace {

// Returns false, with Message and ResultCode set, when BaseDir is no directory.
bool CheckBaseDir() {
  const DWORD attributes = GetFileAttributesW(Run.BaseDir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    Run.Message = WIDE("Invalid path: ") + Run.BaseDir;
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Run.Message = WIDE("This is not a directory: ") + Run.BaseDir;
  } else {
    return true;
  }
  Run.ResultCode = kExitBadBaseDir;
  return false;
}

DWORD ExcludeMaskFor(OptionSet flags) {
  DWORD mask = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  if (!(flags & OptIncludeReadOnly)) mask |= FILE_ATTRIBUTE_READONLY;
  if (!(flags & OptIncludeHidden)) mask |= FILE_ATTRIBUTE_HIDDEN;
  if (!(flags & OptIncludeSystem)) mask |= FILE_ATTRIBUTE_SYSTEM;
  return mask;
}

void SweepBaseDir() {
  Run.ExcludeMask = ExcludeMaskFor(Run.Flags);
  if ((Run.Flags & OptMove) && (Run.Flags & OptRecurse)) Run.MoveTargetFull = ResolveFullPath(Run.MoveTarget);
  WalkDirectory(WString(), 0);
  if (Run.MatchCount == 0) {
    Run.ReportLine = WIDE("No files matching \"") + Run.Pattern + WIDE("\" in ") + Run.BaseDir;
    EmitReportLine();
  }
}

}  // namespace

void RunMain() {
  ConnectConsole();
  Run.Today = CurrentDayNumber();
  Run.ResultCode = ParseCommandLine();
  if (Run.ResultCode == kExitDone && CheckBaseDir()) SweepBaseDir();
  if (!Run.Message.empty()) {
    Run.Message = WIDE("Oldsweep - ") + Run.Message;
    EmitErrorLine(Run.Message);
  }
  ExitProcess(static_cast<unsigned>(Run.ResultCode));
}
