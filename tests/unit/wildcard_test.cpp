// The wildcard rules of a directory search: one table of cases, each answered
// twice, with letter case ignored (as on Windows, folded by the platform's
// table) and with letter case counted (as on Linux). The answers are those of a Windows search by a name's long
// name; where a Windows search also matches the 8.3 short name (so "*.log"
// returns "c.log1") the table keeps the long-name answer.
#include "text/wildcard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

size_t Length(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A name or pattern for a failure message: ASCII as is, other code units as \uXXXX.
std::string Printable(const WCHAR* text) {
  std::string out = "\"";
  for (size_t i = 0; text[i] != 0; ++i) {
    const unsigned unit = static_cast<char16_t>(text[i]);
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", unit);
      out += escaped;
    }
  }
  return out + "\"";
}

bool Matches(const WCHAR* pattern, const WCHAR* name, bool ignoreCase) {
  return MatchesPattern(name, Length(name), pattern, Length(pattern), ignoreCase);
}

struct MatchCase {
  const WCHAR* pattern;
  const WCHAR* name;
  bool caseIgnored;  // answer with letter case ignored
  bool caseCounted;  // answer with letter case counted
};

const MatchCase kCases[] = {
    // "*", "*.*" and an empty pattern match every name, with or without a dot.
    {WIDE("*"), WIDE("a"), true, true},
    {WIDE("*"), WIDE(".profile"), true, true},
    {WIDE("*"), WIDE("a."), true, true},
    {WIDE("*"), WIDE("."), true, true},
    {WIDE("*.*"), WIDE("README"), true, true},
    {WIDE("*.*"), WIDE("a.txt"), true, true},
    {WIDE("*.*"), WIDE(".hidden"), true, true},
    {WIDE("*.*"), WIDE("a."), true, true},
    {WIDE(""), WIDE("anything"), true, true},
    {WIDE(""), WIDE("a.b"), true, true},
    {WIDE("**"), WIDE("a"), true, true},
    {WIDE("***"), WIDE("abc"), true, true},

    // An empty name matches nothing, not even "*".
    {WIDE("*"), WIDE(""), false, false},
    {WIDE(""), WIDE(""), false, false},
    {WIDE("*."), WIDE(""), false, false},
    {WIDE("?"), WIDE(""), false, false},
    {WIDE("a"), WIDE(""), false, false},

    // A final "*." matches the names without a dot; the name's last dot may
    // only end what the star takes, so a name ending in a dot (an empty
    // extension) matches too.
    {WIDE("*."), WIDE("README"), true, true},
    {WIDE("*."), WIDE("a.txt"), false, false},
    {WIDE("*."), WIDE("a.b"), false, false},
    {WIDE("*."), WIDE(".profile"), false, false},
    {WIDE("*."), WIDE("a."), true, true},
    {WIDE("*."), WIDE("a.b."), true, true},
    {WIDE("*."), WIDE("."), true, true},
    {WIDE("*."), WIDE(".."), true, true},
    {WIDE("a*."), WIDE("abc"), true, true},
    {WIDE("a*."), WIDE("a"), true, true},
    {WIDE("a*."), WIDE("abc.d"), false, false},
    {WIDE("a*."), WIDE("bc"), false, false},
    {WIDE("A*."), WIDE("abc"), true, false},
    // A dot that is not preceded by a star, or not last, stays a dot.
    {WIDE("a."), WIDE("a."), true, true},
    {WIDE("a."), WIDE("a"), false, false},
    {WIDE("*.x."), WIDE("a.x."), true, true},
    {WIDE("*.x."), WIDE("a.x"), false, false},

    // "*" followed by literal text: the end of the name, nothing more.
    {WIDE("*.log"), WIDE("a.log"), true, true},
    {WIDE("*.log"), WIDE(".log"), true, true},
    {WIDE("*.log"), WIDE("a.b.log"), true, true},
    {WIDE("*.log"), WIDE("a.log1"), false, false},
    {WIDE("*.log"), WIDE("a.log."), false, false},
    {WIDE("*.log"), WIDE("alog"), false, false},
    {WIDE("*.log"), WIDE("log"), false, false},
    {WIDE("*.log"), WIDE("a.LOG"), true, false},
    {WIDE("*.htm"), WIDE("page.html"), false, false},

    // Literal text alone: the whole name.
    {WIDE("a.log"), WIDE("a.log"), true, true},
    {WIDE("a.log"), WIDE("A.Log"), true, false},
    {WIDE("a.log"), WIDE("a.log1"), false, false},
    {WIDE("a.log"), WIDE("a.lo"), false, false},
    {WIDE("a.log"), WIDE("xa.log"), false, false},

    // "?" takes one character, or nothing at a dot or at the end of the name.
    {WIDE("?.log"), WIDE("a.log"), true, true},
    {WIDE("?.log"), WIDE("ab.log"), false, false},
    {WIDE("?.log"), WIDE(".log"), true, true},
    {WIDE("a??.txt"), WIDE("ab.txt"), true, true},
    {WIDE("a??.txt"), WIDE("abc.txt"), true, true},
    {WIDE("a??.txt"), WIDE("a.txt"), true, true},
    {WIDE("a??.txt"), WIDE("abcd.txt"), false, false},
    {WIDE("a??.txt"), WIDE("a.b.txt"), false, false},
    {WIDE("a?c"), WIDE("abc"), true, true},
    {WIDE("a?c"), WIDE("ac"), false, false},
    {WIDE("A?C"), WIDE("abc"), true, false},
    {WIDE("?a"), WIDE("ba"), true, true},
    {WIDE("?a"), WIDE("a"), false, false},
    {WIDE("a?"), WIDE("a"), true, true},
    {WIDE("a?"), WIDE("ab"), true, true},
    {WIDE("a?"), WIDE("abc"), false, false},
    {WIDE("??"), WIDE("a"), true, true},
    {WIDE("??"), WIDE("abc"), false, false},
    {WIDE("?"), WIDE("a"), true, true},
    {WIDE("?"), WIDE("ab"), false, false},
    // The expression running out at a final dot through "?" counts as
    // having taken it, as in the file system's own algorithm.
    {WIDE("a?"), WIDE("a."), true, true},
    {WIDE("a?"), WIDE("a.b"), false, false},
    {WIDE("?"), WIDE("."), true, true},
    {WIDE("?"), WIDE(".."), false, false},
    // One character is one UTF-16 code unit: a character outside the BMP takes two.
    {WIDE("?.log"), WIDE("\U0001F600.log"), false, false},
    {WIDE("??.log"), WIDE("\U0001F600.log"), true, true},

    // A dot before "?" or "*" also matches the end of the name.
    {WIDE("x.*"), WIDE("x"), true, true},
    {WIDE("x.*"), WIDE("x.log"), true, true},
    {WIDE("x.*"), WIDE("x."), true, true},
    {WIDE("x.*"), WIDE("x.a.b"), true, true},
    {WIDE("x.*"), WIDE("xy"), false, false},
    {WIDE("x.*"), WIDE("X.LOG"), true, false},
    {WIDE(".*"), WIDE(".txt"), true, true},
    {WIDE(".*"), WIDE("."), true, true},
    {WIDE(".*"), WIDE("txt"), false, false},
    {WIDE("?.?"), WIDE("a.b"), true, true},
    {WIDE("?.?"), WIDE("a."), true, true},
    {WIDE("?.?"), WIDE("a"), true, true},
    {WIDE("?.?"), WIDE("ab"), false, false},
    {WIDE("?.?"), WIDE("a.bc"), false, false},
    {WIDE(".?"), WIDE(".a"), true, true},
    {WIDE(".?"), WIDE("."), true, true},
    {WIDE(".?"), WIDE("a"), false, false},
    {WIDE("*.*.*"), WIDE("a.b.c"), true, true},
    {WIDE("*.*.*"), WIDE("ab"), true, true},

    // Several stars, and names that make a matcher go back and try again.
    {WIDE("a*"), WIDE("a"), true, true},
    {WIDE("a*"), WIDE("abc"), true, true},
    {WIDE("a*"), WIDE("a.txt"), true, true},
    {WIDE("a*"), WIDE("ba"), false, false},
    {WIDE("*a*b"), WIDE("ab"), true, true},
    {WIDE("*a*b"), WIDE("xaxb"), true, true},
    {WIDE("*a*b"), WIDE("abab"), true, true},
    {WIDE("*a*b"), WIDE("ba"), false, false},
    {WIDE("*a*b"), WIDE("aba"), false, false},
    {WIDE("*a*b"), WIDE("AB"), true, false},
    {WIDE("a*b*c"), WIDE("aXbYbZc"), true, true},
    {WIDE("a*b*c"), WIDE("abcb"), false, false},
    {WIDE("*ab*c"), WIDE("aabxabyc"), true, true},
    {WIDE("*a*ab*abc"), WIDE("aabaabcdadabdabc"), true, true},
    {WIDE("*a*ab*abc"), WIDE("aabaabcdadabdab"), false, false},
    {WIDE("*?*?*?*"), WIDE("1.0.0.1"), true, true},
    {WIDE("?*?"), WIDE("a"), true, true},  // the second "?" takes nothing at the end
    {WIDE("?*?"), WIDE("aa"), true, true},
    {WIDE("*x?"), WIDE("axbxc"), true, true},
    {WIDE("*.?"), WIDE("a.b.c"), true, true},
    {WIDE("*.?"), WIDE("a.bc"), true, true},  // the star takes it all; ".?" matches the end
    {WIDE("a.?"), WIDE("a.bc"), false, false},
    {WIDE("a.?"), WIDE("a"), true, true},

    // A backslash is an ordinary character of a pattern.
    {WIDE("\\*"), WIDE("\\x"), true, true},
    {WIDE("\\*"), WIDE("*"), false, false},

    // ASCII letters at both ends of the alphabet fold, and the characters
    // just outside it ('@' '[' before and after A-Z, '`' '{' before and
    // after a-z) are no letters.
    {WIDE("A"), WIDE("a"), true, false},
    {WIDE("z"), WIDE("Z"), true, false},
    {WIDE("Z"), WIDE("z"), true, false},
    {WIDE("a"), WIDE("A"), true, false},
    {WIDE("AZ*.LOG"), WIDE("az.log"), true, false},
    {WIDE("*z"), WIDE("AZ"), true, false},
    {WIDE("a?z"), WIDE("AyZ"), true, false},
    {WIDE("@"), WIDE("`"), false, false},
    {WIDE("`"), WIDE("@"), false, false},
    {WIDE("["), WIDE("{"), false, false},
    {WIDE("{"), WIDE("["), false, false},
    {WIDE("*["), WIDE("x{"), false, false},

    // Letter case beyond ASCII: the case pairs of one code unit each, which
    // every letter-case table folds alike.
    {WIDE("\u00C4RGER.TXT"), WIDE("\u00E4rger.txt"), true, false},                                  // Ä ä
    {WIDE("\u0178*"), WIDE("\u00FFes"), true, false},                                               // Ÿ ÿ
    {WIDE("\u0141*"), WIDE("\u0142\u00F3d\u017A"), true, false},                                    // Ł ł
    {WIDE("\u0179"), WIDE("\u017A"), true, false},                                                  // Ź ź
    {WIDE("\u039B\u039F\u0393\u039F\u03A3"), WIDE("\u03BB\u03BF\u03B3\u03BF\u03C3"), true, false},  // Greek
    {WIDE("\u0386*"), WIDE("\u03AC"), true, false},                                                 // Ά ά
    {WIDE("\u01CE*"), WIDE("\u01CDb.log"), true, false},         // ǎ Ǎ (Latin Extended-B)
    {WIDE("\u0219*.log"), WIDE("\u0218tiri.log"), true, false},  // ș Ș (Romanian)
    {WIDE("\u1EA0*"), WIDE("\u1EA1nh.png"), true, false},        // Ạ ạ (Vietnamese)
    {WIDE("\u0531*"), WIDE("\u0561\u0562"), true, false},        // Ա ա (Armenian)
    {WIDE("\u0416\u0423\u0420\u041D\u0410\u041B.*"), WIDE("\u0436\u0443\u0440\u043D\u0430\u043B.txt"), true, false},
    {WIDE("\u0401"), WIDE("\u0451"), true, false},  // Ё ё
    {WIDE("\u0460"), WIDE("\u0461"), true, false},  // Ѡ ѡ
    {WIDE("\uFF21"), WIDE("\uFF41"), true, false},  // fullwidth A a
    {WIDE("\u00C4"), WIDE("\u00C4"), true, true},
    // No letter becomes two.
    {WIDE("SS"), WIDE("\u00DF"), false, false},
    {WIDE("\u00D7"), WIDE("\u00F7"), false, false},  // × ÷ are no letters
    {WIDE("1_*"), WIDE("1_x"), true, true},
};

