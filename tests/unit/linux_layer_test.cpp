// The Linux platform layer's Win32-named calls that stay beside the tree seam:
// private names, text, the command line, full paths, time and the console.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/platform.h"
#include "support/host.h"
#include "support/zone_file.h"
#include "sweep/file_age.h"
#include "sweep/run_state.h"
#include "unit/linux_fixtures.h"

extern char** environ;

namespace {

FILETIME FromTicks(uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

// --- Private names -----------------------------------------------------------

// A private name is ".oldsweep-KIND-" and the run's fields, then the run's
// count of names and '-', then the entry's own name where the whole stays
// within the name limit: each name one more in the count, the entry's name
// kept up to the last byte that fits and left out from the first that does
// not, and every name read back as the run's own.
TEST(PosixPrivateNames, KindRunCountAndTheEntrysNameUpToTheNameLimit) {
  using os::detail::kPrivateNameSize;
  char made[kPrivateNameSize];
  os::detail::NewPrivateName(made, "del", "");
  const std::string first = made;
  const std::string start = ".oldsweep-del-";
  ASSERT_EQ(first.rfind(start, 0), 0u) << first;
  ASSERT_EQ(first.back(), '-') << first;
  const size_t countAt = first.rfind('-', first.size() - 2) + 1;
  // PID-START-NS-BOOT-HOST-: five fields, the first the process ID.
  const std::string run = first.substr(start.size(), countAt - start.size());
  EXPECT_EQ(std::count(run.begin(), run.end(), '-'), 5) << first;
  EXPECT_EQ(run.rfind(std::to_string(getpid()) + "-", 0), 0u) << first;
  unsigned long count = std::stoul(first.substr(countAt));

  struct Case {
    const char* kind;
    size_t nameLength;  // SIZE_MAX: the longest that fits; SIZE_MAX - 1: one byte more
  };
  std::vector<Case> cases = {{"del", 7},       {"tmp", 1},           {"bak", 40},
                             {"rd", 7},        {"del", SIZE_MAX},    {"del", SIZE_MAX - 1},
                             {"rd", SIZE_MAX}, {"rd", SIZE_MAX - 1}, {"tmp", NAME_MAX}};
  // The count through its carries (9 to 10, 99 to 100).
  for (int i = 0; i < 120; ++i) cases.push_back({"del", 5});
  for (const Case& c : cases) {
    const std::string before = std::string(".oldsweep-") + c.kind + "-" + run + std::to_string(++count) + "-";
    size_t length = c.nameLength;
    if (length == SIZE_MAX) length = NAME_MAX - before.size();
    if (length == SIZE_MAX - 1) length = NAME_MAX - before.size() + 1;
    const std::string name(length, 'n');
    const std::string expected = before.size() + length <= NAME_MAX ? before + name : before;
    os::detail::NewPrivateName(made, c.kind, name.c_str());
    EXPECT_EQ(std::string(made), expected) << c.kind << " " << length;
    EXPECT_TRUE(os::detail::IsPrivateName(made)) << made;
    os::detail::LeftEntry left;
    ASSERT_TRUE(os::detail::ParsePrivateName(made, &left)) << made;
    EXPECT_EQ(left.pid, static_cast<long>(getpid()));
    EXPECT_EQ(std::string(left.name), expected.size() > before.size() ? name : std::string()) << made;
  }
  // Not the run's: another's fields, and names that only look alike.
  for (const char* other : {"f0000001.log", ".oldsweep", ".oldsweep-del", ".oldsweep-xyz-1-2-3-", "oldsweep-del-1-"})
    EXPECT_FALSE(os::detail::IsPrivateName(other)) << other;
}

// --- Text --------------------------------------------------------------------

TEST(PosixText, Utf8DecodesLosslesslyAndEncodesBackToTheSameBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    WString units;
  };
  const Case cases[] = {
      {"ASCII", "abc", u"abc"},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"four-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"stray byte", "\xFF", u"\xDCFF"},
      {"cut sequence", "a\xC3(", u"a\xDCC3("},
      {"overlong", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"truncated at the end", "\xE2\x82", u"\xDCE2\xDC82"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"continuation alone", "x\x80y", u"x\xDC80y"},
      // ASCII runs across blocks of eight bytes, then other characters.
      {"sixteen ASCII", "0123456789abcdef", u"0123456789abcdef"},
      {"eight ASCII, then two-byte", "abcdefgh\xC3\xA9", u"abcdefgh\u00E9"},
      {"stray byte in the first eight", "abcdefg\x80hijklmnop", u"abcdefg\xDC80hijklmnop"},
      {"ten ASCII, stray byte", "abcdefghij\xFF", u"abcdefghij\xDCFF"},
      {"two-byte, then eight ASCII", "\xC3\xA9zyxwvuts", u"\u00E9zyxwvuts"},
      {"stray byte, then eight ASCII",
       "\xFF"
       "abcdefgh",
       u"\xDCFF"
       "abcdefgh"},
      {"eight ASCII, two-byte, six ASCII",
       "abcdefgh\xC3\xA9"
       "abcdef",
       u"abcdefgh\u00E9"
       "abcdef"},
      {"seven ASCII, four-byte, eleven ASCII", "abcdefg\xF0\x9F\x98\x80xyzabcdefgh", u"abcdefg\U0001F600xyzabcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.bytes.size());
    const int need = os::MultiByteToWideChar(CP_ACP, 0, c.bytes.data(), n, nullptr, 0);
    ASSERT_EQ(need, static_cast<int>(c.units.size()));
    WString units(static_cast<size_t>(need), u'\0');
    ASSERT_EQ(os::MultiByteToWideChar(CP_ACP, 0, c.bytes.data(), n, units.data(), need), need);
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(U8(units), c.bytes);
  }
}

TEST(PosixText, ConversionEdges) {
  WCHAR out[8];
  // Length -1 converts and counts the terminating NUL.
  EXPECT_EQ(os::MultiByteToWideChar(CP_ACP, 0, "ab", -1, out, 8), 3);
  EXPECT_EQ(out[2], u'\0');
  // Too small a buffer fails, and nothing is written past it; so does an
  // empty input.
  EXPECT_EQ(os::MultiByteToWideChar(CP_ACP, 0, "abc", 3, out, 2), 0);
  out[5] = u'#';
  EXPECT_EQ(os::MultiByteToWideChar(CP_ACP, 0, "abcdefghijkl", 12, out, 5), 0);
  EXPECT_EQ(out[5], u'#');
  EXPECT_EQ(os::MultiByteToWideChar(CP_ACP, 0, "", 0, out, 8), 0);

  struct Lone {
    WString units;
    std::string bytes;
    BOOL usedDefault;
  };
  const Lone lone[] = {
      {u"\xDC80", "\x80", FALSE},  // an escaped byte comes back as itself
      {u"\xD800", "?", TRUE},      // any other lone surrogate cannot
      {u"\xDC41", "?", TRUE},
      {u"a\xD83D", "a?", TRUE},  // a high surrogate cut off at the end
  };
  for (const Lone& l : lone) {
    char bytes[8];
    BOOL used = -1;
    const int n = os::WideCharToMultiByte(CP_ACP, 0, l.units.data(), static_cast<int>(l.units.size()), bytes,
                                          sizeof bytes, nullptr, &used);
    EXPECT_EQ(std::string(bytes, static_cast<size_t>(n)), l.bytes);
    EXPECT_EQ(used, l.usedDefault);
  }
}

TEST(PosixText, CharLowerUsesSimpleMappingsOnly) {
  struct Case {
    WString in;
    WString out;
  };
  const Case cases[] = {
      {u"/PREVIEW /IncludeRHS", u"/preview /includerhs"},
      {u"\u00C4\u00D6\u00DC\u00DE", u"\u00E4\u00F6\u00FC\u00FE"},
      {u"\u0391\u03A3\u03A9", u"\u03B1\u03C3\u03C9"},
      {u"\u0130", u"\u0130"},  // lower-cases to two code points: left alone
      {u"\u0178\u212A\u1E9E", u"\u00FFk\u00DF"},
      {u"\u0100\u0101\u012E", u"\u0101\u0101\u012F"},  // alternating runs
      {u"\u0410\u042F\uFF21", u"\u0430\u044F\uFF41"},
      {u"09 \U0001F600 \xDCFF", u"09 \U0001F600 \xDCFF"},
  };
  for (const Case& c : cases) {
    WString text = c.in;
    EXPECT_EQ(os::CharLowerW(text.data()), text.data());
    EXPECT_EQ(text, c.out) << U8(c.in);
  }
}

// --- Command line ------------------------------------------------------------

constexpr const char* kChildResult = "POSIX_LAYER_CHILD_RESULT";

TEST(PosixCommandLine, EachArgumentQuotedWithoutItsQuotes) {
  const char* filter = "--gtest_filter=PosixCommandLine.EachArgumentQuotedWithoutItsQuotes";
  const WString expected = WString(u"\"prog name\" \"") + W(filter) +
                           u"\" \"two words\" \"\" \"abc\" \"x\xDCFFy\" \"\\\\server\\x\" \"tab\there\"";
  if (const char* result = getenv(kChildResult)) {
    // The child: run with the arguments below.
    std::ofstream(result) << (WString(os::GetCommandLineW()) == expected ? "ok" : U8(os::GetCommandLineW()));
    return;
  }
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string result = dir / "result";
  std::vector<std::string> args = {"prog \"name\"", filter,   "two words",     "",
                                   "a\"b\"c",       "x\xFFy", "\\\\server\\x", "tab\there"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {std::string(kChildResult) + "=" + result};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env[0].data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadText(result), "ok");
}

// --- Paths -------------------------------------------------------------------

TEST(PosixPaths, FullPathFoldsSlashesAndDotsButKeepsDotDot) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = std::string(cwd) == "/" ? "" : cwd;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/", "/a/b/"},
      {"/a/.", "/a/"},
      {"/a/../b/*.log", "/a/../b/*.log"},
      {"//", "/"},
      {"/./x//", "/x/"},
      {"/a\\b", "/a\\b"},
      {"x/./y", here + "/x/y"},
      {".", here + "/"},
      {"..", here + "/.."},
      {"/.hidden/.x", "/.hidden/.x"},
  };
  for (const Case& c : cases) {
    WCHAR buffer[PATH_MAX];
    const WString in = W(c.in);
    const DWORD n = os::GetFullPathNameW(in.c_str(), PATH_MAX, buffer, nullptr);
    EXPECT_EQ(U8(WString(buffer, n)), c.out) << c.in;
  }
}

