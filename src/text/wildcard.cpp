// The wildcard rules of a directory search.
//
// A match runs in two steps, as a Windows search does. First the pattern is
// rewritten the way the Win32 layer rewrites it before the file system sees
// it, to stay close to how DOS matched 8.3 names: "", "*" and "*.*" become
// "*"; a final "*." becomes DOS_STAR (and the dot is dropped); a dot followed
// by "?" or "*" becomes DOS_DOT; every "?" becomes DOS_QM; and where names
// cannot hold them (kDosWildcardsInPatterns), "<", ">" and '"' typed in the
// pattern are DOS_STAR, DOS_QM and DOS_DOT themselves. Then the whole name
// is matched against that expression by the file system's rules (the
// FsRtlIsNameInExpression algorithm), simulated here as a set of expression
// positions that advances one name character at a time:
//   *         zero or more characters;
//   DOS_STAR  zero or more characters, where the name's last dot can only be
//             the last character it takes ("*." thus matches "README" and
//             also "a.", a name whose extension is empty, but not "a.txt");
//   DOS_QM    one character; at a dot it takes nothing and the expression
//             moves on; at the end of the name it takes nothing;
//   DOS_DOT   a dot, or nothing at the end of the name;
//   other     the same code unit (on both sides folded by the platform's
//             letter-case table, os::FoldCase, when case is ignored).
// As in the file system's algorithm, a character before which the
// expression runs out through the zero-width moves (a trailing "*", DOS_STAR,
// or DOS_QM at a dot) counts as taken, so "a?" matches "a." and "?"
// matches ".".
//
// It runs for every entry of every directory walked, so the common patterns
// take short cuts ("*" alone, "*" plus literal text, literal text alone) and
// nothing is allocated unless the pattern or the name is unusually long.
#include "text/wildcard.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Expression tokens: a literal is its code unit (0..0xFFFF); the wildcards lie
// above that range, so no code unit of a name can be taken for one.
using Token = uint32_t;
constexpr Token kStar = 0x10000;
constexpr Token kDosStar = 0x10001;
constexpr Token kDosQm = 0x10002;
constexpr Token kDosDot = 0x10003;

constexpr bool IsWildcard(Token t) { return t >= kStar; }

// A small inline array with a heap fallback for the rare long pattern.
template <typename T, size_t N>
class ScratchArray {
 public:
  explicit ScratchArray(size_t count) {
    if (count > N) {
      heap_ = std::make_unique<T[]>(count);
      data_ = heap_.get();
    }
  }
  T* data() { return data_; }

 private:
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
};

constexpr size_t kInlineTokens = 64;
constexpr size_t kInlineName = 260;

// The Win32 rewriting of the pattern; returns the number of tokens written.
size_t Translate(const WCHAR* pattern, size_t length, Token* out) {
  if (length == 0 || (length == 1 && pattern[0] == WIDE('*')) ||
      (length == 3 && pattern[0] == WIDE('*') && pattern[1] == WIDE('.') && pattern[2] == WIDE('*'))) {
    out[0] = kStar;
    return 1;
  }
  size_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    const WCHAR c = pattern[i];
    if (c == WIDE('*')) {
      out[count++] = kStar;
    } else if (c == WIDE('?')) {
      out[count++] = kDosQm;
    } else if (kDosWildcardsInPatterns && c == WIDE('<')) {
      out[count++] = kDosStar;
    } else if (kDosWildcardsInPatterns && c == WIDE('>')) {
      out[count++] = kDosQm;
    } else if (kDosWildcardsInPatterns && c == WIDE('"')) {
      out[count++] = kDosDot;
    } else if (c == WIDE('.') && i + 1 == length && i > 0 && pattern[i - 1] == WIDE('*')) {
      out[count - 1] = kDosStar;  // the final "*." : the star changes, the dot goes
    } else if (c == WIDE('.') && i + 1 < length && (pattern[i + 1] == WIDE('?') || pattern[i + 1] == WIDE('*'))) {
      out[count++] = kDosDot;
    } else {
      out[count++] = static_cast<char16_t>(c);
    }
  }
  return count;
}

// A unit of a name as a token: a UTF-16 code unit, or one byte of a Linux name
// matched before it is converted (see WildcardPattern::MatchesBytes).
inline Token UnitOf(WCHAR c) { return static_cast<char16_t>(c); }
inline Token UnitOf(char c) { return static_cast<unsigned char>(c); }

template <typename Unit>
bool SameUnits(const Unit* name, const Token* literal, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (UnitOf(name[i]) != literal[i]) return false;
  }
  return true;
}