TEST(MatchesPatternTest, TableOfCases) {
  for (const MatchCase& c : kCases) {
    SCOPED_TRACE("pattern " + Printable(c.pattern) + ", name " + Printable(c.name));
    EXPECT_EQ(Matches(c.pattern, c.name, true), c.caseIgnored) << "letter case ignored";
    EXPECT_EQ(Matches(c.pattern, c.name, false), c.caseCounted) << "letter case counted";
  }
}

// "<", ">" and '"' in a pattern: on Windows, whose names cannot hold them, the
// file system's own wildcards DOS_STAR, DOS_QM and DOS_DOT, as a Windows
// search takes them; on Linux ordinary characters of a name. Each case is
// answered by this build's rule, with letter case as the build treats it.
struct DosWildcardCase {
  const WCHAR* pattern;
  const WCHAR* name;
  bool onWindows;
  bool onLinux;
};

const DosWildcardCase kDosWildcardCases[] = {
    // "<" (DOS_STAR): any run of characters up to the name's last dot, and
    // that dot when it ends the name, as the star of a final "*.".
    {WIDE("<"), WIDE("README"), true, false},
    {WIDE("<"), WIDE("a."), true, false},
    {WIDE("<"), WIDE("a.txt"), false, false},
    {WIDE("<.log"), WIDE("app.log"), true, false},
    {WIDE("<.log"), WIDE("a.b.log"), true, false},
    {WIDE("<.log"), WIDE("app.log1"), false, false},
    {WIDE("a<"), WIDE("ab"), true, false},
    {WIDE("a<"), WIDE("a<"), true, true},  // a name that only Linux can hold
    {WIDE("a<b"), WIDE("a<b"), true, true},
    {WIDE("a<b"), WIDE("axyb"), true, false},
    {WIDE("a<b"), WIDE("a.x.b"), true, false},  // it takes the last dot, and stops there
    {WIDE("a<b"), WIDE("a.xb"), false, false},
    {WIDE("a<.b"), WIDE("a.x.b"), true, false},
    // ">" (DOS_QM): one character; before a dot or at the end, nothing.
    {WIDE("a>"), WIDE("ab"), true, false},
    {WIDE("a>"), WIDE("a"), true, false},
    {WIDE("a>"), WIDE("abc"), false, false},
    {WIDE("a>"), WIDE("a>"), true, true},
    {WIDE("a>>.txt"), WIDE("ab.txt"), true, false},
    {WIDE("a>>.txt"), WIDE("abc.txt"), true, false},
    {WIDE("a>>.txt"), WIDE("abcd.txt"), false, false},
    // '"' (DOS_DOT): a dot, or nothing at the end of the name.
    {WIDE("a\"txt"), WIDE("a.txt"), true, false},
    {WIDE("a\"txt"), WIDE("a\"txt"), false, true},
    {WIDE("a\""), WIDE("a"), true, false},
    {WIDE("a\""), WIDE("a."), true, false},
    {WIDE("a\"b"), WIDE("a.b"), true, false},
    {WIDE("a\"b"), WIDE("a\"b"), false, true},
    {WIDE("<\"log"), WIDE("x.log"), true, false},
    // With the other wildcards.
    {WIDE("*\"<"), WIDE("a.b.c"), true, false},
    {WIDE("?<"), WIDE("<"), true, false},  // ? takes the "<", DOS_STAR nothing
    {WIDE("?<"), WIDE("x<"), true, true},
};