TEST(PosixPaths, FullPathReportsTheSizeItNeeds) {
  WCHAR buffer[8];
  LPWSTR filePart = nullptr;
  EXPECT_EQ(os::GetFullPathNameW(u"/abc/def/ghi", 8, buffer, &filePart), 13u);  // NUL included
  EXPECT_EQ(os::GetFullPathNameW(u"/abc/de", 8, buffer, &filePart), 7u);
  EXPECT_EQ(WString(buffer), u"/abc/de");
  ASSERT_NE(filePart, nullptr);
  EXPECT_EQ(WString(filePart), u"de");
  EXPECT_EQ(os::GetFullPathNameW(u"/abc/", 8, buffer, &filePart), 5u);
  EXPECT_EQ(filePart, nullptr);
  EXPECT_EQ(os::GetFullPathNameW(u"", 8, buffer, nullptr), 0u);
}

// --- Time --------------------------------------------------------------------

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(PosixTime, CalendarConversionsOverTheWholeRange) {
  struct Case {
    uint64_t ticks;
    SYSTEMTIME time;  // year, month, weekday, day, h, m, s, ms
  };
  const Case cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {125963012967890000ull, {2000, 2, 2, 29, 12, 34, 56, 789}},
      {0x7FFFFFFFFFFFFFFFull - 0x7FFFFFFFFFFFFFFFull % 10000, {30828, 9, 4, 14, 2, 48, 5, 477}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    const FILETIME ft = FromTicks(c.ticks);
    SYSTEMTIME st{};
    ASSERT_TRUE(os::FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, c.time.wYear);
    EXPECT_EQ(st.wMonth, c.time.wMonth);
    EXPECT_EQ(st.wDayOfWeek, c.time.wDayOfWeek);
    EXPECT_EQ(st.wDay, c.time.wDay);
    EXPECT_EQ(st.wHour, c.time.wHour);
    EXPECT_EQ(st.wMinute, c.time.wMinute);
    EXPECT_EQ(st.wSecond, c.time.wSecond);
    EXPECT_EQ(st.wMilliseconds, c.time.wMilliseconds);
    FILETIME back{};
    if (st.wYear <= 30827) {
      ASSERT_TRUE(os::SystemTimeToFileTime(&st, &back));
      EXPECT_EQ(Ticks(back), c.ticks);
    } else {
      EXPECT_FALSE(os::SystemTimeToFileTime(&st, &back));
    }
  }
  const FILETIME tooLate = FromTicks(1ull << 63);
  SYSTEMTIME st;
  EXPECT_FALSE(os::FileTimeToSystemTime(&tooLate, &st));
}

