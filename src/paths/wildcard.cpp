// The wildcard rules of a directory search.
//
// A match runs in two steps, as a Windows search does. First the pattern is
// rewritten the way the Win32 layer rewrites it before the file system sees
// it, to stay close to how DOS matched 8.3 names: "", "*" and "*.*" become
// "*"; a final "*." becomes DOS_STAR (and the dot is dropped); a dot followed
// by "?" or "*" becomes DOS_DOT; every "?" becomes DOS_QM. Then the whole name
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
#include "paths/wildcard.h"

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

bool SameUnits(const WCHAR* name, const Token* literal, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<char16_t>(name[i]) != literal[i]) return false;
  }
  return true;
}

// The expression matched against the whole name. A position p (0..count)
// stands for "expression[p] comes next"; count is the end of the expression.
bool MatchExpression(const WCHAR* name, size_t nameLength, const Token* expr, size_t count) {
  constexpr size_t kInlineStates = kInlineTokens + 1;
  ScratchArray<unsigned char, 2 * kInlineStates> scratch(2 * (count + 1));
  unsigned char* current = scratch.data();
  unsigned char* next = current + count + 1;

  // DOS_STAR needs to know which dot is the name's last one.
  size_t lastDot = nameLength;
  for (size_t i = nameLength; i-- > 0;) {
    if (name[i] == WIDE('.')) {
      lastDot = i;
      break;
    }
  }

  std::memset(current, 0, count + 1);
  current[0] = 1;
  for (size_t i = 0; i < nameLength; ++i) {
    const bool isDot = name[i] == WIDE('.');
    const Token unit = static_cast<char16_t>(name[i]);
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

bool MatchesPattern(const WCHAR* name, size_t nameLength, const WCHAR* pattern, size_t patternLength,
                    bool ignoreCase) {
  if (nameLength == 0) return false;

  // Letter case ignored: both sides folded by the platform's own table first.
  ScratchArray<WCHAR, kInlineName> foldedName(ignoreCase ? nameLength : 0);
  ScratchArray<WCHAR, kInlineTokens> foldedPattern(ignoreCase ? patternLength : 0);
  if (ignoreCase) {
    std::memcpy(foldedName.data(), name, nameLength * sizeof(WCHAR));
    std::memcpy(foldedPattern.data(), pattern, patternLength * sizeof(WCHAR));
    os::FoldCase(foldedName.data(), nameLength);
    os::FoldCase(foldedPattern.data(), patternLength);
    name = foldedName.data();
    pattern = foldedPattern.data();
  }

  ScratchArray<Token, kInlineTokens> tokens(patternLength + 1);
  Token* expr = tokens.data();
  const size_t count = Translate(pattern, patternLength, expr);

  size_t wildcards = 0;
  for (size_t i = 0; i < count; ++i) wildcards += IsWildcard(expr[i]) ? 1 : 0;

  // Short cuts for the usual shapes; each gives what the full match gives.
  if (wildcards == 0) {
    return nameLength == count && SameUnits(name, expr, count);
  }
  if (wildcards == 1 && expr[0] == kStar) {
    const size_t tail = count - 1;
    return nameLength >= tail && SameUnits(name + (nameLength - tail), expr + 1, tail);
  }
  return MatchExpression(name, nameLength, expr, count);
}
