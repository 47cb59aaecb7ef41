// The Linux platform layer against the real file system: the results the
// program relies on from each Win32 call it makes.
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

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "support/host.h"
#include "support/zone_file.h"
#include "sweep/file_age.h"
#include "sweep/run_state.h"

extern char** environ;

namespace {

WString W(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = os::MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  WString out(static_cast<size_t>(n), u'\0');
  os::MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string U8(const WString& text) {
  if (text.empty()) return {};
  const int n =
      os::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  os::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

FILETIME FromTicks(uint64_t ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Sets or clears the immutable flag; false where the file system or the
/// process cannot.
bool SetImmutable(const std::string& path, bool on) {
  const WString wide = W(path);
  return on ? host::MakeImmutable(wide) : host::ClearImmutable(wide);
}

/// A fresh directory below parent (host::TempTree, named as the layer sees
/// it), removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent = "/tmp") : tree_(W(parent)), path_(U8(tree_.Root())) {}
  bool ok() const { return tree_.ok(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  host::TempTree tree_;
  std::string path_;
};

/// Every entry a search returns: name -> attributes.
std::map<std::string, DWORD> List(const std::string& path, bool namesOnly) {
  std::map<std::string, DWORD> found;
  WIN32_FIND_DATAW data;
  const WString wide = W(path);
  HANDLE h = namesOnly ? os::FindFirstNameW(wide.c_str(), &data) : os::FindFirstFileW(wide.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return found;
  do found[U8(data.cFileName)] = data.dwFileAttributes;
  while (os::FindNextFileW(h, &data));
  EXPECT_TRUE(os::FindClose(h));
  return found;
}

std::set<std::string> LeftoverTemporaries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".oldsweep-", 0) == 0) names.insert(name);
  }
  return names;
}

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

// --- Directory search ----------------------------------------------------------

class PosixSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    WriteText(dir_ / "file.txt", "12345");
    WriteText(dir_ / "ro.txt", "x", 0444);
    WriteText(dir_ / "UP.TXT", "x");
    WriteText(dir_ / ".hidden", "x");
    ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir", (dir_ / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink("file.txt", (dir_ / "filelink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  }
  ScratchDir dir_;
};

TEST_F(PosixSearch, AttributesOfEachKindOfEntry) {
  const std::map<std::string, DWORD> expected = {
      {".", FILE_ATTRIBUTE_DIRECTORY},
      {"..", FILE_ATTRIBUTE_DIRECTORY},
      {"file.txt", FILE_ATTRIBUTE_NORMAL},
      {"ro.txt", FILE_ATTRIBUTE_READONLY},
      {"UP.TXT", FILE_ATTRIBUTE_NORMAL},
      {".hidden", FILE_ATTRIBUTE_HIDDEN},
      {"dir", FILE_ATTRIBUTE_DIRECTORY},
      {"dirlink", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {"filelink", FILE_ATTRIBUTE_REPARSE_POINT},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT},
      {"fifo", FILE_ATTRIBUTE_DEVICE},
  };
  EXPECT_EQ(List(dir_ / "*", false), expected);

  // The names-only search promises the directory and reparse bits.
  std::map<std::string, DWORD> promised;
  for (const auto& [name, attributes] : expected)
    promised[name] = attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  std::map<std::string, DWORD> names;
  for (const auto& [name, attributes] : List(dir_ / "*.*", true))
    names[name] = attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(names, promised);
}

TEST_F(PosixSearch, PatternsMatchTheirOwnLetterCase) {
  const std::map<std::string, DWORD> txt = {{"file.txt", FILE_ATTRIBUTE_NORMAL}, {"ro.txt", FILE_ATTRIBUTE_READONLY}};
  EXPECT_EQ(List(dir_ / "*.txt", false), txt);
  EXPECT_EQ(List(dir_ / "*.TXT", false).count("UP.TXT"), 1u);
  EXPECT_TRUE(List(dir_ / "*.none", false).empty());
}

TEST_F(PosixSearch, EntryCarriesSizeAndStamps) {
  const timespec times[2] = {{1000000000, 700}, {1200000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "file.txt").c_str(), times, 0), 0);
  constexpr uint64_t kToUnix = 116444736000000000ull;
  for (const char* pattern : {"file.t?t", "file.txt"}) {  // listed, and looked up directly
    SCOPED_TRACE(pattern);
    WIN32_FIND_DATAW data;
    const WString path = W(dir_ / pattern);
    HANDLE h = os::FindFirstFileW(path.c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WString(data.cFileName), u"file.txt");
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(Ticks(data.ftLastAccessTime), kToUnix + 10000000000000000ull + 7);
    EXPECT_EQ(Ticks(data.ftLastWriteTime), kToUnix + 12000000000000000ull + 1234567);
    // Birth time or change time: either is no earlier than the file's creation,
    // which lies after the stamps set above.
    EXPECT_GT(Ticks(data.ftCreationTime), Ticks(data.ftLastWriteTime));
    EXPECT_FALSE(os::FindNextFileW(h, &data));
    EXPECT_TRUE(os::FindClose(h));
  }
}

// A stamp that tmpfs keeps (any 64-bit second) saturates at the ends of the
// FILETIME range: 0 before 1601, 2^63 - 1 after the year 30828.
TEST(PosixStamps, SaturateAtTheEndsOfTheRange) {
  ScratchDir shm("/dev/shm");
  if (!shm.ok()) GTEST_SKIP() << "no /dev/shm here";
  constexpr uint64_t kLast = INT64_MAX;
  constexpr int64_t kTo1970 = 11644473600;
  struct Case {
    int64_t seconds;
    long nanoseconds;
    uint64_t ticks;
  };
  const Case cases[] = {
      {INT64_MAX, 999999999, kLast},
      {INT64_MAX / 10000000 - kTo1970, 999999999, kLast},  // the last whole second, and more ticks than fit
      {INT64_MAX / 10000000 - kTo1970, 0, uint64_t{INT64_MAX / 10000000} * 10000000},
      {1000000000000, 0, kLast},                                             // in the year 33658
      {910000000000, 500, uint64_t(910000000000 + kTo1970) * 10000000 + 5},  // in the year 30807
      {-kTo1970, 0, 0},                                                      // 1601-01-01
      {-kTo1970 - 1, 0, 0},                                                  // before it
  };
  const std::string path = shm / "far.log";
  WriteText(path, "x");
  int kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
    struct stat st;
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || stat(path.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != c.seconds)
      continue;  // not kept by this file system
    ++kept;
    WIN32_FIND_DATAW data;
    const WString wide = W(path);
    HANDLE h = os::FindFirstFileW(wide.c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Ticks(data.ftLastWriteTime), c.ticks);
    EXPECT_EQ(Ticks(data.ftLastAccessTime), c.ticks);
    EXPECT_TRUE(os::FindClose(h));
  }
  if (kept == 0) GTEST_SKIP() << "/dev/shm keeps none of these stamps";
}

TEST_F(PosixSearch, SearchesThatFindNothing) {
  WIN32_FIND_DATAW data;
  for (const std::string& path :
       {dir_ / "missing", dir_ / "*.none", dir_ / "", dir_ / "missing/*", dir_ / "file.txt/*", dir_ / "dangling/*"}) {
    const WString wide = W(path);
    EXPECT_EQ(os::FindFirstFileW(wide.c_str(), &data), INVALID_HANDLE_VALUE) << path;
    EXPECT_EQ(os::FindFirstNameW(wide.c_str(), &data), INVALID_HANDLE_VALUE) << path;
  }
}