TEST(PosixTime, InvalidCalendarFieldsFail) {
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {30828, 1, 0, 1, 0, 0, 0, 0},   {2001, 2, 0, 29, 0, 0, 0, 0},
      {1900, 2, 0, 29, 0, 0, 0, 0},  {2000, 13, 0, 1, 0, 0, 0, 0},   {2000, 4, 0, 31, 0, 0, 0, 0},
      {2000, 1, 0, 0, 0, 0, 0, 0},   {2000, 1, 0, 1, 24, 0, 0, 0},   {2000, 1, 0, 1, 0, 60, 0, 0},
      {2000, 1, 0, 1, 0, 0, 60, 0},  {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SYSTEMTIME& t : bad) {
    FILETIME ft;
    SYSTEMTIME local;
    EXPECT_FALSE(os::SystemTimeToFileTime(&t, &ft)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    EXPECT_FALSE(os::SystemTimeToTzSpecificLocalTime(nullptr, &t, &local));
  }
}

TEST(PosixTime, LocalTimeByTheRulesOfEachMoment) {
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    SYSTEMTIME utc;
    WORD day, hour, minute, second;
  };
  const Case cases[] = {
      {{2021, 1, 0, 15, 12, 0, 0, 250}, 15, 13, 0, 0},   {{2021, 7, 0, 15, 12, 0, 0, 250}, 15, 14, 0, 0},
      {{2021, 3, 0, 28, 0, 59, 59, 250}, 28, 1, 59, 59},  // the last second of standard time
      {{2021, 3, 0, 28, 1, 0, 0, 250}, 28, 3, 0, 0},      // the first of summer time
      {{2021, 12, 0, 31, 23, 30, 0, 250}, 1, 0, 30, 0},
  };
  for (const Case& c : cases) {
    SYSTEMTIME local{};
    ASSERT_TRUE(os::SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local));
    EXPECT_EQ(local.wDay, c.day);
    EXPECT_EQ(local.wHour, c.hour);
    EXPECT_EQ(local.wMinute, c.minute);
    EXPECT_EQ(local.wSecond, c.second);
    EXPECT_EQ(local.wMilliseconds, 250);
  }
  const auto* someZone = reinterpret_cast<const TIME_ZONE_INFORMATION*>(&zone);
  SYSTEMTIME local;
  EXPECT_FALSE(os::SystemTimeToTzSpecificLocalTime(someZone, &cases[0].utc, &local));
}

