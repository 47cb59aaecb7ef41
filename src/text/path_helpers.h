// Splitting paths and recognising plain names: text alone, nothing is looked up.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

/// The directory part of a filespec as typed: up to its last separator, or
/// the drive of "C:name"; empty when it names none.
WString DirectoryOfSpec(const WString& fileSpec);
/// The directory part up to and including the last separator; empty when
/// there is none.
WString PathPart(const WString& path);
/// The part after the last separator; empty when the path ends in one.
WString FilePart(const WString& path);
/// True for a non-empty name without control characters, wildcards or the
/// characters " / : < > \ |.
bool IsPlainFileName(const WString& name);
