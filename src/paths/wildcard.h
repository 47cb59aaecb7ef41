// The wildcard rules of a directory search, shared by the Linux search and by
// the long-name check of the file pass.
#pragma once

#include <cstddef>

#include "platform/platform.h"

/// True when the whole name matches the pattern by the rules of a Windows
/// directory search: "*" any run of characters, "?" one character (or none at
/// a dot or at the end of the name), an empty pattern, "*" and "*.*" every
/// name, a pattern ending in "*." the names without a dot, ".?" and ".*"
/// also matching the end of the name. Letter case is ignored when ignoreCase
/// is set (code units compared upper-cased). An empty name matches nothing.
bool MatchesPattern(const WCHAR* name, size_t nameLength, const WCHAR* pattern, size_t patternLength,
                    bool ignoreCase);