TEST(PosixTime, FileTimeToLocalAddsTodaysBiasToEveryStamp) {
  ZoneScope zone("<-05>5");
  constexpr int64_t kHour = 36000000000;
  for (uint64_t ticks : {uint64_t{0}, uint64_t{132000000000000000}}) {
    const FILETIME utc = FromTicks(ticks);
    FILETIME local{};
    ASSERT_TRUE(os::FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(static_cast<int64_t>(Ticks(local)), static_cast<int64_t>(ticks) - 5 * kHour);
  }
  FILETIME now{};
  os::GetSystemTimeAsFileTime(&now);
  EXPECT_NEAR(static_cast<double>(Ticks(now)), (time(nullptr) + 11644473600.0) * 1e7, 2e7);
}

// The local time by the bias the layer keeps for a span of the zone, against
// the conversion in full (localtime_r) of every hour of years on both sides
// of the zones' changes, of every second around each change found on the
// way, and of stamps in no order. The zones: the tzdata files of offsets on
// the hour, the half and the quarter hour, a half-hour daylight saving, a
// zone whose rules changed (Moscow, Sao Paulo, Apia across the date line,
// Dublin's negative saving, Amsterdam's seconds), past the end of a file's
// table (2037) where its closing rule takes over, and TZ rules spelled out.
FILETIME FullLocalTime(const FILETIME& utc) {
  SYSTEMTIME utcParts{};
  SYSTEMTIME localParts{};
  FILETIME local{};
  if (!os::FileTimeToSystemTime(&utc, &utcParts) ||
      !os::SystemTimeToTzSpecificLocalTime(nullptr, &utcParts, &localParts) ||
      !os::SystemTimeToFileTime(&localParts, &local)) {
    return FromTicks(~0ull);
  }
  return local;
}

TEST(PosixTime, TheKeptBiasOfASpanIsTheBiasOfEveryMomentInIt) {
  constexpr int64_t kUnixToFileTime = 11644473600;
  auto stamp = [](int64_t unixSeconds, uint64_t fraction) {
    return FromTicks(static_cast<uint64_t>(unixSeconds + kUnixToFileTime) * 10000000 + fraction);
  };
  auto check = [&](int64_t t, uint64_t fraction) {
    const FILETIME utc = stamp(t, fraction);
    FILETIME kept{};
    const bool converted = os::FileTimeToZoneLocalTime(&utc, &kept);
    const FILETIME full = FullLocalTime(utc);
    EXPECT_EQ(converted, Ticks(full) != ~0ull) << t;
    if (converted) {
      EXPECT_EQ(Ticks(kept), Ticks(full)) << "at " << t;
    }
    return converted ? static_cast<int64_t>(Ticks(full)) - static_cast<int64_t>(Ticks(utc) - fraction % 10000) : 0;
  };
  auto yearStart = [](int year) {
    tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mday = 1;
    return static_cast<int64_t>(timegm(&parts));
  };
  struct Years {
    int first, end;
  };
  const Years history[] = {{1937, 1942}, {1968, 1972}, {2010, 2016}, {2022, 2027}, {2036, 2040}};
  const Years recent[] = {{2022, 2027}, {2036, 2040}};
  struct Zone {
    const char* tz;
    bool file;     // a tzdata file: its history too
    bool changes;  // a change of bias within the years checked
  };
  const Zone zones[] = {
      {"Europe/Berlin", true, true},
      {"America/New_York", true, true},
      {"Australia/Lord_Howe", true, true},
      {"Asia/Kathmandu", true, false},
      {"Europe/Moscow", true, true},
      {"America/Sao_Paulo", true, true},
      {"Pacific/Apia", true, true},
      {"Europe/Dublin", true, true},
      {"Europe/Amsterdam", true, true},
      {":Europe/Berlin", true, true},
      {"/usr/share/zoneinfo/America/New_York", true, true},
      {"UTC", false, false},
      {"", false, false},
      {"No/Such_Zone", false, false},
      {"CET-1CEST,M3.5.0,M10.5.0/3", false, true},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", false, true},
      {"EST5EDT,0/0,J365/25", false, true},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", false, true},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", false, true},
      {"<+0545>-5:45", false, false},
      {"CET-1CEST", false, true},
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    const ZoneScope scope(zone.tz);
    int changes = 0;
    for (const Years& years : zone.file ? std::span<const Years>(history) : std::span<const Years>(recent)) {
      const int64_t first = yearStart(years.first);
      const int64_t end = yearStart(years.end);
      int64_t previousAt = first;
      int64_t previousBias = check(first, 0);
      for (int64_t hour = first; hour < end; hour += 3600) {
        // Every hour, at a second of its own, with a fraction of a second.
        const int64_t t = hour + (hour / 3600 * 7919) % 3600;
        const int64_t bias = check(t, static_cast<uint64_t>((t % 9999991 + 9999991) % 9999991));
        if (bias != previousBias) {
          // The change of bias, to the second, and the seconds on both sides.
          ++changes;
          int64_t low = previousAt, high = t;
          while (high - low > 1) {
            const int64_t mid = low + (high - low) / 2;
            (check(mid, 0) == previousBias ? low : high) = mid;
          }
          for (int64_t at = high - 2; at <= high + 2; ++at) check(at, 9999999);
        }
        previousAt = t;
        previousBias = bias;
        if (::testing::Test::HasFailure()) return;
      }
    }
    // Stamps in no order, so that kept spans give way to others.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const int64_t from = yearStart(1937), span = yearStart(2040) - from;
    for (int i = 0; i < 20000; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      check(from + static_cast<int64_t>((state >> 16) % static_cast<uint64_t>(span)), state % 10000000);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(changes > 0, zone.changes) << changes << " changes of bias";
  }
}

// A zone file that the C library reads but the layer's reader does not take
// (version 1: no 64-bit data, no closing rule) is converted in full, never
// taken for UTC: here the file that an empty TZ names, with daylight saving
// in 2024 only, so that 1900, 2199 and a winter's day share one bias.
TEST(PosixTime, AZoneFileNotUnderstoodIsConvertedInFull) {
  char dir[] = "/tmp/oldsweep-zone-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file("TZif");
  file.append(16, '\0');  // version 1, reserved
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>(v >> shift));
  };
  for (const uint32_t count : {0u, 0u, 0u, 2u, 2u, 8u}) put32(count);  // utc, std, leap, times, types, chars
  put32(1711846800);                                                   // 2024-03-31 01:00 UTC: daylight saving
  put32(1729990800);                                                   // 2024-10-27 01:00 UTC: standard time
  file.push_back(1);
  file.push_back(0);
  put32(3600);
  file.append({0, 0});
  put32(7200);
  file.append({1, 4});
  file.append("XST\0XDT\0", 8);
  const std::string path = std::string(dir) + "/Universal";
  {
    std::ofstream out(path, std::ios::binary);
    out << file;
  }
  const char* oldDir = getenv("TZDIR");
  const std::string savedDir = oldDir ? oldDir : "";
  setenv("TZDIR", dir, 1);
  {
    const ZoneScope zone("");
    constexpr int64_t kUnixToFileTime = 11644473600;
    for (int64_t t = 1704067200; t < 1735689600; t += 3600) {  // every hour of 2024
      const FILETIME utc = FromTicks(static_cast<uint64_t>(t + kUnixToFileTime) * 10000000);
      FILETIME kept{};
      ASSERT_TRUE(os::FileTimeToZoneLocalTime(&utc, &kept));
      ASSERT_EQ(Ticks(kept), Ticks(FullLocalTime(utc))) << "at " << t;
    }
    const FILETIME july = FromTicks(static_cast<uint64_t>(1719835200 + kUnixToFileTime) * 10000000);
    EXPECT_EQ(Ticks(FullLocalTime(july)) - Ticks(july), 2 * 36000000000ull) << "the library read the file";
  }
  if (oldDir) {
    setenv("TZDIR", savedDir.c_str(), 1);
  } else {
    unsetenv("TZDIR");
  }
  tzset();
  unlink(path.c_str());
  rmdir(dir);
}

