#include "frame/run_main.h"

#include "frame/command_line.h"
#include "frame/console_output.h"
#include "frame/run_state.h"
#include "select/file_age.h"
#include "select/walk.h"

namespace {

// Returns false, with Message and ResultCode set, when BaseDir is no directory.
bool CheckBaseDir() {
  const DWORD attributes = os::GetFileAttributesW(TheRun.BaseDir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    TheRun.Message = WIDE("Invalid path: ") + TheRun.BaseDir;
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    TheRun.Message = WIDE("This is not a directory: ") + TheRun.BaseDir;
  } else {
    return true;
  }
  TheRun.ResultCode = kExitBadBaseDir;
  return false;
}

DWORD ExcludeMaskFor(OptionSet flags) {
  // Directories and devices stay excluded whatever the options; with /includeRHS these two bits
  // are all that remain.
  DWORD mask = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  if (!(flags & OptIncludeReadOnly)) mask |= FILE_ATTRIBUTE_READONLY;
  if (!(flags & OptIncludeHidden)) mask |= FILE_ATTRIBUTE_HIDDEN;
  if (!(flags & OptIncludeSystem)) mask |= FILE_ATTRIBUTE_SYSTEM;
  return mask;
}

void SweepBaseDir() {
  TheRun.ExcludeMask = ExcludeMaskFor(TheRun.Flags);
  HoldReportLines();
  os::WantStamps(ChosenStamps());
  // What a run killed midway left hidden goes back as the walk meets it;
  // /preview changes nothing.
  if (!(TheRun.Flags & OptPreview))
    os::PutBackLeftEntries(TheRun.MoveTarget.empty() ? nullptr : TheRun.MoveTarget.c_str());
  // Held open for the run: what lies below it is reached relative to it.
  os::DirIdentity base;
  os::HoldDirectory(TheRun.BaseDir.c_str(), &base);
  WalkDirectory(WString(), 0);
  if (TheRun.MatchCount == 0) {
    TheRun.ReportLine = WIDE("No files matching \"") + TheRun.Pattern + WIDE("\" in ") + TheRun.BaseDir;
    EmitReportLine();
  }
}

}  // namespace

void RunMain() {
  ConnectConsole();
  TheRun.Today = CurrentDayNumber();
  TheRun.ResultCode = ParseCommandLine();
  if (!TheRun.Answer.empty()) {
    EmitAnswer(TheRun.Answer);
  } else if (TheRun.ResultCode == kExitDone && CheckBaseDir()) {
    SweepBaseDir();
  }
  if (!TheRun.Message.empty()) {
    TheRun.Message = WIDE("Oldsweep - ") + TheRun.Message;
    EmitErrorLine(TheRun.Message);
  }
  os::ExitProcess(static_cast<unsigned>(TheRun.ResultCode));
}
