// The action on one selected file: delete it, or move it below the target.
#pragma once

#include "platform/platform.h"

/// Deletes BaseDir + relName, or under /move moves it to MoveTarget + relName
/// (replacing a file there, copying across volumes), after clearing the
/// read-only, hidden and system attributes that CurrentEntry shows. True on
/// success, and always under /preview, which touches nothing.
bool ApplyAction(const WString& relName);
/// Creates the missing directories above the destination path, outermost
/// first. A directory that cannot be created shows as the failed move.
void EnsureTargetDirs(const WString& destination);