TEST_F(PosixSearch, DirectLookupDoesNotFollowALink) {
  WIN32_FIND_DATAW data;
  const WString path = W(dir_ / "dirlink");
  HANDLE h = os::FindFirstFileW(path.c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  os::FindClose(h);
  // GetFileAttributesW follows it: the base directory may be a link the user named.
  EXPECT_EQ(os::GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(os::GetFileAttributesW(W(dir_ / "dirlink/").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(os::GetFileAttributesW(W(dir_ / "ro.txt").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(os::GetFileAttributesW(W(dir_ / "dangling").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(PosixSearch, NameThatIsNotUtf8IsListedAndActedOn) {
  const std::string raw = dir_ / "bad\xFF\xC3(name.log";
  WriteText(raw, "x");
  const auto found = List(dir_ / "*.log", false);
  ASSERT_EQ(found.size(), 1u);
  WIN32_FIND_DATAW data;
  HANDLE h = os::FindFirstFileW(W(dir_ / "*.log").c_str(), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WString(data.cFileName), u"bad\xDCFF\xDCC3(name.log");
  os::FindClose(h);
  const WString path = W(dir_.path()) + u"/" + data.cFileName;
  EXPECT_TRUE(os::DeleteFileW(path.c_str()));
  EXPECT_FALSE(Exists(raw));
}

TEST(PosixSearchMounts, ADirectoryOnAnotherFileSystemIsAReparsePoint) {
  int checked = 0;
  for (const std::string& parent : {std::string("/"), std::string("/dev/")}) {
    struct stat parentStat;
    if (stat(parent.c_str(), &parentStat) != 0) continue;
    for (const auto& [name, attributes] : List(parent + "*.*", true)) {
      struct stat st;
      if (name == "." || name == ".." || lstat((parent + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (st.st_dev == parentStat.st_dev) continue;
      ++checked;
      EXPECT_EQ(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
                FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)
          << parent << name;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no mount point below / or /dev on this machine";
}

// --- Open directories ------------------------------------------------------------

class PosixOpenDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* d : {"base", "base/a", "base/a/sub", "outside"}) ASSERT_EQ(mkdir((dir_ / d).c_str(), 0755), 0);
    WriteText(dir_ / "base/a/sub/f.log", "inside");
    WriteText(dir_ / "outside/f.log", "outside");
  }
  /// Puts a link to outside/ where base/a/sub was; the directory itself
  /// becomes base/a/sub.old.
  void SwapSubForLink() {
    ASSERT_EQ(rename((dir_ / "base/a/sub").c_str(), (dir_ / "base/a/sub.old").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "base/a/sub").c_str()), 0);
  }
  WString P(const std::string& relative) const { return W(dir_ / relative); }
  ScratchDir dir_;
};

// (A names search opens each subdirectory as it hands it out, so the link is
// there before the parent's names search starts.)
TEST_F(PosixOpenDirs, LinkPlantedBeforeTheDirectoryIsOpenedIsNotFollowed) {
  WIN32_FIND_DATAW data;
  SwapSubForLink();
  HANDLE parent = os::FindFirstNameW(P("base/a/*.*").c_str(), &data);
  ASSERT_NE(parent, INVALID_HANDLE_VALUE);
  EXPECT_EQ(os::FindFirstFileW(P("base/a/sub/*.log").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(os::DeleteFileW(P("base/a/sub/f.log").c_str()));
  EXPECT_FALSE(os::SetFileAttributesW(P("base/a/sub/f.log").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(os::MoveFileExW(P("base/a/sub/f.log").c_str(), P("base/moved.log").c_str(), 3));
  EXPECT_FALSE(os::RemoveDirectoryW(P("base/a/sub").c_str()));
  EXPECT_TRUE(Exists(dir_ / "base/a/sub"));
  EXPECT_EQ(ReadText(dir_ / "outside/f.log"), "outside");
  EXPECT_TRUE(os::FindClose(parent));
}

TEST_F(PosixOpenDirs, DirectorySwappedWhileOpenKeepsActingInsideTheTree) {
  for (bool closedFirst : {false, true}) {  // the search still open, or closed and kept for the next pass
    SCOPED_TRACE(closedFirst ? "search closed" : "search open");
    WIN32_FIND_DATAW data;
    HANDLE parent = os::FindFirstNameW(P("base/a/*.*").c_str(), &data);
    ASSERT_NE(parent, INVALID_HANDLE_VALUE);
    HANDLE files = os::FindFirstFileW(P("base/a/sub/*.log").c_str(), &data);
    ASSERT_NE(files, INVALID_HANDLE_VALUE);
    if (closedFirst) os::FindClose(files);
    SwapSubForLink();
    EXPECT_TRUE(os::DeleteFileW(P("base/a/sub/f.log").c_str()));
    EXPECT_FALSE(Exists(dir_ / "base/a/sub.old/f.log"));
    EXPECT_EQ(ReadText(dir_ / "outside/f.log"), "outside");
    if (!closedFirst) os::FindClose(files);
    os::FindClose(parent);
    // Put the tree back for the next round.
    ASSERT_EQ(unlink((dir_ / "base/a/sub").c_str()), 0);
    ASSERT_EQ(rename((dir_ / "base/a/sub.old").c_str(), (dir_ / "base/a/sub").c_str()), 0);
    WriteText(dir_ / "base/a/sub/f.log", "inside");
    HANDLE elsewhere = os::FindFirstNameW(P("outside/*.*").c_str(), &data);
    ASSERT_NE(elsewhere, INVALID_HANDLE_VALUE);  // not below base/a/: closes what was kept
    os::FindClose(elsewhere);
  }
}

/// The names search of base/a read until it hands out sub, as the walk stands
/// when it decides to go into sub; the search stays open (closed by the caller).
HANDLE NamesSearchAtSub(const WString& parentPattern, WIN32_FIND_DATAW* data) {
  HANDLE parent = os::FindFirstNameW(parentPattern.c_str(), data);
  if (parent == INVALID_HANDLE_VALUE) return parent;
  do {
    if (WString(data->cFileName) == WIDE("sub")) return parent;
  } while (os::FindNextFileW(parent, data));
  os::FindClose(parent);
  return INVALID_HANDLE_VALUE;
}

// The names search opens sub as it hands it out; swapped for a link after
// that, the walk that goes in lists and acts in the directory it opened.
TEST_F(PosixOpenDirs, DirectoryOpenedByTheNamesSearchKeepsActingInsideWhenSwapped) {
  WIN32_FIND_DATAW data;
  HANDLE parent = NamesSearchAtSub(P("base/a/*.*"), &data);
  ASSERT_NE(parent, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            FILE_ATTRIBUTE_DIRECTORY);
  SwapSubForLink();
  HANDLE files = os::FindFirstFileW(P("base/a/sub/*.log").c_str(), &data);
  ASSERT_NE(files, INVALID_HANDLE_VALUE);
  EXPECT_EQ(U8(data.cFileName), "f.log");
  EXPECT_TRUE(os::DeleteFileW(P("base/a/sub/f.log").c_str()));
  os::FindClose(files);
  EXPECT_FALSE(Exists(dir_ / "base/a/sub.old/f.log"));
  EXPECT_EQ(ReadText(dir_ / "outside/f.log"), "outside");
  os::FindClose(parent);
}

// What the walk compares with the /move target is the directory that the
// names search opened, which is the one the walk would go into, not what the
// name leads to by the time the walk asks: here a link out of the tree.
TEST_F(PosixOpenDirs, TheSubdirectoryHandedOutIsKnownByWhatWasOpened) {
  struct stat sub;
  ASSERT_EQ(stat((dir_ / "base/a/sub").c_str(), &sub), 0);
  WIN32_FIND_DATAW data;
  HANDLE parent = NamesSearchAtSub(P("base/a/*.*"), &data);
  ASSERT_NE(parent, INVALID_HANDLE_VALUE);
  SwapSubForLink();
  os::DirIdentity identity;
  ASSERT_TRUE(os::SearchedDirectoryIdentity(parent, &identity));
  EXPECT_EQ(identity, (os::DirIdentity{sub.st_dev, sub.st_ino}));
  EXPECT_FALSE(os::GetDirectoryIdentity(P("base/a/sub").c_str(), &identity)) << "a lookup by name finds the link";
  os::FindClose(parent);
}

// Two names of one file in one directory, both selected: each delete removes
// its own name, and nothing is left under a name of the run's own.
TEST_F(PosixOpenDirs, TwoNamesOfOneFileAreBothDeleted) {
  WriteText(dir_ / "base/a/x.log", "x");
  ASSERT_EQ(link((dir_ / "base/a/x.log").c_str(), (dir_ / "base/a/y.log").c_str()), 0);
  WIN32_FIND_DATAW data;
  HANDLE files = os::FindFirstFileW(P("base/a/*.log").c_str(), &data);
  ASSERT_NE(files, INVALID_HANDLE_VALUE);
  int deleted = 0;
  do {
    EXPECT_TRUE(os::DeleteFileW(P("base/a/" + U8(data.cFileName)).c_str())) << U8(data.cFileName);
    ++deleted;
  } while (os::FindNextFileW(files, &data));
  os::FindClose(files);
  EXPECT_EQ(deleted, 2);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "base/a"))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"sub"}));
}

// Where the kernel has no openat2 (here: refused by a seccomp filter in a
// child process), a names search tells a directory from a link to one and
// from a mount point (a bind mount, in the child's own mount namespace) by
// their status, and the walk goes into the directory as before.
TEST_F(PosixOpenDirs, WithoutOpenat2SubdirectoriesAreToldByTheirStatus) {
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "base/a/link").c_str()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string bound = dir_ / "base/a/bound";
    const bool mounted = mkdir(bound.c_str(), 0755) == 0 && unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount((dir_ / "outside").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(2);
    open_how how{};
    if (syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != ENOSYS) _exit(3);
    int wrong = 0;
    for (const auto& [name, attributes] : List(dir_ / "base/a/*.*", true)) {
      const DWORD kind = attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
      if (name == "sub" && kind != FILE_ATTRIBUTE_DIRECTORY) wrong |= 4;
      if (name == "link" && kind != (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) wrong |= 8;
      if (name == "bound" && mounted && kind != (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) wrong |= 64;
    }
    WIN32_FIND_DATAW data;
    HANDLE parent = NamesSearchAtSub(P("base/a/*.*"), &data);
    if (parent == INVALID_HANDLE_VALUE) _exit(16);
    // A bind mount put over sub once the names search has handed it out: the
    // walk lists and acts in the directory that search opened and checked.
    if (mounted && mount((dir_ / "outside").c_str(), (dir_ / "base/a/sub").c_str(), nullptr, MS_BIND, nullptr) != 0)
      wrong |= 128;
    if (List(dir_ / "base/a/sub/*.log", false).count("f.log") != 1) wrong |= 32;
    if (mounted && !os::DeleteFileW(P("base/a/sub/f.log").c_str())) wrong |= 32;
    os::FindClose(parent);
    _exit(wrong != 0 ? wrong : mounted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter can be installed here";
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "checked without the bind mount: none can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: openat2 not refused; 4: sub; 8: link; 16, 32: the walk into sub; "
                                       "64: the bind mount; 128: the second bind mount";
  EXPECT_EQ(ReadText(dir_ / "outside/f.log"), "outside") << "the delete went through the bind mount";
  EXPECT_FALSE(Exists(dir_ / "base/a/sub/f.log"));
}

TEST_F(PosixOpenDirs, WalkOrderListsAgainRemovesAndSeesANewDirectory) {
  WriteText(dir_ / "base/a/sub/g.txt", "x");
  const std::map<std::string, DWORD> first = List(dir_ / "base/a/sub/*", false);
  EXPECT_EQ(first.size(), 4u);  // ".", "..", f.log, g.txt
  // The next pass on the same directory starts from its first entry again.
  EXPECT_EQ(List(dir_ / "base/a/sub/*.*", true).size(), 4u);

  // Two searches of one directory at once each see every entry.
  WIN32_FIND_DATAW one, two;
  HANDLE h1 = os::FindFirstFileW(P("base/a/sub/*").c_str(), &one);
  HANDLE h2 = os::FindFirstFileW(P("base/a/sub/*").c_str(), &two);
  ASSERT_NE(h1, INVALID_HANDLE_VALUE);
  ASSERT_NE(h2, INVALID_HANDLE_VALUE);
  int n1 = 1, n2 = 1;
  while (os::FindNextFileW(h1, &one)) ++n1;
  while (os::FindNextFileW(h2, &two)) ++n2;
  EXPECT_EQ(n1, 4);
  EXPECT_EQ(n2, 4);
  os::FindClose(h1);
  os::FindClose(h2);

  // As the walk goes: the parent's names pass is open, the subdirectory is
  // listed (and kept open for its next pass), emptied and removed.
  WIN32_FIND_DATAW data;
  HANDLE parent = os::FindFirstNameW(P("base/a/*.*").c_str(), &data);
  ASSERT_NE(parent, INVALID_HANDLE_VALUE);
  EXPECT_EQ(List(dir_ / "base/a/sub/*", false).size(), 4u);
  EXPECT_TRUE(os::DeleteFileW(P("base/a/sub/f.log").c_str()));
  EXPECT_TRUE(os::DeleteFileW(P("base/a/sub/g.txt").c_str()));
  EXPECT_TRUE(os::RemoveDirectoryW(P("base/a/sub").c_str()));
  EXPECT_FALSE(Exists(dir_ / "base/a/sub"));
  os::FindClose(parent);
  // What answered to the removed directory's path no longer does, even once
  // its record serves another directory: a delete by that path (the deletes
  // above were in the removed one) reaches the new directory of that name.
  ASSERT_EQ(mkdir((dir_ / "base/a/other").c_str(), 0755), 0);
  WriteText(dir_ / "base/a/other/new.log", "other");
  EXPECT_EQ(List(dir_ / "base/a/other/*.log", false).count("new.log"), 1u);
  ASSERT_EQ(mkdir((dir_ / "base/a/sub").c_str(), 0755), 0);
  WriteText(dir_ / "base/a/sub/new.log", "x");
  EXPECT_TRUE(os::DeleteFileW(P("base/a/sub/new.log").c_str()));
  EXPECT_FALSE(Exists(dir_ / "base/a/sub/new.log"));
  EXPECT_EQ(ReadText(dir_ / "base/a/other/new.log"), "other");
  // A new directory of the same name is the new one for a listing too.
  WriteText(dir_ / "base/a/sub/new.log", "x");
  EXPECT_EQ(List(dir_ / "base/a/sub/*.log", false).count("new.log"), 1u);
}

std::set<std::string> Names(const std::map<std::string, DWORD>& listing) {
  std::set<std::string> names;
  for (const auto& [name, attributes] : listing) names.insert(name);
  return names;
}

TEST_F(PosixOpenDirs, TheSecondPassOfADirectorySeesWhatTheFirstChanged) {
  WriteText(dir_ / "base/a/sub/g.txt", "x");
  WriteText(dir_ / "base/a/sub/h.log", "x");
  WIN32_FIND_DATAW data;
  HANDLE parent = os::FindFirstNameW(P("base/a/*.*").c_str(), &data);
  ASSERT_NE(parent, INVALID_HANDLE_VALUE);

  // The files pass removes each entry as it is handed out.
  HANDLE files = os::FindFirstFileW(P("base/a/sub/*.log").c_str(), &data);
  ASSERT_NE(files, INVALID_HANDLE_VALUE);
  do EXPECT_TRUE(os::DeleteFileW((P("base/a/sub/") + data.cFileName).c_str()));
  while (os::FindNextFileW(files, &data));
  os::FindClose(files);
  EXPECT_EQ(Names(List(dir_ / "base/a/sub/*.*", true)), (std::set<std::string>{".", "..", "g.txt"}));

  // Any other change while a pass reads the directory: the next pass reads
  // the directory itself.
  files = os::FindFirstFileW(P("base/a/sub/*.txt").c_str(), &data);
  ASSERT_NE(files, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(os::CreateDirectoryW(P("base/a/sub/new").c_str(), nullptr));
  EXPECT_TRUE(os::MoveFileExW(P("base/a/sub/g.txt").c_str(), P("base/a/g.txt").c_str(), 3));
  while (os::FindNextFileW(files, &data)) {
  }
  os::FindClose(files);
  EXPECT_EQ(Names(List(dir_ / "base/a/sub/*.*", true)), (std::set<std::string>{".", "..", "new"}));

  // A removal of another entry than the one just handed out is such a change too.
  WriteText(dir_ / "base/a/sub/i.log", "x");
  WriteText(dir_ / "base/a/sub/j.log", "x");
  files = os::FindFirstFileW(P("base/a/sub/*.log").c_str(), &data);
  ASSERT_NE(files, INVALID_HANDLE_VALUE);
  const std::string other = U8(data.cFileName) == "i.log" ? "j.log" : "i.log";
  EXPECT_TRUE(os::DeleteFileW(P("base/a/sub/" + other).c_str()));
  while (os::FindNextFileW(files, &data)) {
  }
  os::FindClose(files);
  EXPECT_EQ(Names(List(dir_ / "base/a/sub/*.*", true)),
            (std::set<std::string>{".", "..", "new", other == "i.log" ? "j.log" : "i.log"}));
  os::FindClose(parent);
}

/// The number of descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

/// Waits until the directory's last change lies more than the given time in
/// the past (by the clock that stamps it), so that a listing of it may be
/// kept between two passes.
void WaitUntilUnchangedFor(const std::string& dir, std::chrono::milliseconds quiet) {
  for (int round = 0; round < 100; ++round) {
    struct statx sx;
    ASSERT_EQ(statx(AT_FDCWD, dir.c_str(), 0, STATX_CTIME | STATX_MTIME, &sx), 0);
    timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    const auto at = [](int64_t sec, int64_t nsec) { return std::chrono::nanoseconds(sec * 1'000'000'000 + nsec); };
    const auto last =
        std::max(at(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec), at(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec));
    const auto age = at(now.tv_sec, now.tv_nsec) - last;
    if (age > quiet) return;
    std::this_thread::sleep_for(quiet - age + std::chrono::milliseconds(20));
  }
  FAIL() << dir << " keeps changing";
}

// The walk's names pass follows its files pass at once. What another process
// did to the directory meanwhile (here: a new subdirectory, made without the
// layer) is in the names pass, whether the directory was changed just before
// the files pass read it or long before, whether it took one read or many,
// and whether the names pass wants every entry or only the directories (a
// large directory with more subdirectories than the files pass keeps for it
// is read again). Where nothing changed, the names pass may replay the files
// pass's reading: it still hands out every subdirectory, and counts the rest.
TEST_F(PosixOpenDirs, TheNamesPassSeesWhatChangedOutsideSinceTheFilesPass) {
  struct Case {
    const char* dir;
    int files;    // besides f.log and g.txt
    int subdirs;  // besides the one made during or after the files pass
    os::NamesWanted wanted;
    bool settled;
    bool makes = true;  // a subdirectory is made during (settled) or after the files pass
  };
  constexpr auto kEvery = os::NamesWanted::kEveryEntry;
  constexpr auto kDirs = os::NamesWanted::kDirectories;
  const Case cases[] = {
      {"small-every-just", 0, 0, kEvery, false},
      {"small-every-settled", 0, 0, kEvery, true},
      {"small-dirs-settled", 0, 2, kDirs, true},
      {"large-every-settled", 3000, 2, kEvery, true},
      {"large-dirs-just", 3000, 2, kDirs, false},
      {"large-dirs-settled", 3000, 2, kDirs, true},
      {"many-subdirs-settled", 0, 3000, kDirs, true},
      {"small-every-unchanged", 0, 2, kEvery, true, false},
      {"large-dirs-unchanged", 3000, 2, kDirs, true, false},
      {"many-subdirs-unchanged", 0, 3000, kDirs, true, false},
  };
  const auto nameOf = [](const char* kind, int i) {
    return std::string(kind) + "-with-a-longer-name-" + std::to_string(i);
  };
  for (const Case& c : cases) {
    const std::string d = dir_ / ("base/a/" + std::string(c.dir));
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    WriteText(d + "/f.log", "x");
    WriteText(d + "/g.txt", "x");
    for (int i = 0; i < c.files; ++i) WriteText(d + "/" + nameOf("file", i) + ".txt", "x");
    for (int i = 0; i < c.subdirs; ++i) ASSERT_EQ(mkdir((d + "/" + nameOf("dir", i)).c_str(), 0755), 0);
  }
  for (const Case& c : cases)
    WaitUntilUnchangedFor(dir_ / ("base/a/" + std::string(c.dir)), std::chrono::milliseconds(2500));

  WIN32_FIND_DATAW data;
  HANDLE parent = os::FindFirstNameW(P("base/a/*.*").c_str(), &data);
  ASSERT_NE(parent, INVALID_HANDLE_VALUE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string rel = "base/a/" + std::string(c.dir);
    const std::string d = dir_ / rel;
    if (!c.settled) {  // changed just before the files pass reads it
      WriteText(d + "/touched", "x");
      ASSERT_EQ(unlink((d + "/touched").c_str()), 0);
    }
    const std::string made = d + (c.settled ? "/made-during" : "/made-after");
    HANDLE files = os::FindFirstFileW(P(rel + "/*.log").c_str(), &data);
    ASSERT_NE(files, INVALID_HANDLE_VALUE);
    if (c.settled && c.makes) {
      ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
    }
    while (os::FindNextFileW(files, &data)) {
    }
    os::FindClose(files);
    if (!c.settled && c.makes) {
      ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
    }

    std::set<std::string> expected{".", ".."};
    if (c.makes) expected.insert(made.substr(d.size() + 1));
    for (int i = 0; i < c.subdirs; ++i) expected.insert(nameOf("dir", i));
    if (c.wanted == kEvery) {
      expected.insert({"f.log", "g.txt"});
      for (int i = 0; i < c.files; ++i) expected.insert(nameOf("file", i) + ".txt");
    }
    std::set<std::string> names;
    const size_t descriptors = OpenDescriptors();
    HANDLE search = os::FindFirstNameW(P(rel + "/*.*").c_str(), &data, c.wanted);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
      const std::string name = U8(data.cFileName);
      names.insert(name);
      if (name != "." && name != "..") {
        const bool isDir = name.rfind("dir-", 0) == 0 || name.rfind("made-", 0) == 0;
        EXPECT_EQ(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
                  isDir ? DWORD{FILE_ATTRIBUTE_DIRECTORY} : DWORD{0})
            << name;
      }
    } while (os::FindNextFileW(search, &data));
    // It opens each subdirectory it hands out for the walk to go into, but
    // holds no more than one of them open while the walk goes into none.
    EXPECT_LE(OpenDescriptors(), descriptors + 3);
    // What the directories-only search passed over it counts: the files.
    const uint64_t others = c.wanted == kDirs ? 2 + static_cast<uint64_t>(c.files) : 0;
    EXPECT_EQ(os::NamesLeftOut(search), others);
    os::FindClose(search);
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_EQ(names, expected);
  }
  os::FindClose(parent);
}

/// Runs a shell command line; true when it ended with 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

/// The times of the directory, as the kernel keeps them.
bool SameTimes(const struct statx& a, const struct statx& b) {
  return a.stx_mtime.tv_sec == b.stx_mtime.tv_sec && a.stx_mtime.tv_nsec == b.stx_mtime.tv_nsec &&
         a.stx_ctime.tv_sec == b.stx_ctime.tv_sec && a.stx_ctime.tv_nsec == b.stx_ctime.tv_nsec;
}

bool DirTimes(const std::string& dir, struct statx* sx) {
  return statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_CTIME, sx) == 0;
}

// An entry made in a directory right after its files pass, within the same
// tick of the directory's time stamps, leaves the directory's times as the
// files pass found them: only the rule that a directory changed just before
// it was read is read again keeps the names pass from replaying the files
// pass's reading and missing the entry. The times of a file system with
// whole-second stamps (ext2 with small inodes, on a loop device, mounted in a
// mount namespace of a child process) show the same tick; each round is
// retried until they do. Whether the directory was opened by its path or
// handed out by its parent's names search (which takes its times then).
TEST_F(PosixOpenDirs, EntryMadeWithinTheTickOfTheFilesPassIsInTheNamesPass) {
  if (geteuid() != 0) GTEST_SKIP() << "a loop mount needs root";
  if (!Shell("command -v mkfs.ext2 >/dev/null && command -v losetup >/dev/null"))
    GTEST_SKIP() << "no mkfs.ext2 or losetup here (e2fsprogs, util-linux)";
  const std::string image = dir_ / "ext2.img";
  const std::string deviceFile = dir_ / "ext2.device";
  if (!Shell("truncate -s 8M '" + image + "' && mkfs.ext2 -q -F -I 128 '" + image + "' >/dev/null 2>&1 && " +
             "losetup --find --show '" + image + "' >'" + deviceFile + "' 2>/dev/null"))
    GTEST_SKIP() << "cannot make an ext2 image on a loop device here";
  std::string device = ReadText(deviceFile);
  device = device.substr(0, device.find('\n'));
  const std::string mountPoint = dir_ / "mnt";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(device.c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0)
      _exit(1);
    const std::string base = mountPoint + "/base";
    const std::string d = base + "/d";
    if (mkdir(base.c_str(), 0755) != 0 || mkdir(d.c_str(), 0755) != 0) _exit(2);
    const int made = open((d + "/f.log").c_str(), O_WRONLY | O_CREAT, 0644);
    if (made < 0) _exit(2);
    close(made);
    int wrong = 0;
    for (const bool handedOut : {false, true}) {
      bool sameTick = false;
      for (int round = 0; round < 50 && !sameTick; ++round) {
        // A change right before the directory is read.
        const std::string touched = d + "/touched";
        const int fd = open(touched.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0 || close(fd) != 0 || unlink(touched.c_str()) != 0) _exit(2);
        struct statx before, after;
        if (!DirTimes(d, &before)) _exit(2);
        WIN32_FIND_DATAW data;
        HANDLE parent = INVALID_HANDLE_VALUE;
        if (handedOut) {
          parent = os::FindFirstNameW(W(base + "/*.*").c_str(), &data);
          if (parent == INVALID_HANDLE_VALUE) _exit(3);
          while (U8(data.cFileName) != "d")
            if (!os::FindNextFileW(parent, &data)) _exit(3);
        }
        HANDLE files = os::FindFirstFileW(W(d + "/*.log").c_str(), &data);
        if (files == INVALID_HANDLE_VALUE) _exit(3);
        while (os::FindNextFileW(files, &data)) {
        }
        os::FindClose(files);
        const std::string entry = "made-" + std::to_string(round) + (handedOut ? "-handed-out" : "");
        if (mkdir((d + "/" + entry).c_str(), 0755) != 0 || !DirTimes(d, &after)) _exit(2);
        sameTick = SameTimes(before, after);
        if (sameTick && List(d + "/*.*", true).count(entry) != 1) wrong |= handedOut ? 8 : 4;
        if (parent != INVALID_HANDLE_VALUE) os::FindClose(parent);
      }
      if (!sameTick) wrong |= 16;
    }
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  Shell("losetup -d " + device + " 2>/dev/null");
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "cannot mount the ext2 image here";
  if (WEXITSTATUS(status) == 16) GTEST_SKIP() << "the file system's times never showed the same tick twice";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2, 3: the setting up; 4: missed where opened by its path; 8: missed where "
                                       "handed out by its parent's names search; 16: never the same tick";
}

// --- Actions -----------------------------------------------------------------

class PosixActions : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  WString P(const std::string& relative) const { return W(dir_ / relative); }
  ScratchDir dir_;
};

TEST_F(PosixActions, DeleteRemovesTheEntryItselfAndNeverADirectory) {
  WriteText(dir_ / "target", "keep");
  ASSERT_EQ(symlink("target", (dir_ / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
  EXPECT_TRUE(os::DeleteFileW(P("link").c_str()));
  EXPECT_FALSE(Exists(dir_ / "link"));
  EXPECT_EQ(ReadText(dir_ / "target"), "keep");
  EXPECT_FALSE(os::DeleteFileW(P("d").c_str()));
  EXPECT_TRUE(Exists(dir_ / "d"));
  EXPECT_FALSE(os::DeleteFileW(P("missing").c_str()));
  WriteText(dir_ / "fixed", "x");
  if (!SetImmutable(dir_ / "fixed", true)) GTEST_SKIP() << "no immutable flag here";
  EXPECT_FALSE(os::DeleteFileW(P("fixed").c_str()));
  EXPECT_TRUE(Exists(dir_ / "fixed"));
}

TEST_F(PosixActions, ClearingReadOnlyGivesTheOwnerWriteAndLeavesLinksAlone) {
  WriteText(dir_ / "ro", "x", 0444);
  ASSERT_EQ(symlink("ro", (dir_ / "link").c_str()), 0);
  EXPECT_TRUE(os::SetFileAttributesW(P("link").c_str(), FILE_ATTRIBUTE_NORMAL));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_TRUE(os::SetFileAttributesW(P("ro").c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(stat((dir_ / "ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Hidden cannot be cleared: the name stays as it is.
  WriteText(dir_ / ".h", "x");
  EXPECT_TRUE(os::SetFileAttributesW(P(".h").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(Exists(dir_ / ".h"));
}

TEST_F(PosixActions, CreateAndRemoveDirectory) {
  EXPECT_TRUE(os::CreateDirectoryW(P("new").c_str(), nullptr));
  EXPECT_FALSE(os::CreateDirectoryW(P("new").c_str(), nullptr));
  EXPECT_FALSE(os::CreateDirectoryW(P("missing/new").c_str(), nullptr));
  ASSERT_EQ(symlink("new", (dir_ / "link").c_str()), 0);
  EXPECT_FALSE(os::RemoveDirectoryW(P("link").c_str()));
  EXPECT_TRUE(Exists(dir_ / "link"));
  WriteText(dir_ / "new/f", "x");
  EXPECT_FALSE(os::RemoveDirectoryW(P("new").c_str()));
  ASSERT_EQ(unlink((dir_ / "new/f").c_str()), 0);
  EXPECT_TRUE(os::RemoveDirectoryW(P("new").c_str()));
  EXPECT_FALSE(Exists(dir_ / "new"));
  EXPECT_EQ(os::GetDriveTypeW(u"/"), DRIVE_NO_ROOT_DIR);
}

TEST_F(PosixActions, MoveReplacesAFileButNeverADirectory) {
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;
  WriteText(dir_ / "a", "new");
  WriteText(dir_ / "b", "old");
  os::RestartRunClock();  // b was there before the run
  EXPECT_TRUE(os::MoveFileExW(P("a").c_str(), P("b").c_str(), kFlags));
  EXPECT_FALSE(Exists(dir_ / "a"));
  EXPECT_EQ(ReadText(dir_ / "b"), "new");

  for (bool empty : {true, false}) {
    ASSERT_EQ(mkdir((dir_ / "d").c_str(), 0755), 0);
    if (!empty) WriteText(dir_ / "d/x", "x");
    EXPECT_FALSE(os::MoveFileExW(P("b").c_str(), P("d").c_str(), kFlags));
    EXPECT_EQ(ReadText(dir_ / "b"), "new");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "d"));
    std::filesystem::remove_all(dir_ / "d");
  }
  WriteText(dir_ / "c", "c");
  EXPECT_FALSE(os::MoveFileExW(P("b").c_str(), P("c").c_str(), 0));  // no replacing without the flag
  EXPECT_EQ(ReadText(dir_ / "c"), "c");
}

/// A directory on another file system than /tmp, or nothing.
bool HaveTwoFileSystems(const ScratchDir& a, const ScratchDir& b) {
  struct stat sa, sb;
  return a.ok() && b.ok() && stat(a.path().c_str(), &sa) == 0 && stat(b.path().c_str(), &sb) == 0 &&
         sa.st_dev != sb.st_dev;
}

/// One direction of a move across file systems.
struct Way {
  const ScratchDir* from;
  const ScratchDir* to;
};
std::array<Way, 2> BothWays(const ScratchDir& a, const ScratchDir& b) { return {Way{&a, &b}, Way{&b, &a}}; }

TEST(PosixMoveAcross, CopyKeepsDataModeAndTimesAndRemovesTheSource) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const timespec times[2] = {{1100000000, 5000}, {1000000000, 123456700}};
  for (const Way& way : BothWays(tmp, shm)) {
    for (bool replace : {false, true}) {
      SCOPED_TRACE(way.from->path() + (replace ? " over a file" : ""));
      const std::string src = *way.from / "f.dat";
      const std::string dst = *way.to / "f.dat";
      WriteText(src, data, 0640);
      ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
      if (replace) WriteText(dst, "old", 0600);
      os::RestartRunClock();  // the destination was there before the run
      ASSERT_TRUE(os::MoveFileExW(W(src).c_str(), W(dst).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
      EXPECT_FALSE(Exists(src));
      struct stat st;  // before reading it, which may touch the access time
      ASSERT_EQ(stat(dst.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
      EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
      EXPECT_EQ(ReadText(dst), data);
      EXPECT_TRUE(LeftoverTemporaries(way.to->path()).empty());
      ASSERT_EQ(unlink(dst.c_str()), 0);
    }
  }
  // Without MOVEFILE_COPY_ALLOWED there is no copy.
  WriteText(tmp / "g", "g");
  EXPECT_FALSE(os::MoveFileExW(W(tmp / "g").c_str(), W(shm / "g").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(Exists(tmp / "g"));
  EXPECT_FALSE(Exists(shm / "g"));
}

// A destination that changed at or after the run began (one this run placed
// there itself, as when two names that differ only in letter case meet in a
// directory that does not tell them apart, or one being written now) is
// never replaced: the move fails and the source stays, on one file system and
// across two.
TEST(PosixMoveAcross, NeverReplacesAFileChangedSinceTheRunBegan) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  ASSERT_TRUE(tmp.ok() && shm.ok());
  os::RestartRunClock();
  for (const ScratchDir* to : {&tmp, &shm}) {
    SCOPED_TRACE(to->path());
    if (to == &shm && !HaveTwoFileSystems(tmp, shm)) continue;
    WriteText(tmp / "src.log", "source");
    WriteText(*to / "dst.log", "placed since");
    errno = 0;
    EXPECT_FALSE(os::MoveFileExW(W(tmp / "src.log").c_str(), W(*to / "dst.log").c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadText(tmp / "src.log"), "source");
    EXPECT_EQ(ReadText(*to / "dst.log"), "placed since");
    EXPECT_TRUE(LeftoverTemporaries(to->path()).empty());
    ASSERT_EQ(unlink((*to / "dst.log").c_str()), 0);
  }
}

// A file that the run placed is never replaced, however soon after the run's
// start it came: the start is read from the fine clock, and the kernel stamps
// by a coarser one, so the run waits before it places its first file until
// the file system stamps past its start. Each round starts a run as the
// process's run starts and moves two files onto one name at once.
TEST(PosixMoveAcross, AFilePlacedRightAfterTheStartIsNeverReplaced) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  ASSERT_TRUE(tmp.ok() && shm.ok());
  for (const ScratchDir* to : {&tmp, &shm}) {
    SCOPED_TRACE(to->path());
    if (to == &shm && !HaveTwoFileSystems(tmp, shm)) continue;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      WriteText(tmp / "first.log", "first");
      WriteText(tmp / "second.log", "second");
      os::RestartRunClock(true);
      constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED;
      ASSERT_TRUE(os::MoveFileExW(W(tmp / "first.log").c_str(), W(*to / "dst.log").c_str(), kFlags));
      errno = 0;
      EXPECT_FALSE(os::MoveFileExW(W(tmp / "second.log").c_str(), W(*to / "dst.log").c_str(), kFlags));
      EXPECT_EQ(errno, EEXIST);
      EXPECT_EQ(ReadText(*to / "dst.log"), "first");
      EXPECT_EQ(ReadText(tmp / "second.log"), "second");
      ASSERT_EQ(unlink((*to / "dst.log").c_str()), 0);
      ASSERT_EQ(unlink((tmp / "second.log").c_str()), 0);
      if (::testing::Test::HasFailure()) return;
    }
  }
  os::RestartRunClock();
}

TEST(PosixMoveAcross, ALinkIsRecreatedAsALink) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  ASSERT_EQ(symlink("/etc/some/target", (tmp / "l").c_str()), 0);
  ASSERT_TRUE(os::MoveFileExW(W(tmp / "l").c_str(), W(shm / "l").c_str(), 3));
  EXPECT_FALSE(Exists(tmp / "l"));
  char target[64] = {};
  ASSERT_GT(readlink((shm / "l").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/etc/some/target");
  EXPECT_TRUE(LeftoverTemporaries(shm.path()).empty());
}

TEST(PosixMoveAcross, AFailedCopyLeavesSourceAndDestinationAsTheyWere) {
  ScratchDir tmp("/tmp"), target("/tmp");
  ASSERT_TRUE(tmp.ok() && target.ok());
  const std::string src = tmp / "big";
  WriteText(src, std::string(1 << 20, 'b'));
  // An immutable source: it could not be removed after the copy.
  int cases = 0;
  {
    ScratchDir shm("/dev/shm");
    if (HaveTwoFileSystems(tmp, shm) && SetImmutable(src, true)) {
      ++cases;
      WriteText(shm / "big", "old");
      EXPECT_FALSE(os::MoveFileExW(W(src).c_str(), W(shm / "big").c_str(), 3));
      EXPECT_EQ(ReadText(shm / "big"), "old");
      EXPECT_TRUE(LeftoverTemporaries(shm.path()).empty());
      SetImmutable(src, false);
      EXPECT_EQ(ReadText(src).size(), size_t{1} << 20);
    }
  }
  // A destination file system too small for the data.
  if (mount("tmpfs", target.path().c_str(), "tmpfs", 0, "size=64k") == 0) {
    ++cases;
    WriteText(target / "big", "old");
    EXPECT_FALSE(os::MoveFileExW(W(src).c_str(), W(target / "big").c_str(), 3));
    EXPECT_EQ(ReadText(src), std::string(1 << 20, 'b'));
    EXPECT_EQ(ReadText(target / "big"), "old");
    EXPECT_TRUE(LeftoverTemporaries(target.path()).empty());
    umount(target.path().c_str());
  }
  if (cases == 0) GTEST_SKIP() << "neither an immutable flag nor a tiny tmpfs can be had here";
}

/// Whether the file holds size bytes: run at each offset of runs, zeros
/// everywhere else. Read a chunk at a time, as the file is large.
bool HoldsRuns(const std::string& path, off_t size, std::initializer_list<off_t> runs, const std::string& run) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr size_t kChunk = size_t{1} << 20;
  std::string got(kChunk, '\0'), want(kChunk, '\0');
  off_t at = 0;
  bool same = true;
  for (ssize_t n; same && (n = pread(fd, got.data(), kChunk, at)) > 0; at += n) {
    want.assign(static_cast<size_t>(n), '\0');
    for (off_t r : runs) {
      const off_t from = std::max(r, at), to = std::min(r + static_cast<off_t>(run.size()), at + n);
      if (from < to)
        want.replace(static_cast<size_t>(from - at), static_cast<size_t>(to - from), run, 0,
                     static_cast<size_t>(to - from));
    }
    same = got.compare(0, static_cast<size_t>(n), want) == 0;
  }
  close(fd);
  return same && at == size;
}

TEST(PosixMoveAcross, ASparseFileKeepsItsHoles) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  constexpr off_t kSize = off_t{64} << 20;
  constexpr off_t kRuns[] = {off_t{8} << 20, off_t{40} << 20};  // 2 KB of data at each, a hole at the end
  const std::string run(2048, 'd');
  for (const Way& way : BothWays(tmp, shm)) {
    SCOPED_TRACE(way.from->path());
    const std::string src = *way.from / "sparse";
    const std::string dst = *way.to / "sparse";
    const int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    for (off_t at : kRuns) ASSERT_EQ(pwrite(fd, run.data(), run.size(), at), static_cast<ssize_t>(run.size()));
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(src.c_str(), &st), 0);
    if (st.st_blocks * 512 > (off_t{1} << 20)) GTEST_SKIP() << "the file system of " << src << " keeps no holes";
    ASSERT_TRUE(os::MoveFileExW(W(src).c_str(), W(dst).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_FALSE(Exists(src));
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_LE(st.st_blocks * 512, off_t{1} << 20) << "the holes were filled in: " << st.st_blocks << " blocks";
    EXPECT_TRUE(HoldsRuns(dst, kSize, {kRuns[0], kRuns[1]}, run)) << "the data differs";
    ASSERT_EQ(unlink(dst.c_str()), 0);
  }
}

// --- Extended attributes ------------------------------------------------------

/// Little-endian bytes of 16 and 32 bits, as the attributes below are stored.
void Put16(std::string& out, uint16_t v) { out += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

/// An access ACL that gives user 4242 read access (version 2, then tag,
/// permissions and id of each entry, in the kernel's order).
std::string AccessAcl() {
  std::string acl;
  Put32(acl, 2);
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {
      {0x01, 6, 0xFFFFFFFF}, {0x02, 4, 4242}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  for (const auto& e : entries) {
    Put16(acl, e.tag);
    Put16(acl, e.perm);
    Put32(acl, e.id);
  }
  return acl;
}

/// File capabilities, revision 2: CAP_NET_BIND_SERVICE permitted and effective.
std::string BindCapability() {
  std::string caps;
  Put32(caps, 0x02000000 | 0x1);
  Put32(caps, 1u << 10);  // permitted, low word
  Put32(caps, 0);         // inheritable, low word
  Put32(caps, 0);
  Put32(caps, 0);
  return caps;
}

struct AttributeCase {
  const char* label;
  const char* name;
  std::string (*value)();
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << c.label; }

std::optional<std::string> GetAttribute(const std::string& path, const char* name) {
  std::string value(65536, '\0');
  const ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<size_t>(n));
  return value;
}

class PosixMoveAcrossAttributes : public ::testing::TestWithParam<AttributeCase> {};

// The copy carries the extended attributes along: user attributes, the
// access ACL and file capabilities arrive as they were.
TEST_P(PosixMoveAcrossAttributes, ArriveWithTheFile) {
  const AttributeCase& c = GetParam();
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  const std::string value = c.value();
  for (const Way& way : BothWays(tmp, shm)) {
    SCOPED_TRACE(way.from->path());
    const std::string src = *way.from / "f";
    const std::string dst = *way.to / "f";
    const std::string probe = *way.to / "probe";
    WriteText(src, "data", 0750);
    WriteText(probe, "");
    for (const std::string& path : {src, probe}) {
      if (lsetxattr(path.c_str(), c.name, value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << c.name << " cannot be set on " << path << ": " << strerror(errno);
    }
    const std::optional<std::string> before = GetAttribute(src, c.name);
    ASSERT_TRUE(before.has_value());
    struct stat was;
    ASSERT_EQ(stat(src.c_str(), &was), 0);
    ASSERT_TRUE(os::MoveFileExW(W(src).c_str(), W(dst).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        << strerror(errno);
    EXPECT_FALSE(Exists(src));
    EXPECT_EQ(GetAttribute(dst, c.name), before);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, was.st_mode & 07777);
    EXPECT_EQ(ReadText(dst), "data");
    EXPECT_TRUE(LeftoverTemporaries(way.to->path()).empty());
    ASSERT_EQ(unlink(dst.c_str()), 0);
    ASSERT_EQ(unlink(probe.c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixMoveAcrossAttributes,
    ::testing::Values(AttributeCase{"User", "user.oldsweep.note", [] { return std::string("kept"); }},
                      AttributeCase{"AccessAcl", "system.posix_acl_access", AccessAcl},
                      AttributeCase{"Capabilities", "security.capability", BindCapability}),
    [](const ::testing::TestParamInfo<AttributeCase>& info) { return std::string(info.param.label); });

// --- Another process at work on the source ----------------------------------------

/// The text at address in the memory of process pid, n bytes.
std::string PeekText(pid_t pid, uint64_t address, size_t n) {
  std::string text(n, '\0');
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::string();
  const ssize_t got = pread(mem, text.data(), n, static_cast<off_t>(address));
  close(mem);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

/// Whether the child ends within the time; its wait status in *status.
bool EndsWithin(pid_t child, std::chrono::milliseconds limit, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, status, WNOHANG) == child) return true;
    usleep(2000);
  }
  return false;
}

/// Picks a system call of a traced child as it enters it.
using SyscallPick = std::function<bool(pid_t child, const __ptrace_syscall_info& call)>;

/// Starts a child that moves from to to (os::MoveFileExW, replacing and
/// copying allowed) under trace, stops it as it enters the first system call
/// that pick chooses, runs change there and lets it go on untraced. The child
/// ends with 1 when the move succeeded and 0 when it failed. *child is 0 when
/// this process may not trace it.
void MoveStoppedAt(const std::string& from, const std::string& to, const SyscallPick& pick,
                   const std::function<void()>& change, pid_t* child) {
  *child = fork();
  ASSERT_GE(*child, 0);
  if (*child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    raise(SIGSTOP);
    const BOOL moved =
        os::MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
    _exit(moved ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(*child, &status, 0), *child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    *child = 0;
    return;
  }
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, *child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  for (int pass = 0;;) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, *child, nullptr, pass), 0);
    ASSERT_EQ(waitpid(*child, &status, 0), *child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the child ended before the system call it was to be stopped at";
    pass = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);  // a signal of its own goes on to it
    if (pass != 0) continue;
    __ptrace_syscall_info call{};
    ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, *child, sizeof call, &call), 0);
    if (call.op == PTRACE_SYSCALL_INFO_ENTRY && pick(*child, call)) break;
  }
  change();
  ASSERT_EQ(ptrace(PTRACE_DETACH, *child, nullptr, 0), 0);
}

/// Whether the call's argument at index is the address of the text (up to its NUL).
bool ArgumentIs(pid_t child, const __ptrace_syscall_info& call, int index, const std::string& text) {
  return PeekText(child, call.entry.args[index], text.size() + 1) == std::string(text.c_str(), text.size() + 1);
}

// The copy looks at the source, then opens it. A FIFO put in its place between
// the two is opened without waiting for a writer, seen not to be a file, and
// the move fails at once. The swap is made as the move enters the open.
TEST(PosixMoveAcross, AFifoSwappedInForTheSourceIsRefusedWithoutWaiting) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  const std::string src = tmp / "f";
  const std::string fifo = tmp / "fifo";
  WriteText(src, "data");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  pid_t child = 0;
  MoveStoppedAt(
      src, shm / "f",
      [&](pid_t pid, const __ptrace_syscall_info& call) {
        return call.entry.nr == SYS_openat && ArgumentIs(pid, call, 1, src);
      },
      [&] { ASSERT_EQ(rename(fifo.c_str(), src.c_str()), 0); }, &child);
  if (HasFatalFailure()) return;
  if (child == 0) GTEST_SKIP() << "this process may not trace its child";
  int status = 0;
  if (!EndsWithin(child, std::chrono::seconds(3), &status)) {
    ADD_FAILURE() << "the move waits for a writer of the FIFO";
    const int writer = open(src.c_str(), O_WRONLY | O_NONBLOCK);  // lets the open return
    if (writer >= 0) close(writer);
    if (!EndsWithin(child, std::chrono::seconds(3), &status)) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the move did not fail";
  struct stat st;
  ASSERT_EQ(lstat(src.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(Exists(shm / "f"));
  EXPECT_TRUE(LeftoverTemporaries(shm.path()).empty());
}

// A new file that takes the source's name once the copy is made (a log
// rotated in its place) was never copied and is not removed: the copy is in
// the destination's place, the move counts as done, and the new file stays.
// It is put there as the copy enters the rename onto the destination.
TEST(PosixMoveAcross, AFileThatTookTheSourcesNameAfterTheCopyStays) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  const std::string src = tmp / "app.log";
  const std::string dst = shm / "app.log";
  WriteText(src, "rotated away");
  WriteText(tmp / "new", "written since");
  pid_t child = 0;
  MoveStoppedAt(
      src, dst,
      [&](pid_t pid, const __ptrace_syscall_info& call) {
        const bool rename = call.entry.nr == SYS_renameat || call.entry.nr == SYS_renameat2;
        return rename && PeekText(pid, call.entry.args[1], 10) == ".oldsweep-" && ArgumentIs(pid, call, 3, "app.log");
      },
      [&] {
        ASSERT_EQ(rename(src.c_str(), (tmp / "app.log.1").c_str()), 0);
        ASSERT_EQ(rename((tmp / "new").c_str(), src.c_str()), 0);
      },
      &child);
  if (HasFatalFailure()) return;
  if (child == 0) GTEST_SKIP() << "this process may not trace its child";
  int status = 0;
  if (!EndsWithin(child, std::chrono::seconds(10), &status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the move did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the move failed";
  EXPECT_EQ(ReadText(src), "written since");
  EXPECT_EQ(ReadText(dst), "rotated away");
  EXPECT_TRUE(LeftoverTemporaries(shm.path()).empty());
}

// --- Terminating signals ----------------------------------------------------------

enum class Release { kWrite, kSearchStep, kExit };

struct HeldSignalCase {
  const char* label;
  Release release;
};

void PrintTo(const HeldSignalCase& c, std::ostream* os) { *os << c.label; }

class PosixHeldSignal : public ::testing::TestWithParam<HeldSignalCase> {};

// A terminating signal that comes once the move is done does not cut the
// report line off: it waits for the next call into the layer that follows
// the line (the line's own write, the next search step, the end), and then
// ends the process as it would have.
TEST_P(PosixHeldSignal, WaitsForTheCallAfterTheMove) {
  ScratchDir tmp("/tmp"), shm("/dev/shm");
  if (!HaveTwoFileSystems(tmp, shm)) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
  WriteText(tmp / "f", "data");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    dup2(ends[1], 1);
    signal(SIGTERM, SIG_DFL);
    const BOOL moved = os::MoveFileExW(W(tmp / "f").c_str(), W(shm / "f").c_str(), 3);
    kill(getpid(), SIGTERM);
    const char* held = moved ? "moved\n" : "failed\n";
    (void)!write(1, held, strlen(held));  // not a call into the layer
    DWORD written = 0;
    switch (GetParam().release) {
      case Release::kWrite:
        os::WriteFile(os::GetStdHandle(STD_OUTPUT_HANDLE), "line\n", 5, &written, nullptr);
        break;
      case Release::kSearchStep: {
        WIN32_FIND_DATAW data;
        os::FindNextFileW(INVALID_HANDLE_VALUE, &data);
        break;
      }
      case Release::kExit:
        os::ExitProcess(0);
    }
    (void)!write(1, "not ended\n", 10);
    _exit(0);
  }
  close(ends[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status) << ", output: " << out;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(out, GetParam().release == Release::kWrite ? "moved\nline\n" : "moved\n");
  EXPECT_FALSE(Exists(tmp / "f"));
  EXPECT_EQ(ReadText(shm / "f"), "data");
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixHeldSignal,
                         ::testing::Values(HeldSignalCase{"ByTheWriteOfTheLine", Release::kWrite},
                                           HeldSignalCase{"ByTheNextSearchStep", Release::kSearchStep},
                                           HeldSignalCase{"ByTheEndOfTheProcess", Release::kExit}),
                         [](const ::testing::TestParamInfo<HeldSignalCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