// The zone TZ names now, however the environment was changed since the last
// conversion: a variable removed before TZ is set again, TZ set anew, TZ
// removed, a variable added after it.
TEST(PosixTime, TheKeptBiasFollowsEveryChangeOfTZ) {
  constexpr int64_t kSummer2024 = 1719835200;  // 2024-07-01 12:00 UTC
  const FILETIME utc = FromTicks(static_cast<uint64_t>(kSummer2024 + 11644473600) * 10000000);
  auto agrees = [&](const char* what) {
    FILETIME kept{};
    ASSERT_TRUE(os::FileTimeToZoneLocalTime(&utc, &kept)) << what;
    EXPECT_EQ(Ticks(kept), Ticks(FullLocalTime(utc))) << what;
  };
  auto zone = [](const char* tz) {
    if (tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", tz, 1);
    }
    tzset();
  };
  const ZoneScope scope("Europe/Berlin");
  agrees("Berlin");
  zone("America/New_York");
  agrees("TZ set anew");
  setenv("OLDSWEEP_TEST_BEFORE", "1", 1);
  zone(nullptr);
  agrees("TZ removed");
  unsetenv("OLDSWEEP_TEST_BEFORE");
  zone("Australia/Lord_Howe");
  agrees("TZ set again where a variable was removed");
  zone(nullptr);
  agrees("TZ removed again");
  zone("Asia/Kathmandu");
  agrees("TZ added at the end");
  setenv("OLDSWEEP_TEST_AFTER", "1", 1);
  zone("Europe/Berlin");
  agrees("Berlin again, a variable added after");
  unsetenv("OLDSWEEP_TEST_AFTER");
}