// The expression matched against the whole name. A position p (0..count)
// stands for "expression[p] comes next"; count is the end of the expression.
template <typename Unit>
bool MatchExpression(const Unit* name, size_t nameLength, const Token* expr, size_t count) {
  constexpr size_t kInlineStates = kInlineTokens + 1;
  ScratchArray<unsigned char, 2 * kInlineStates> scratch(2 * (count + 1));
  unsigned char* current = scratch.data();
  unsigned char* next = current + count + 1;

  // DOS_STAR needs to know which dot is the name's last one.
  size_t lastDot = nameLength;
  for (size_t i = nameLength; i-- > 0;) {
    if (name[i] == '.') {
      lastDot = i;
      break;
    }
  }

  std::memset(current, 0, count + 1);
  current[0] = 1;
  for (size_t i = 0; i < nameLength; ++i) {
    const bool isDot = name[i] == '.';
    const Token unit = UnitOf(name[i]);
    std::memset(next, 0, count + 1);
    bool any = false;
    // Zero-width moves only go forward, so one ascending sweep closes the set.
    for (size_t p = 0; p < count; ++p) {
      if (!current[p]) continue;
      const Token t = expr[p];
      bool skip = false;  // whether the expression may move on without taking this character
      switch (t) {
        case kStar:
          next[p] = 1;
          skip = true;
          break;
        case kDosStar:
          if (!isDot || i != lastDot) {
            next[p] = 1;
          } else {
            next[p + 1] = 1;  // takes the last dot, and that ends its run
          }
          skip = true;
          break;
        case kDosQm:
          if (isDot) {
            skip = true;
          } else {
            next[p + 1] = 1;
          }
          break;
        case kDosDot:
          if (isDot) next[p + 1] = 1;
          break;
        default:
          if (t == unit) next[p + 1] = 1;
          break;
      }
      if (skip) {
        current[p + 1] = 1;
        // Running out of expression through zero-width moves counts as
        // having taken this character.
        if (p + 1 == count) next[count] = 1;
      }
    }
    for (size_t p = 0; p <= count; ++p) any |= next[p] != 0;
    if (!any) return false;
    unsigned char* swap = current;
    current = next;
    next = swap;
  }

  // At the end of the name every wildcard may take nothing.
  for (size_t p = 0; p < count; ++p) {
    if (current[p] && IsWildcard(expr[p])) current[p + 1] = 1;
  }
  return current[count] != 0;
}

}  // namespace

WildcardPattern::WildcardPattern(const WCHAR* pattern, size_t length, bool ignoreCase)
    : text_(pattern, length), ignoreCase_(ignoreCase) {
  // Letter case ignored: the pattern folded by the platform's own table, as
  // every name will be.
  WString folded(pattern, length);
  if (ignoreCase) os::FoldCase(folded.data(), folded.size());
  tokens_.resize(length + 1);
  tokens_.resize(Translate(folded.data(), folded.size(), tokens_.data()));
  size_t wildcards = 0;
  bool ascii = !ignoreCase;
  for (const Token t : tokens_) {
    wildcards += IsWildcard(t) ? 1 : 0;
    ascii = ascii && (t < 0x80 || t == kStar || t == kDosStar || t == kDosDot);
  }
  if (wildcards == 0) {
    shape_ = Shape::kLiteral;
  } else if (wildcards == 1 && tokens_[0] == kStar) {
    shape_ = tokens_.size() == 1 ? Shape::kEverything : Shape::kStarThenLiteral;
  }
  // A "?" takes one character: one unit of UTF-16, but up to four bytes. The
  // other tokens of an ASCII pattern take the same names in either form.
  matchesBytes_ = ascii;
  if (ascii && shape_ == Shape::kStarThenLiteral) suffix_.assign(tokens_.begin() + 1, tokens_.end());
}

template <typename Unit>
bool WildcardPattern::MatchUnits(const Unit* name, size_t length) const {
  if (length == 0) return false;
  const Token* expr = tokens_.data();
  const size_t count = tokens_.size();
  switch (shape_) {
    case Shape::kEverything:
      return true;
    case Shape::kLiteral:
      return length == count && SameUnits(name, expr, count);
    case Shape::kStarThenLiteral:
      return length >= count - 1 && SameUnits(name + (length - (count - 1)), expr + 1, count - 1);
    case Shape::kGeneral:
      break;
  }
  return MatchExpression(name, length, expr, count);
}

bool WildcardPattern::Matches(const WCHAR* name, size_t length) const {
  if (!ignoreCase_) return MatchUnits(name, length);
  ScratchArray<WCHAR, kInlineName> folded(length);
  std::memcpy(folded.data(), name, length * sizeof(WCHAR));
  os::FoldCase(folded.data(), length);
  return MatchUnits(folded.data(), length);
}

bool WildcardPattern::MatchesBytes(const char* name, size_t length) const {
  // "*" and a literal: the name's last bytes, when it has that many.
  if (const size_t k = suffix_.size(); k != 0) {
    return length != 0 && length >= k && std::memcmp(name + (length - k), suffix_.data(), k) == 0;
  }
  return MatchUnits(name, length);
}

bool MatchesPattern(const WCHAR* name, size_t nameLength, const WCHAR* pattern, size_t patternLength, bool ignoreCase) {
  return WildcardPattern(pattern, patternLength, ignoreCase).Matches(name, nameLength);
}