TEST(MatchesPatternTest, DosWildcardsOnWindowsOrdinaryCharactersOnLinux) {
  for (const DosWildcardCase& c : kDosWildcardCases) {
    SCOPED_TRACE("pattern " + Printable(c.pattern) + ", name " + Printable(c.name));
    EXPECT_EQ(Matches(c.pattern, c.name, !kNameCaseMatters), kDosWildcardsInPatterns ? c.onWindows : c.onLinux);
  }
  // A pattern the bytes of a name can be matched against answers as the
  // UTF-16 name does.
  for (const DosWildcardCase& c : kDosWildcardCases) {
    const WildcardPattern compiled(c.pattern, Length(c.pattern), false);
    if (!compiled.CanMatchBytes()) continue;
    std::string bytes;
    for (size_t i = 0; c.name[i] != 0; ++i) bytes += static_cast<char>(c.name[i]);
    EXPECT_EQ(compiled.MatchesBytes(bytes.data(), bytes.size()), compiled.Matches(c.name, Length(c.name)))
        << "pattern " << Printable(c.pattern) << ", name " << Printable(c.name);
  }
}

// Where letter-case tables part ways (a final sigma, a dotless i, a long s,
// the micro sign, Georgian's two cases), the platform's own table decides:
// the system's on Windows, the one CharLowerW uses on Linux. The matcher
// ignores case exactly as that table folds it, and never counts it equal
// when case is counted.
TEST(MatchesPatternTest, LetterCaseIsFoldedByThePlatformsTable) {
  const WCHAR* const pairs[][2] = {
      {WIDE("\u03A3"), WIDE("\u03C2")},  // Σ ς
      {WIDE("I"), WIDE("\u0131")},       // dotless i
      {WIDE("S"), WIDE("\u017F")},       // long s
      {WIDE("\u039C"), WIDE("\u00B5")},  // Μ and the micro sign
      {WIDE("\u1C90"), WIDE("\u10D0")},  // Georgian Ა ა
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE("pattern " + Printable(pair[0]) + ", name " + Printable(pair[1]));
    WString pattern = pair[0];
    WString name = pair[1];
    os::FoldCase(pattern.data(), pattern.size());
    os::FoldCase(name.data(), name.size());
    EXPECT_EQ(Matches(pair[0], pair[1], true), pattern == name);
    EXPECT_EQ(Matches((WString(pair[0]) + WIDE("*")).c_str(), pair[1], true), pattern == name);
    EXPECT_FALSE(Matches(pair[0], pair[1], false));
  }
}

