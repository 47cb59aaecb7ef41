// The wildcard rules of a directory search, shared by the Linux search and by
// the long-name check of the file pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/name_pattern.h"
#include "platform/platform.h"

/// True when the whole name matches the pattern by the rules of a Windows
/// directory search: "*" any run of characters, "?" one character (or none at
/// a dot or at the end of the name), an empty pattern, "*" and "*.*" every
/// name, a pattern ending in "*." the names without a dot, ".?" and ".*"
/// also matching the end of the name; where names cannot hold them
/// (kDosWildcardsInPatterns), "<", ">" and '"' as the file system's DOS_STAR,
/// DOS_QM and DOS_DOT, else ordinary characters. Letter case is ignored when ignoreCase
/// is set (code units compared upper-cased). An empty name matches nothing.
bool MatchesPattern(const WCHAR* name, size_t nameLength, const WCHAR* pattern, size_t patternLength, bool ignoreCase);

/// A pattern translated once, for the many names of a search: the same rules
/// as MatchesPattern.
class WildcardPattern final : public os::NamePattern {
 public:
  WildcardPattern() = default;
  WildcardPattern(const WCHAR* pattern, size_t length, bool ignoreCase);
  /// Whether the whole name matches.
  bool Matches(const WCHAR* name, size_t length) const override;
  /// Whether every name matches ("", "*", "*.*").
  bool MatchesEverything() const override { return shape_ == Shape::kEverything; }
  /// The pattern as it was given: of a pattern without a wildcard, the one
  /// name it stands for, to be looked up rather than listed.
  const WString& Text() const override { return text_; }
  /// Whether a name's UTF-8 bytes can be matched as they are, before any
  /// conversion: the pattern is ASCII without "?" and letter case counts. A
  /// byte of a multi-byte character is then never taken for a character of
  /// the pattern, so the bytes match exactly when the UTF-16 name does.
  bool CanMatchBytes() const override { return matchesBytes_; }
  /// Matches the bytes of a name; only where CanMatchBytes().
  bool MatchesBytes(const char* name, size_t length) const override;
  std::unique_ptr<os::NamePattern> Clone() const override { return std::make_unique<WildcardPattern>(*this); }

 private:
  enum class Shape { kGeneral, kLiteral, kStarThenLiteral, kEverything };
  template <typename Unit>
  bool MatchUnits(const Unit* name, size_t length) const;

  WString text_;
  std::vector<uint32_t> tokens_;
  // The literal after the star of an ASCII kStarThenLiteral pattern, as
  // bytes, for MatchesBytes.
  std::string suffix_;
  Shape shape_ = Shape::kGeneral;
  bool ignoreCase_ = false;
  bool matchesBytes_ = false;
};
