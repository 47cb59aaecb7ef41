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
//   other     the same code unit (upper-cased on both sides when case is
//             ignored).
// As in the file system's algorithm, a character before which the
// expression runs out through the zero-width moves (a trailing "*", DOS_STAR,
// or DOS_QM at a dot) counts as taken, so "a?" matches "a." and "?"
// matches ".".
//
// It runs for every entry of every directory walked, so the common patterns
// take short cuts ("*" alone, "*" plus literal text, literal text alone) and
// nothing is allocated unless the pattern is unusually long.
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

// Simple upper-casing of one code unit, the same whatever the locale. It
// covers ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic (with its
// supplement) and fullwidth Latin, the scripts whose case pairs are one code
// unit each and lie in the same block. A letter outside ASCII never becomes
// an ASCII letter (dotless i, long s and the micro sign stay as they are),
// so a pattern in plain ASCII only ever matches what its own letters say.
constexpr char16_t UpperCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c < 0x100) {
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    return c;
  }
  if (c < 0x180) {
    // Pairs: even upper and odd lower, except the runs 0x139..0x148 and
    // 0x179..0x17E, where the odd code point is the upper one.
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
      return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
      return (c & 1) ? c : static_cast<char16_t>(c - 1);
    }
    return c;
  }
  if (c >= 0x370 && c < 0x400) {
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return static_cast<char16_t>(c - 0x20);
    switch (c) {
      case 0x3C2: return 0x3A3;  // final sigma
      case 0x3AC: return 0x386;
      case 0x3AD: return 0x388;
      case 0x3AE: return 0x389;
      case 0x3AF: return 0x38A;
      case 0x3CC: return 0x38C;
      case 0x3CD: return 0x38E;
      case 0x3CE: return 0x38F;
      default: return c;
    }
  }
  if (c >= 0x400 && c < 0x530) {
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
      return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    }
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c : static_cast<char16_t>(c - 1);
    if (c == 0x4CF) return 0x4C0;
    return c;
  }
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
  return c;
}

Token Unit(WCHAR c, bool ignoreCase) {
  const char16_t unit = static_cast<char16_t>(c);
  return ignoreCase ? UpperCase(unit) : unit;
}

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

// The Win32 rewriting of the pattern; returns the number of tokens written.
size_t Translate(const WCHAR* pattern, size_t length, bool ignoreCase, Token* out) {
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
      out[count++] = Unit(c, ignoreCase);
    }
  }
  return count;
}

bool SameUnits(const WCHAR* name, const Token* literal, size_t count, bool ignoreCase) {
  for (size_t i = 0; i < count; ++i) {
    if (Unit(name[i], ignoreCase) != literal[i]) return false;
  }
  return true;
}

// The expression matched against the whole name. A position p (0..count)
// stands for "expression[p] comes next"; count is the end of the expression.
bool MatchExpression(const WCHAR* name, size_t nameLength, const Token* expr, size_t count, bool ignoreCase) {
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
    const Token unit = Unit(name[i], ignoreCase);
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

  ScratchArray<Token, kInlineTokens> tokens(patternLength + 1);
  Token* expr = tokens.data();
  const size_t count = Translate(pattern, patternLength, ignoreCase, expr);

  size_t wildcards = 0;
  for (size_t i = 0; i < count; ++i) wildcards += IsWildcard(expr[i]) ? 1 : 0;

  // Short cuts for the usual shapes; each gives what the full match gives.
  if (wildcards == 0) {
    return nameLength == count && SameUnits(name, expr, count, ignoreCase);
  }
  if (wildcards == 1 && expr[0] == kStar) {
    const size_t tail = count - 1;
    return nameLength >= tail && SameUnits(name + (nameLength - tail), expr + 1, tail, ignoreCase);
  }
  return MatchExpression(name, nameLength, expr, count, ignoreCase);
}