// The local time of a stamp as localtime_r gives it, in ticks since 1601 (a
// negative count before), read from its fields with the seconds held at 59 on
// a leap second.
int64_t LibraryLocalTicks(int64_t t) {
  const time_t at = static_cast<time_t>(t);
  tm parts{};
  EXPECT_NE(localtime_r(&at, &parts), nullptr) << t;
  // Days from 1970-01-01 by the proleptic Gregorian calendar (not timegm:
  // in a zone that counts leap seconds the library counts them there too).
  const int64_t m = parts.tm_mon + 1;
  const int64_t y = parts.tm_year + 1900LL - (m <= 2);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + parts.tm_mday - 1;
  const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  const int64_t seconds = days * 86400 + parts.tm_hour * 3600 + parts.tm_min * 60 + std::min(parts.tm_sec, 59);
  return (seconds + 11644473600) * 10000000;
}

// The corners of what a zone can hold, where the kept bias once parted from
// the library's by a day: offsets of more than 24 hours in TZ's rule or a zone
// file's closing rule (the library holds them at 24), a rule's dates in a year
// before 1970 (the library counts them from 1970-01-01), a leap second in a
// zone that counts them, and a local date before 1601 west of UTC. The stamps
// of each case are converted in their order, the later one first, so that a
// span kept for the first would cover the second.
TEST(PosixTime, TheZonesCornersAreWhatTheLibraryGives) {
  char dir[] = "/tmp/oldsweep-zone-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string footerFile = std::string(dir) + "/footer";
  {
    std::ofstream out(footerFile, std::ios::binary);
    out << zone_file::Make({{86400, false}}, {{0, 0}}, "<+100>-100<+101>,J100,J101");
  }
  struct Case {
    const char* what;
    std::string tz;
    std::vector<int64_t> stamps;
  };
  const Case cases[] = {
      {"offset hours above 24", "<+100>-100<+101>,J100,J101", {300000000, 292550399}},
      {"offset hours above 24 in a file's rule", footerFile, {300000000, 292550399}},
      {"a rule's dates before 1970", "AAA-6BBB,0/5,0/0", {-15000000, -23400}},
      {"a rule's dates before 1970, the other way", "AAA-6BBB,J365/23,0/1", {-15000000, -3000, -40000}},
      {"a local date before 1601", "America/New_York", {-11644473600 + 3600, -11644473600 + 20000}},
      {"a leap second", "right/Etc/UTC", {94694401, 94694400, 94694402}},  // last: it may be missing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tz == "right/Etc/UTC" && !std::filesystem::exists("/usr/share/zoneinfo/right/Etc/UTC")) {
      unlink(footerFile.c_str());
      rmdir(dir);
      GTEST_SKIP() << "no right/Etc/UTC here (the tzdata package holds it): the leap second is not checked";
    }
    const ZoneScope zone(c.tz.c_str());
    for (const int64_t t : c.stamps) {
      const FILETIME utc = FromTicks(static_cast<uint64_t>((t + 11644473600) * 10000000 + 1234567));
      FILETIME local{};
      const bool converted = os::FileTimeToZoneLocalTime(&utc, &local);
      EXPECT_TRUE(converted) << "at " << t;
      if (!converted) continue;
      EXPECT_EQ(static_cast<int64_t>(Ticks(local)), LibraryLocalTicks(t) + 1230000) << "at " << t;
    }
  }
  unlink(footerFile.c_str());
  rmdir(dir);
}

