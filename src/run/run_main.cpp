#include "run/run_main.h"

#include <vector>

#include "run/path_queries.h"
#include "sweep/file_age.h"
#include "sweep/report.h"
#include "sweep/walk.h"
#include "text/path_helpers.h"

namespace {

// Returns false, with Message and ResultCode set, when BaseDir is no
// directory or one that cannot be listed, or when what the walk keeps open
// cannot fit below the limit of open files (the /move target is open
// already). Otherwise it is open as *base for the run: what lies below it is
// reached relative to it.
bool CheckBaseDir(RunState* run, os::DirectoryPtr* base) {
  const DWORD attributes = os::GetFileAttributesW(run->BaseDir.c_str());
  WString refusal;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    run->Message = WIDE("Invalid path: ") + run->BaseDir;
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    run->Message = WIDE("This is not a directory: ") + run->BaseDir;
  } else if (!os::FitOpenDirectories((run->Flags & OptRecurse) != 0, (run->Flags & OptMove) != 0, &refusal)) {
    run->Message = refusal;
  } else if (!os::OpenNamed(run->BaseDir.c_str(), base).Done()) {
    // Queried, but its listing cannot be opened (another user's directory,
    // say): a walk would find nothing and report that nothing matched.
    run->Message = WIDE("Invalid path: ") + run->BaseDir;
  } else {
    return true;
  }
  run->ResultCode = kExitBadBaseDir;
  return false;
}

DWORD ExcludeMaskFor(OptionSet flags) {
  DWORD mask = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  if (!(flags & OptIncludeReadOnly)) mask |= FILE_ATTRIBUTE_READONLY;
  if (!(flags & OptIncludeHidden)) mask |= FILE_ATTRIBUTE_HIDDEN;
  if (!(flags & OptIncludeSystem)) mask |= FILE_ATTRIBUTE_SYSTEM;
  return mask;
}

void SweepBaseDir(RunState* run, Report& report, os::Directory& base, os::Directory* moveTarget) {
  run->ExcludeMask = ExcludeMaskFor(run->Flags);
  report.TakeOptions(run->Flags);
  os::Directory* target = (run->Flags & OptMove) ? moveTarget : nullptr;
  // What a run killed midway left hidden goes back as the walk meets it;
  // /preview changes nothing.
  if (!(run->Flags & OptPreview)) os::StartPuttingBack(target);
  if (WalkTree(*run, report, base, target) == 0) {
    report.Line(WIDE("No files matching \"") + run->Pattern + WIDE("\" in ") + run->BaseDir);
  }
}

}  // namespace

int TakeSettings(const Settings& settings, RunState* run, os::DirectoryPtr* moveTarget) {
  run->Flags = settings.Flags;
  run->Pattern = settings.Pattern;
  run->MinAge = settings.MinAge;
  run->Message = settings.Message;
  run->Answer = settings.Answer;
  if (!settings.SpecRead) return settings.ExitCode;
  run->BaseDir = ResolveBaseDir(settings.SpecDirectory);
  // What the text could not decide comes first where it stands first: the
  // filespec before the age and the options, each /move target before what
  // follows it. The parse stopped at its own first fault, so every target it
  // kept stands left of that fault.
  if (settings.PatternMayNameDirectory && QueryPathSize(run->BaseDir + run->Pattern) == kPathIsDirectory) {
    run->Message = WIDE("File name or search pattern required");
    return kExitBadCommandLine;
  }
  // The /move target is taken as the user named it, once: opened for the
  // run, so that nothing below it is reached through a link, and known by
  // what it is rather than by its spelling.
  for (const WString& target : settings.MoveTargets) {
    run->MoveTarget = target;
    if (!os::OpenNamed(target.c_str(), moveTarget).Done()) {
      run->Message = WIDE("/move target does not exist");
      return kExitBadCommandLine;
    }
  }
  return settings.ExitCode;
}

void RunMain() {
  Report report;
  RunState run;
  run.Today = CurrentDayNumber();
  run.ZoneReachDays = ZoneReachDays();
  os::DirectoryPtr moveTarget;
  os::DirectoryPtr base;
  run.ResultCode = TakeSettings(ParseCommandLine(ProgramParameters()), &run, &moveTarget);
  if (!run.Answer.empty()) {
    report.Answer(run.Answer);
  } else if (run.ResultCode == kExitDone && CheckBaseDir(&run, &base)) {
    SweepBaseDir(&run, report, *base, moveTarget.get());
  }
  if (!run.Message.empty()) report.Error(WIDE("Oldsweep - ") + run.Message);
  os::ExitProcess(static_cast<unsigned>(run.ResultCode));
}
