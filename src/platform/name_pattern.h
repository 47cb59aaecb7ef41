// The run's pattern as the platform layers see it: what a listing asks of
// the names it reads.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/platform.h"

namespace os {

/// The run's pattern, as a listing asks it which names it is to describe in
/// full: the wildcard matcher, the one that decides for both builds, stands
/// behind it (the layers never include it). Read by several threads at once
/// (the Linux read-ahead): every call is const and changes nothing.
class NamePattern {
 public:
  virtual ~NamePattern() = default;
  /// Whether the whole name (UTF-16) matches.
  virtual bool Matches(const WCHAR* name, size_t length) const = 0;
  /// Whether every name matches.
  virtual bool MatchesEverything() const = 0;
  /// Whether a name's UTF-8 bytes can be matched as they are, before any
  /// conversion (MatchesBytes then gives what Matches gives).
  virtual bool CanMatchBytes() const = 0;
  virtual bool MatchesBytes(const char* name, size_t length) const = 0;
  /// The pattern as it was given: of one without a wildcard, the name it
  /// stands for.
  virtual const WString& Text() const = 0;
  /// A copy of its own, to outlive the walk.
  virtual std::unique_ptr<NamePattern> Clone() const = 0;
};

}  // namespace os