// A zone two days or more from UTC (a zone file's offset may be anything): the
// short cut of the age rule, which decides a stamp far from the boundary by
// its UTC day, must reach as far as the zone does, or a run without the age
// on its lines (/quiet) selects a file that one with it (/preview) does not.
// Zone files of +3 d 1 h, -3 d 1 h and exactly +2 d, a day's stamps every 37
// minutes around the boundary of three ages, both ways.
TEST(PosixTime, TheAgeOfAStampIsOneWithAndWithoutItsLineInAZoneDaysFromUtc) {
  char dir[] = "/tmp/oldsweep-zone-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const int32_t offset : {3 * 86400 + 3600, -(3 * 86400 + 3600), 2 * 86400}) {
    SCOPED_TRACE(offset);
    const std::string path = std::string(dir) + "/far" + std::to_string(offset);  // a zone of its own name
    {
      std::ofstream out(path, std::ios::binary);
      out << zone_file::Make({{offset, false}}, {});
    }
    const ZoneScope zone(path.c_str());
    FILETIME now{}, local{};
    os::GetSystemTimeAsFileTime(&now);
    ASSERT_TRUE(os::FileTimeToZoneLocalTime(&now, &local));
    ASSERT_EQ(static_cast<int64_t>(Ticks(local) - (Ticks(now) - Ticks(now) % 10000)) / 10000000, offset)
        << "the library read the file";
    AgeRule rule;
    rule.today = CurrentDayNumber();
    rule.zoneReachDays = ZoneReachDays();
    for (const int64_t minAge : {int64_t{0}, int64_t{3}, int64_t{30}}) {
      rule.minAge = minAge;
      const int64_t boundary = (rule.today - minAge) * kTicksPerDay - int64_t{offset} * 10000000;
      for (int64_t ticks = boundary - 6 * kTicksPerDay; ticks < boundary + 6 * kTicksPerDay;
           ticks += 37 * 600000000LL) {
        os::Entry entry{};
        entry.write = FromTicks(static_cast<uint64_t>(ticks));
        const int64_t exact = FileAgeDays(rule, entry);
        int64_t age = -12345;
        EXPECT_EQ(OldEnough(rule, entry, nullptr), exact >= minAge) << "age " << exact << ", at least " << minAge;
        EXPECT_EQ(OldEnough(rule, entry, &age), exact >= minAge) << "age " << exact << ", at least " << minAge;
      }
    }
    unlink(path.c_str());
    if (::testing::Test::HasFailure()) break;
  }
  rmdir(dir);
}