TEST(MatchesPatternTest, ReadsOnlyTheLengthsGiven) {
  const WCHAR name[] = WIDE("a.logX");
  const WCHAR pattern[] = WIDE("*.logX");
  EXPECT_TRUE(MatchesPattern(name, 5, pattern, 5, false));
  EXPECT_FALSE(MatchesPattern(name, 6, pattern, 5, false));
  EXPECT_FALSE(MatchesPattern(name, 5, pattern, 6, false));
  const WCHAR qm[] = WIDE("a?cX");
  EXPECT_TRUE(MatchesPattern(WIDE("abc"), 3, qm, 3, false));
  EXPECT_TRUE(MatchesPattern(WIDE("*"), 1, WIDE("abc"), 0, false));  // empty pattern: every name
}

// An ASCII pattern without "?" is matched against the UTF-8 bytes of a Linux
// name before the name is converted: the answer must be the one the UTF-16
// name gets, for every pattern that claims it, non-ASCII names included.
TEST(WildcardPatternTest, BytesMatchExactlyWhereThePatternAllowsIt) {
  struct Name {
    const char* utf8;
    const WCHAR* utf16;
  };
  const Name names[] = {
      {"a.log", WIDE("a.log")},
      {"\xC3\xA9.log", WIDE("\u00E9.log")},
      {"x.l\xC3\xB6g", WIDE("x.l\u00F6g")},
      {"\xE2\x82\xAC", WIDE("\u20AC")},
      {"a.b.c", WIDE("a.b.c")},
      {"README", WIDE("README")},
      {".log", WIDE(".log")},
      {"\xF0\x9F\x98\x80.log", WIDE("\U0001F600.log")},
      {"a.", WIDE("a.")},
      {"log", WIDE("log")},
  };
  const WCHAR* const patterns[] = {WIDE("*.log"),  WIDE("*"),     WIDE("*.*"),   WIDE("a*"),
                                   WIDE("*."),     WIDE("*.l*g"), WIDE("*g"),    WIDE("a.*"),
                                   WIDE("README"), WIDE("*.b.*"), WIDE("?.log"), WIDE("\u00E9*")};
  for (const WCHAR* pattern : patterns) {
    const WildcardPattern compiled(pattern, Length(pattern), false);
    const bool ascii = std::all_of(pattern, pattern + Length(pattern), [](WCHAR c) { return c < 0x80 && c != '?'; });
    EXPECT_EQ(compiled.CanMatchBytes(), ascii) << Printable(pattern);
    EXPECT_FALSE(WildcardPattern(pattern, Length(pattern), true).CanMatchBytes()) << "letter case ignored";
    for (const Name& name : names) {
      SCOPED_TRACE("pattern " + Printable(pattern) + ", name " + Printable(name.utf16));
      const bool byUnits = compiled.Matches(name.utf16, Length(name.utf16));
      EXPECT_EQ(byUnits, Matches(pattern, name.utf16, false));
      if (compiled.CanMatchBytes()) {
        EXPECT_EQ(compiled.MatchesBytes(name.utf8, std::strlen(name.utf8)), byUnits);
      }
    }
  }
}

