// What the two rooms of the seam (tree.cpp, tree_actions.cpp) share: the
// layer's own Directory and how a failure becomes an Outcome. Nothing outside
// src/platform/win32 includes this.
#pragma once

#include "platform/platform.h"
#include "platform/tree.h"
#include "platform/windows/internal.h"

namespace os::detail {

// --- The seam of open directories and listed entries (tree.cpp, tree_actions.cpp) -----

/// What a listed entry says, for the checks (CheckListed).
Listed ListedOf(const os::Entry& entry);
/// The Outcome of a failed status (ErrorOf), or of the last error.
Outcome FailedWith(NtStatus status);
Outcome LastErrorOutcome();
/// The Outcome of a call on a listed entry that failed: the entry gone, or
/// no longer of its kind, or not the one listed, is kChangedReason.
Outcome EntryFailed(NtStatus status);
Outcome EntryFailedWithLastError();
/// Looks up the entry that path names, in the directory its directory part
/// opens to as the system resolves it (OpenByPath), by that directory's own
/// listing (LookupEntry): never a private name of a run. The directory stays
/// open in *dir when dir is given and the entry is found.
bool LookUpNamed(LPCWSTR path, HANDLE* dir, Listed* listed, WIN32_FIND_DATAW* data);

}  // namespace os::detail

namespace os {

/// An open directory of the walk: its handle (nullptr while released), what
/// it is, and its own name as the checks of its files read it once.
struct Directory {
  HANDLE handle = nullptr;
  DirIdentity identity;
  detail::DirName ownName;
  /// Its handle has been read: a later listing reads a handle of its own
  /// (Wine gives a handle read once the same listing again, from its start).
  bool read = false;
};

}  // namespace os