// A stamp of the first hours of 1601 (UTC) west of UTC has a local date in
// 1600: its day lies before day 0, and its age is one more than Today.
TEST(PosixTime, ALocalDateBefore1601IsADayBeforeDayZero) {
  const ZoneScope zone("America/New_York");  // -4:56:02 then
  struct Case {
    int64_t ticks;
    int64_t day;
  };
  const Case cases[] = {
      {0, -1},
      {36000000000, -1},         // 01:00 UTC: 20:03:58 on 1600-12-31
      {17761 * 10000000LL, -1},  // 04:56:01 UTC: 23:59:59 local
      {17762 * 10000000LL, 0},   // 1601-01-01 00:00:00 local
      {kTicksPerDay + 36000000000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalDayNumber(FromTicks(static_cast<uint64_t>(c.ticks))), c.day) << c.ticks;
  }
  AgeRule rule;
  rule.today = CurrentDayNumber();
  os::Entry entry{};
  entry.write = FromTicks(36000000000);
  EXPECT_EQ(FileAgeDays(rule, entry), rule.today + 1);
}

// --- Console -----------------------------------------------------------------

TEST(PosixConsole, AReaderThatWentAwayMakesTheWriteFailNotTheRun) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(ends[1], 1);
    DWORD written = 0;
    const BOOL wrote = os::WriteFile(os::GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &written, nullptr);
    _exit(wrote ? 1 : 0);
  }
  close(ends[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PosixConsole, ConsoleWritesOnlyToATerminal) {
  DWORD written = 7;
  const BOOL console = os::WriteConsoleW(os::GetStdHandle(STD_OUTPUT_HANDLE), u"", 0, &written, nullptr);
  EXPECT_EQ(console != 0, isatty(1) != 0);
  EXPECT_NE(os::GetStdHandle(STD_ERROR_HANDLE), INVALID_HANDLE_VALUE);
  EXPECT_NE(os::GetStdHandle(STD_ERROR_HANDLE), os::GetStdHandle(STD_OUTPUT_HANDLE));
  EXPECT_TRUE(os::WriteFile(os::GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr));
  EXPECT_EQ(written, 0u);
}

}  // namespace
