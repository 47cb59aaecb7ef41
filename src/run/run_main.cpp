#include "run/run_main.h"

#include <vector>

#include "frame/console_output.h"
#include "frame/run_state.h"
#include "paths/path_helpers.h"
#include "select/file_age.h"
#include "select/path_queries.h"
#include "select/walk.h"

namespace {

// The /move target is taken as the user named it, once: opened and held, so
// that nothing below it is reached through a link, and known by what it is
// rather than by its spelling.
int HoldMoveTargets(const std::vector<WString>& targets) {
  for (const WString& target : targets) {
    TheRun.MoveTarget = target;
    if (!os::HoldDirectory(target.c_str(), &TheRun.MoveTargetId)) {
      TheRun.Message = WIDE("/move target does not exist");
      return kExitBadCommandLine;
    }
  }
  return kExitDone;
}

// Returns false, with Message and ResultCode set, when BaseDir is no
// directory or one that cannot be listed, or when what the walk keeps open
// cannot fit below the limit of open files (the /move target is held
// already). Otherwise it is held open for the run: what lies below it is
// reached relative to it.
bool CheckBaseDir() {
  const DWORD attributes = os::GetFileAttributesW(TheRun.BaseDir.c_str());
  os::DirIdentity base;
  WString refusal;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    TheRun.Message = WIDE("Invalid path: ") + TheRun.BaseDir;
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    TheRun.Message = WIDE("This is not a directory: ") + TheRun.BaseDir;
  } else if (!os::FitOpenDirectories((TheRun.Flags & OptRecurse) != 0, (TheRun.Flags & OptMove) != 0, &refusal)) {
    TheRun.Message = refusal;
  } else if (!os::HoldDirectory(TheRun.BaseDir.c_str(), &base)) {
    // Queried, but its listing cannot be opened (another user's directory,
    // say): a walk would find nothing and report that nothing matched.
    TheRun.Message = WIDE("Invalid path: ") + TheRun.BaseDir;
  } else {
    return true;
  }
  TheRun.ResultCode = kExitBadBaseDir;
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
  TheRun.ExcludeMask = ExcludeMaskFor(TheRun.Flags);
  HoldReportLines();
  os::WantStamps(ChosenStamps());
  // What a run killed midway left hidden goes back as the walk meets it;
  // /preview changes nothing.
  if (!(TheRun.Flags & OptPreview))
    os::PutBackLeftEntries(TheRun.MoveTarget.empty() ? nullptr : TheRun.MoveTarget.c_str());
  WalkDirectory(WString(), 0);
  if (TheRun.MatchCount == 0) {
    TheRun.ReportLine = WIDE("No files matching \"") + TheRun.Pattern + WIDE("\" in ") + TheRun.BaseDir;
    EmitReportLine();
  }
}

}  // namespace

int TakeSettings(const Settings& settings) {
  TheRun.Flags = settings.Flags;
  TheRun.Pattern = settings.Pattern;
  TheRun.MinAge = settings.MinAge;
  TheRun.Message = settings.Message;
  TheRun.Answer = settings.Answer;
  if (!settings.SpecRead) return settings.ExitCode;
  TheRun.BaseDir = ResolveBaseDir(settings.SpecDirectory);
  // What the text could not decide comes first where it stands first: the
  // filespec before the age and the options, each /move target before what
  // follows it. The parse stopped at its own first fault, so every target it
  // kept stands left of that fault.
  if (settings.PatternMayNameDirectory && QueryPathSize(TheRun.BaseDir + TheRun.Pattern) == kPathIsDirectory) {
    TheRun.Message = WIDE("File name or search pattern required");
    return kExitBadCommandLine;
  }
  const int targets = HoldMoveTargets(settings.MoveTargets);
  return targets != kExitDone ? targets : settings.ExitCode;
}

void RunMain() {
  ConnectConsole();
  TheRun.Today = CurrentDayNumber();
  TheRun.ZoneReachDays = ZoneReachDays();
  TheRun.ResultCode = TakeSettings(ParseCommandLine(ProgramParameters()));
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