// Patterns longer than the matcher's inline buffers take the same rules.
TEST(MatchesPatternTest, LongPatterns) {
  const WString questions(100, WIDE('?'));
  for (size_t length : {1u, 99u, 100u}) {
    const WString name(length, WIDE('n'));
    EXPECT_TRUE(MatchesPattern(name.data(), name.size(), questions.data(), questions.size(), false)) << length;
  }
  const WString tooLong(101, WIDE('n'));
  EXPECT_FALSE(MatchesPattern(tooLong.data(), tooLong.size(), questions.data(), questions.size(), false));

  WString starred;  // "*a*a...*a*." : at least 70 a's and no dot, or a final dot
  for (int i = 0; i < 70; ++i) starred += WIDE("*a");
  starred += WIDE("*.");
  const WString as(80, WIDE('a'));
  EXPECT_TRUE(MatchesPattern(as.data(), as.size(), starred.data(), starred.size(), false));
  const WString withDot = as + WIDE(".b");
  EXPECT_FALSE(MatchesPattern(withDot.data(), withDot.size(), starred.data(), starred.size(), false));
  const WString fewer(69, WIDE('a'));
  EXPECT_FALSE(MatchesPattern(fewer.data(), fewer.size(), starred.data(), starred.size(), false));
}

}  // namespace
