// Selection by age, end to end: the real oldsweep on real temporary trees.
// Which files a run picks (age, time stamp, attributes, depth), the report
// lines it writes byte for byte, and the tree it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/tree.h"
#include "support/host.h"
#include "support/report.h"
#include "support/zone_file.h"

using namespace host;

namespace {

// --- Hand-made calendar, to check the zone rules the program applies ----------

/// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

/// The program's day number of a local civil date: days since 1601-01-01.
int64_t DayNumberOf(int64_t y, int m, int d) { return DaysFromCivil(y, m, d) - DaysFromCivil(1601, 1, 1); }

/// The stamp of a local civil time in a zone that is offsetSeconds ahead of UTC at that moment.
int64_t StampAt(int64_t y, int m, int d, int hour, int minute, int second, int64_t offsetSeconds) {
  return StampFromUnixSeconds(DaysFromCivil(y, m, d) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds);
}

/// The local day number of a stamp in a zone offsetSeconds ahead of UTC.
int64_t LocalDayAt(int64_t stamp, int64_t offsetSeconds) {
  return FloorDiv(stamp + offsetSeconds * kTicksPerSecond, kTicksPerDay);
}

int64_t CivilYearOfStamp(int64_t stamp) {
  const int64_t days = FloorDiv(stamp - kTicksTo1970, kTicksPerDay);
  int64_t year = 1970;
  while (DaysFromCivil(year + 1, 1, 1) <= days) ++year;
  while (DaysFromCivil(year, 1, 1) > days) --year;
  return year;
}

/// Central European rules: daylight-saving time from 01:00 UTC on the last
/// Sunday of March to 01:00 UTC on the last Sunday of October; +1 h, else +2 h.
int64_t BerlinOffsetSeconds(int64_t stamp) {
  const int64_t year = CivilYearOfStamp(stamp);
  auto lastSunday = [&](int month) {
    const int64_t last = DaysFromCivil(year, month, 31);
    const int64_t weekday = ((last + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; 0 is Sunday
    return last - weekday;
  };
  const int64_t begins = StampFromUnixSeconds(lastSunday(3) * 86400 + 3600);
  const int64_t ends = StampFromUnixSeconds(lastSunday(10) * 86400 + 3600);
  return stamp >= begins && stamp < ends ? 7200 : 3600;
}

RunOptions WithTz(const char* zone) {
  RunOptions options;
  options.environment = {{WIDE("TZ"), Wide(zone)}};
  return options;
}

/// The offset from UTC, in seconds, of this test process's own zone at noon of the date.
int64_t OwnOffsetSeconds(int64_t y, int m, int d) {
  return (StampAt(y, m, d, 12, 0, 0, 0) - StampLocal(static_cast<int>(y), m, d, 12)) / kTicksPerSecond;
}

/// Whether this test process's own zone is januaryOffset ahead of UTC in
/// mid-January and julyOffset in mid-July of this year.
bool OwnZoneKeeps(int64_t januaryOffset, int64_t julyOffset) {
  const int64_t year = CivilYearOfStamp(StampNow());
  return OwnOffsetSeconds(year, 1, 15) == januaryOffset && OwnOffsetSeconds(year, 7, 15) == julyOffset;
}

/// For a suite with a zone marker, which ctest runs with that TZ for the test
/// process and so for every oldsweep it starts: empty when this process is in
/// the zone (its offsets in mid-January and mid-July, and its offset now as the
/// program's own conversion sees it, offsetNow), else why the test skips.
std::string OutsideZone(const char* zone, int64_t januaryOffset, int64_t julyOffset, int64_t offsetNow) {
  if (OwnZoneKeeps(januaryOffset, julyOffset) && LocalUtcOffsetMinutes() * 60 == offsetNow) return std::string();
  return std::string("written for the zone ") + zone + ", which ctest gives this suite; run by hand with TZ=" + zone +
         " to cover it (the local offset now is " + std::to_string(LocalUtcOffsetMinutes()) + " minutes)";
}

/// Empty when a child started with TZ=zone runs in that zone; else why not.
/// Under Wine a child process gets the Unix time zone of the process that
/// started it, whatever TZ its own environment holds; it runs in the zone
/// only when this test process already does.
std::string ZoneUnavailable(const char* zone, int64_t januaryOffset, int64_t julyOffset) {
  if (!IsWine() || OwnZoneKeeps(januaryOffset, julyOffset)) return std::string();
  return std::string(
             "Wine gives a child the time zone of its parent, not the TZ of its own environment; "
             "run the test executable with TZ=") +
         zone + " to cover this case";
}

// --- The age boundary --------------------------------------------------------

struct BoundaryCase {
  const char* name;
  int daysAgo;  // the last write at local noon this many days ago
  int64_t minAge;
  bool selected;
};

// The case name, also in the test names that ctest lists.
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class AgeBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// A file not selected is still counted: no no-match line, no output at all.
TEST_P(AgeBoundary, SelectsFromMinAgeOnAndCountsTheRest) {
  const BoundaryCase& c = GetParam();
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("f.log"), StampDaysAgo(c.daysAgo));

  const RunResult result = Sweep(tree, WIDE("*.log"), c.minAge, {});

  if (c.selected) {
    ExpectReport(result, {FileLine(c.daysAgo, WIDE("f.log"))});
    ExpectTree(tree.Root(), {});
  } else {
    ExpectReport(result, {});
    ExpectTree(tree.Root(), {WIDE("f.log")});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgeBoundary,
    ::testing::Values(BoundaryCase{"AgeEqualToMinAge", 30, 30, true}, BoundaryCase{"OneDayYounger", 29, 30, false},
                      BoundaryCase{"OneDayOlder", 31, 30, true}, BoundaryCase{"TodayWithMinAgeZero", 0, 0, true},
                      BoundaryCase{"SevenDaysOneDigit", 7, 1, true},
                      BoundaryCase{"TomorrowIsNeverSelected", -1, 0, false},
                      BoundaryCase{"FarFutureIsNeverSelected", -400, 0, false},
                      BoundaryCase{"FiveDigitsFillTheColumn", 12345, 12345, true},
                      BoundaryCase{"FiveDigitsOneDayYounger", 12344, 12345, false}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

// A stamp older than 1700 cannot be kept by every file system (ext4 stops at
// 1901), so this case uses one that can: the tmpfs beside the temporary
// directory. The zone is UTC, so the expected day numbers are plain division.
TEST(AgeColumn, SixDigitAgeIsWrittenInFull) {
  const WString parent = OtherFsParent();
  if (parent.empty()) GTEST_SKIP() << "no file system that keeps stamps before 1901 (tmpfs) is at hand";
  TempTree tree(parent);
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampAt(1700, 6, 15, 12, 0, 0, 0);
  const std::string unavailable = ZoneUnavailable("UTC", 0, 0);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  Put(tree, WIDE("old.log"));
  ASSERT_TRUE(SetFileTimes(tree.Path(WIDE("old.log")), std::nullopt, old, old));
  const std::optional<FileTimes> kept = GetFileTimes(tree.Path(WIDE("old.log")));
  ASSERT_TRUE(kept.has_value());
  if (kept->write != old) GTEST_SKIP() << "the file system did not keep the stamp of 1700";

  const int64_t before = LocalDayAt(StampNow(), 0);
  const RunResult result = Sweep(tree, WIDE("*.log"), 100000, {WIDE("/preview")}, WithTz("UTC"));
  if (LocalDayAt(StampNow(), 0) != before) GTEST_SKIP() << "midnight (UTC) passed during the test";

  const int64_t age = before - DayNumberOf(1700, 6, 15);
  ASSERT_GE(age, 100000);
  ExpectReport(result, {FileLine(age, WIDE("old.log"))});
  EXPECT_EQ(FileLine(age, WIDE("old.log")).size(), 6u + 1u + 7u);  // one character wider than the column
  ExpectTree(tree.Root(), {WIDE("old.log")});
}

// --- Local calendar days ------------------------------------------------------
// Each suite here carries a zone marker: ctest runs it with that zone for the
// test process and every oldsweep it starts (tests/CMakeLists.txt).

// India keeps +05:30 all year, so local midnight is 18:30 UTC and the expected
// ages follow from the stamps by arithmetic alone.
TEST(LocalDaysInKolkata, DayBoundariesFallAtLocalMidnightOfTheZone) {
  constexpr int64_t kIst = 5 * 3600 + 30 * 60;
  const std::string outside = OutsideZone("Asia/Kolkata", kIst, kIst, kIst);
  if (!outside.empty()) GTEST_SKIP() << outside;
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t today = LocalDayAt(StampNow(), kIst);
  const int64_t midnight = today * kTicksPerDay - kIst * kTicksPerSecond;  // 00:00 today, local
  const int64_t second = kTicksPerSecond;
  Put(tree, WIDE("a.log"), midnight - second);                      // 23:59:59 yesterday
  Put(tree, WIDE("b.log"), midnight);                               // 00:00:00 today
  Put(tree, WIDE("c.log"), midnight - kTicksPerDay);                // 00:00:00 yesterday
  Put(tree, WIDE("d.log"), midnight - kTicksPerDay - second);       // 23:59:59 two days ago
  Put(tree, WIDE("e.log"), midnight + kTicksPerDay - 60 * second);  // 23:59:00 today

  const RunResult listed = Sweep(tree, WIDE("*.log"), 0, {WIDE("/preview")});
  const RunResult swept = Sweep(tree, WIDE("*.log"), 1, {});
  if (LocalDayAt(StampNow(), kIst) != today) GTEST_SKIP() << "midnight (India) passed during the test";

  ExpectReport(listed, {FileLine(1, WIDE("a.log")), FileLine(0, WIDE("b.log")), FileLine(1, WIDE("c.log")),
                        FileLine(2, WIDE("d.log")), FileLine(0, WIDE("e.log"))});
  ExpectReport(swept, {FileLine(1, WIDE("a.log")), FileLine(1, WIDE("c.log")), FileLine(2, WIDE("d.log"))});
  ExpectTree(tree.Root(), {WIDE("b.log"), WIDE("e.log")});
}

// Each stamp counts on the calendar day it has by the rules in force at its own
// moment. A summer stamp at 00:30 and a winter stamp at 23:30, both last year:
// with today's bias applied to both, whichever season today is in, one of them
// lands on the neighbouring day.
TEST(LocalDaysInBerlin, DaylightSavingStampsKeepTheirOwnDay) {
  const std::string outside = OutsideZone("Europe/Berlin", 3600, 7200, BerlinOffsetSeconds(StampNow()));
  if (!outside.empty()) GTEST_SKIP() << outside;
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t now = StampNow();
  const int64_t year = CivilYearOfStamp(now) - 1;
  const int64_t summer = StampAt(year, 7, 15, 0, 30, 0, 7200);
  const int64_t winter = StampAt(year, 1, 15, 23, 30, 0, 3600);
  ASSERT_EQ(BerlinOffsetSeconds(summer), 7200);
  ASSERT_EQ(BerlinOffsetSeconds(winter), 3600);
  Put(tree, WIDE("summer.log"), summer);
  Put(tree, WIDE("winter.log"), winter);
  const int64_t today = LocalDayAt(now, BerlinOffsetSeconds(now));

  const RunResult result = Sweep(tree, WIDE("*.log"), 0, {WIDE("/preview")});
  const int64_t after = StampNow();
  if (LocalDayAt(after, BerlinOffsetSeconds(after)) != today) GTEST_SKIP() << "midnight (Berlin) passed";

  ExpectReport(result, {FileLine(today - DayNumberOf(year, 7, 15), WIDE("summer.log")),
                        FileLine(today - DayNumberOf(year, 1, 15), WIDE("winter.log"))});
}

// A stamp of the first hours of 1601 (UTC) lies, west of UTC, on the last day
// of 1600: the day before 1601-01-01, one day older than a file of that day.
// New York was 4:56:02 behind UTC then by its zone file (Linux), 5 hours by
// the Windows zone; 01:00 UTC is in 1600 by both. tmpfs keeps the stamp.
TEST(LocalDaysInNewYork, ALocalDateBefore1601IsTheDayBeforeTheFirstOf1601) {
  const WString parent = OtherFsParent();
  if (parent.empty()) GTEST_SKIP() << "no file system that keeps stamps of 1601 (tmpfs) is at hand";
  if (LocalUtcOffsetMinutes() != -300 && LocalUtcOffsetMinutes() != -240) {
    GTEST_SKIP() << "written for the zone America/New_York, which ctest gives this suite";
  }
  TempTree tree(parent);
  ASSERT_TRUE(tree.ok());
  const int64_t stamp = 3600 * kTicksPerSecond;  // 1601-01-01 01:00 UTC
  Put(tree, WIDE("old.log"), stamp);
  const std::optional<FileTimes> kept = GetFileTimes(tree.Path(WIDE("old.log")));
  ASSERT_TRUE(kept.has_value());
  if (kept->write != stamp) GTEST_SKIP() << "the file system did not keep the stamp of 1601";

  const int64_t today = LocalDayNumber();
  const RunResult result = Sweep(tree, WIDE("*.log"), 0, {WIDE("/preview")});
  if (LocalDayNumber() != today) GTEST_SKIP() << "midnight passed during the test";
  ExpectReport(result, {FileLine(today + 1, WIDE("old.log"))});
}

// A zone file whose offset is three days and an hour (the C library reads any
// offset from a zone file): the local day of a stamp lies three or four days
// from its UTC day. A file two local days old at AGE 3 is not selected, with
// the age on its line (/preview) or without (/quiet): the two never disagree.
TEST(ZoneDaysFromUtc, PreviewAndQuietSelectTheSame) {
  if (IsWine()) {
    GTEST_SKIP() << "a zone file given in TZ is read by the C library on Linux; Wine gives a child its parent's zone";
  }
  constexpr int64_t kOffset = 3 * 86400 + 3600;
  TempTree zones, tree;
  ASSERT_TRUE(zones.ok() && tree.ok());
  const WString zone = zones.Path(WIDE("far"));
  ASSERT_TRUE(WriteFile(zone, zone_file::Make({{static_cast<int32_t>(kOffset), false}}, {})));
  const std::string tz = Utf8(zone);
  const int64_t today = LocalDayAt(StampNow(), kOffset);
  // Noon of a local day, daysAgo before today, as a stamp.
  auto noon = [&](int64_t daysAgo) {
    return (today - daysAgo) * kTicksPerDay + kTicksPerDay / 2 - kOffset * kTicksPerSecond;
  };
  Put(tree, WIDE("two.log"), noon(2));
  Put(tree, WIDE("five.log"), noon(5));

  const RunResult listed = Sweep(tree, WIDE("*.log"), 3, {WIDE("/preview")}, WithTz(tz.c_str()));
  const RunResult quiet = Sweep(tree, WIDE("*.log"), 3, {WIDE("/quiet")}, WithTz(tz.c_str()));
  if (LocalDayAt(StampNow(), kOffset) != today) GTEST_SKIP() << "midnight (in the zone) passed during the test";
  ExpectReport(listed, {FileLine(5, WIDE("five.log"))});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  ExpectTree(tree.Root(), {WIDE("two.log")});
}

// --- Which stamp counts --------------------------------------------------------

struct StampCase {
  const char* name;
  int writeDaysAgo;
  int accessDaysAgo;
  std::vector<const char*> options;
  std::optional<int64_t> age;  // the age written, or nothing when the file is not selected
  bool needsOwnCreationTime;   // the file is created now, so its creation is today
};

// The case name, also in the test names that ctest lists.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class StampChoice : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampChoice, OptionsPickTheStamp) {
  const StampCase& c = GetParam();
  if (c.needsOwnCreationTime && IsWine()) {
    GTEST_SKIP() << "Wine reports a file whose write time was set back as created then too: "
                    "no creation time of its own";
  }
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("f.log"));
  ASSERT_TRUE(SetFileTimes(tree.Path(WIDE("f.log")), std::nullopt, StampDaysAgo(c.accessDaysAgo),
                           StampDaysAgo(c.writeDaysAgo)));

  std::vector<WString> options = {WIDE("/preview")};
  for (const char* option : c.options) options.push_back(Wide(option));
  const RunResult result = Sweep(tree, WIDE("*.log"), 0, options);

  if (c.age) {
    ExpectReport(result, {FileLine(*c.age, WIDE("f.log"))});
  } else {
    ExpectReport(result, {});  // counted all the same: no no-match line
  }
}

// The run reads only the stamp it chose; the file it acts on is still known
// as the one listed, and goes.
TEST_P(StampChoice, TheDeleteTakesWhatTheStampSelects) {
  const StampCase& c = GetParam();
  if (c.needsOwnCreationTime && IsWine()) {
    GTEST_SKIP() << "Wine reports a file whose write time was set back as created then too: "
                    "no creation time of its own";
  }
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("f.log"));
  ASSERT_TRUE(SetFileTimes(tree.Path(WIDE("f.log")), std::nullopt, StampDaysAgo(c.accessDaysAgo),
                           StampDaysAgo(c.writeDaysAgo)));

  std::vector<WString> options;
  for (const char* option : c.options) options.push_back(Wide(option));
  const RunResult result = Sweep(tree, WIDE("*.log"), 0, options);

  if (c.age) {
    ExpectReport(result, {FileLine(*c.age, WIDE("f.log"))});
    ExpectTree(tree.Root(), {});
  } else {
    ExpectReport(result, {});
    ExpectTree(tree.Root(), {WIDE("f.log")});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StampChoice,
    ::testing::Values(
        // A copy made today of a file last written 10 days ago, last read 20 days ago.
        StampCase{"DefaultIsLastWrite", 10, 20, {}, 10, false}, StampCase{"Modified", 10, 20, {"/modified"}, 10, false},
        StampCase{"CreatedToday", 10, 20, {"/created"}, 0, true},
        StampCase{"CreatedModifiedTakesTheLater", 10, 20, {"/created", "/modified"}, 0, true},
        StampCase{"Accessed", 10, 20, {"/accessed"}, 20, false},
        StampCase{"AccessedWinsOverCreated", 10, 20, {"/created", "/accessed"}, 20, false},
        StampCase{"AccessedWinsOverModified", 10, 20, {"/accessed", "/modified"}, 20, false},
        StampCase{"AccessedWinsOverBoth", 10, 20, {"/modified", "/accessed", "/created"}, 20, false},
        // Written after it was created: a write stamp of tomorrow.
        StampCase{"FutureWriteIsNotSelected", -1, 3, {}, std::nullopt, false},
        StampCase{"CreatedIgnoresTheLaterWrite", -1, 3, {"/created"}, 0, true},
        StampCase{"CreatedModifiedTakesTheLaterWrite", -1, 3, {"/created", "/modified"}, std::nullopt, true},
        StampCase{"AccessedIgnoresTheWrite", -1, 3, {"/accessed"}, 3, false}),
    [](const ::testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

// --- Read-only, hidden and system files -----------------------------------------

struct ExclusionCase {
  const char* name;
  std::vector<const char*> options;
  std::vector<const char*> selected;  // of plain.log, ro.log, .h.log, .rh.log / s.log, rs.log
};

// The case name, also in the test names that ctest lists.
void PrintTo(const ExclusionCase& c, std::ostream* os) { *os << c.name; }

std::vector<WString> WideAll(const std::vector<const char*>& texts) {
  std::vector<WString> wide;
  for (const char* text : texts) wide.push_back(Wide(text));
  return wide;
}

/// Runs "*.log 5" with the options over the files and checks that exactly the
/// selected ones are reported and deleted.
void ExpectSelectionOf(const TempTree& tree, const std::vector<const char*>& all, const ExclusionCase& c) {
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, WideAll(c.options));
  std::vector<WString> lines, left;
  for (const char* name : all) {
    const bool selected = std::find_if(c.selected.begin(), c.selected.end(),
                                       [&](const char* s) { return std::string(s) == name; }) != c.selected.end();
    if (selected) {
      lines.push_back(FileLine(10, Wide(name)));
    } else {
      left.push_back(Wide(name));
    }
  }
  ExpectReport(result, lines);
  ExpectTree(tree.Root(), left);
}

class ReadOnlyAndHidden : public ::testing::TestWithParam<ExclusionCase> {};

// Hidden is a name that begins with a dot on Linux (and under Wine); on
// Windows the attribute is set as well.
TEST_P(ReadOnlyAndHidden, ExcludedUnlessIncludedAndDeletedWhenAdmitted) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  for (const char* name : {"plain.log", "ro.log", ".h.log", ".rh.log"}) Put(tree, Wide(name), old);
  ASSERT_TRUE(SetReadOnly(tree.Path(WIDE("ro.log"))));
  ASSERT_TRUE(SetReadOnly(tree.Path(WIDE(".rh.log"))));
  SetHidden(tree.Path(WIDE(".h.log")));
  SetHidden(tree.Path(WIDE(".rh.log")));
  ASSERT_TRUE(Attributes(tree.Path(WIDE(".rh.log"))) & FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(Attributes(tree.Path(WIDE(".rh.log"))) & FILE_ATTRIBUTE_READONLY);
  ExpectSelectionOf(tree, {"plain.log", "ro.log", ".h.log", ".rh.log"}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadOnlyAndHidden,
    ::testing::Values(ExclusionCase{"NoOption", {}, {"plain.log"}},
                      ExclusionCase{"IncludeRO", {"/includeRO"}, {"plain.log", "ro.log"}},
                      ExclusionCase{"IncludeH", {"/includeH"}, {"plain.log", ".h.log"}},
                      ExclusionCase{"IncludeSAdmitsNeither", {"/includeS"}, {"plain.log"}},
                      ExclusionCase{
                          "IncludeROAndH", {"/includeRO", "/includeH"}, {"plain.log", "ro.log", ".h.log", ".rh.log"}},
                      ExclusionCase{"IncludeRHS", {"/includeRHS"}, {"plain.log", "ro.log", ".h.log", ".rh.log"}}),
    [](const ::testing::TestParamInfo<ExclusionCase>& info) { return std::string(info.param.name); });

class SystemFiles : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(SystemFiles, ExcludedUnlessIncludedAndDeletedWhenAdmitted) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  for (const char* name : {"plain.log", "s.log", "rs.log"}) Put(tree, Wide(name), old);
  if (!SetSystem(tree.Path(WIDE("s.log")))) GTEST_SKIP() << "this system has no system attribute";
  ASSERT_TRUE(SetSystem(tree.Path(WIDE("rs.log"))));
  ASSERT_TRUE(SetReadOnly(tree.Path(WIDE("rs.log"))));
  ASSERT_TRUE(Attributes(tree.Path(WIDE("s.log"))) & FILE_ATTRIBUTE_SYSTEM);
  ExpectSelectionOf(tree, {"plain.log", "s.log", "rs.log"}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemFiles,
    ::testing::Values(ExclusionCase{"NoOption", {}, {"plain.log"}},
                      ExclusionCase{"IncludeS", {"/includeS"}, {"plain.log", "s.log"}},
                      ExclusionCase{"IncludeROAdmitsNeither", {"/includeRO"}, {"plain.log"}},
                      ExclusionCase{"IncludeSAndRO", {"/includeS", "/includeRO"}, {"plain.log", "s.log", "rs.log"}},
                      ExclusionCase{"IncludeRHS", {"/includeRHS"}, {"plain.log", "s.log", "rs.log"}}),
    [](const ::testing::TestParamInfo<ExclusionCase>& info) { return std::string(info.param.name); });

// --- The no-match line ------------------------------------------------------------

TEST(NoMatch, OnlyExcludedEntriesGiveTheNoMatchLine) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("ro.log"), old);
  ASSERT_TRUE(SetReadOnly(tree.Path(WIDE("ro.log"))));
  Put(tree, WIDE(".h.log"), old);
  SetHidden(tree.Path(WIDE(".h.log")));
  ASSERT_TRUE(tree.Dir(WIDE("dir.log")));
  Put(tree, WIDE("other.txt"), old);

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {});
  ExpectReport(result, {NoMatchLine(WIDE("*.log"), tree.RootDir())});
  ExpectTree(tree.Root(), {WIDE("ro.log"), WIDE(".h.log"), WIDE("dir.log/"), WIDE("other.txt")});
}

// In a directory that the user may list but not enter (r--), the entries'
// details cannot be read. A file that matches counts all the same, so there is
// no no-match line, but it gets no line and is not acted on: its age is
// unknown. It keeps its directory under /rd, and so does a subdirectory there,
// which cannot be entered (nor told from a mount point).
TEST(NoMatch, MatchesWhoseDetailsCannotBeReadCountButAreNotActedOn) {
  if (kHasDriveLetters) GTEST_SKIP() << "a Windows search reads each entry's details with its name";
  if (!UnprivilegedRunAvailable()) {
    GTEST_SKIP() << "needs a run as another user than root (setpriv, the user nobody), for whom permission bits hold";
  }
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("locked/a.log"), old);
  Put(tree, WIDE("locked/b.txt"), old);
  Put(tree, WIDE("sealed/inner/c.log"), old);
  ASSERT_TRUE(SetPermissionBits(tree.Root(), 0755));
  ASSERT_TRUE(SetPermissionBits(tree.Path(WIDE("locked")), 0444));
  ASSERT_TRUE(SetPermissionBits(tree.Path(WIDE("sealed")), 0444));
  RunOptions other;
  other.asUnprivilegedUser = true;

  const RunResult inside = Sweep(tree.DirPath(WIDE("locked")), WIDE("*.log"), 5, {}, other);
  const RunResult named = Sweep(tree.DirPath(WIDE("locked")), WIDE("a.log"), 5, {}, other);
  const RunResult walked = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")}, other);
  ExpectReport(inside, {});
  ExpectReport(named, {});
  ExpectReport(walked, {});
  ExpectTree(tree.Root(), {WIDE("locked/"), WIDE("locked/a.log"), WIDE("locked/b.txt"), WIDE("sealed/"),
                           WIDE("sealed/inner/"), WIDE("sealed/inner/c.log")});
}

// Under /subonly the base directory's own files are neither looked at nor
// counted: with matches only there, the run reports that nothing matched.
TEST(NoMatch, SubOnlyDoesNotCountTheBaseDirectory) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("a.log"), old);
  Put(tree, WIDE("s/x.txt"), old);
  ASSERT_TRUE(tree.Dir(WIDE("e")));

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/subonly"), WIDE("/rd")});
  ExpectReport(result, {RdLine(WIDE("e/")), NoMatchLine(WIDE("*.log"), tree.RootDir())});
  ExpectTree(tree.Root(), {WIDE("a.log"), WIDE("s/"), WIDE("s/x.txt")});
}

// --- Depth, /subonly and /rd ------------------------------------------------------

struct DepthCase {
  const char* name;
  std::vector<const char*> options;
  std::vector<const char*> lines;  // "f:rel" a file line of age 10, "rd:rel/" a removal line
  std::vector<const char*> left;
};

// The case name, also in the test names that ctest lists.
void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class Depth : public ::testing::TestWithParam<DepthCase> {};

// The tree: a.log and young.log in the base directory, s/b.log, s/t/c.log and
// an empty directory e/.
TEST_P(Depth, WalksAndRemovesAsTheOptionsSay) {
  const DepthCase& c = GetParam();
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("a.log"), old);
  Put(tree, WIDE("young.log"), StampDaysAgo(1));
  Put(tree, WIDE("s/b.log"), old);
  Put(tree, WIDE("s/t/c.log"), old);
  ASSERT_TRUE(tree.Dir(WIDE("e")));

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, WideAll(c.options));
  std::vector<WString> lines;
  for (const std::string line : c.lines) {
    if (line.rfind("rd:", 0) == 0) {
      lines.push_back(RdLine(Wide(line.substr(3))));
    } else {
      lines.push_back(FileLine(10, Wide(line.substr(2))));
    }
  }
  ExpectReport(result, lines);
  EXPECT_TRUE(IsDirectory(tree.Root()));
  ExpectTree(tree.Root(), WideAll(c.left));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Depth,
    ::testing::Values(
        DepthCase{"BaseOnly", {}, {"f:a.log"}, {"young.log", "s/", "s/b.log", "s/t/", "s/t/c.log", "e/"}},
        DepthCase{"Recurse", {"/recurse"}, {"f:a.log", "f:s/b.log", "f:s/t/c.log"}, {"young.log", "s/", "s/t/", "e/"}},
        DepthCase{"SubOnly", {"/subonly"}, {"f:s/b.log", "f:s/t/c.log"}, {"a.log", "young.log", "s/", "s/t/", "e/"}},
        DepthCase{"RecurseRd",
                  {"/recurse", "/rd"},
                  {"f:a.log", "f:s/b.log", "f:s/t/c.log", "rd:s/t/", "rd:s/", "rd:e/"},
                  {"young.log"}},
        DepthCase{"SubOnlyRd",
                  {"/subonly", "/rd"},
                  {"f:s/b.log", "f:s/t/c.log", "rd:s/t/", "rd:s/", "rd:e/"},
                  {"a.log", "young.log"}},
        DepthCase{"RdWithoutRecurseRemovesNothing",
                  {"/rd"},
                  {"f:a.log"},
                  {"young.log", "s/", "s/b.log", "s/t/", "s/t/c.log", "e/"}},
        DepthCase{"PreviewRdListsButRemovesNothing",
                  {"/recurse", "/rd", "/preview"},
                  {"f:a.log", "f:s/b.log", "f:s/t/c.log"},
                  {"a.log", "young.log", "s/", "s/b.log", "s/t/", "s/t/c.log", "e/"}}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// One chain, so one order: the file line, then the removals deepest first.
TEST(RemoveEmptyDirs, ChainIsRemovedDeepestFirst) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("a/b/c/f.log"), StampDaysAgo(10));

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  EXPECT_EQ(result.out, ReportBytes({FileLine(10, WIDE("a/b/c/f.log")), RdLine(WIDE("a/b/c/")), RdLine(WIDE("a/b/")),
                                     RdLine(WIDE("a/"))}))
      << ShowOut(result.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  ExpectTree(tree.Root(), {});
  EXPECT_TRUE(IsDirectory(tree.Root()));
}

// --- Trees deeper than the directories a run keeps open --------------------------

/// The directory `level` levels down a chain of directories named d, with
/// its trailing '/' ("" for the root).
WString ChainDir(int level) {
  WString rel;
  for (int i = 0; i < level; ++i) rel += WIDE("d/");
  return rel;
}

// A chain of 300 directories with an old file at every level and a young one
// at level 100, walked with at most 64 descriptors (Linux; the Windows build
// keeps as many directories open as the Linux build does under the usual
// limit, fewer than the levels here): the run lets go of the levels far above
// it and opens them again on its way back. Every old file gets its line, the
// directories below the young file are removed deepest first, and the young
// file keeps its own and every one above.
TEST(DeepTrees, EveryLevelIsWalkedAndRemovedWhateverTheDescriptorLimit) {
  constexpr int kLevels = 300;
  constexpr int kYoungAt = 100;
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  std::vector<WString> lines, left;
  for (int level = 0; level <= kLevels; ++level) {
    Put(tree, ChainDir(level) + WIDE("f.log"), old);
    lines.push_back(FileLine(10, ChainDir(level) + WIDE("f.log")));
  }
  Put(tree, ChainDir(kYoungAt) + WIDE("young.log"), StampDaysAgo(1));
  for (int level = kLevels; level > kYoungAt; --level) lines.push_back(RdLine(ChainDir(level)));
  for (int level = 1; level <= kYoungAt; ++level) left.push_back(ChainDir(level));
  left.push_back(ChainDir(kYoungAt) + WIDE("young.log"));

  RunOptions run;
  run.openFileLimit = 64;
  const RunResult listed = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/preview")}, run);
  const RunResult removed = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")}, run);
  ExpectReport(listed, std::vector<WString>(lines.begin(), lines.begin() + kLevels + 1));
  ExpectReport(removed, lines);
  ExpectTree(tree.Root(), left);
}

// A chain far deeper than the directories a run keeps open (Linux: 600
// levels under a limit of 128 open files, which leaves the walk 32): on its
// way back up the walk opens the levels it let go of again from a ladder of
// those it kept, so that it opens about two directories a level in all, not
// one for every level below each. Counted by the test build of the program.
TEST(DeepTrees, AChainFarDeeperThanTheDirectoriesKeptOpenIsOpenedAgainInProportionToItsDepth) {
  if (kHasDriveLetters) {
    GTEST_SKIP() << "Wine works on the whole Linux path of every call and takes minutes over a chain this deep";
  }
  if (!FaultSwitchAvailable()) GTEST_SKIP() << "no test build of the program beside it to count its calls";
  constexpr int kLevels = 600;
  TempTree tree, scratch;
  ASSERT_TRUE(tree.ok() && scratch.ok());
  const int64_t old = StampDaysAgo(10);
  std::vector<WString> lines;
  WString dir;
  for (int level = 0; level <= kLevels; ++level) {
    Put(tree, dir + WIDE("f.log"), old);
    lines.push_back(FileLine(10, dir + WIDE("f.log")));
    dir += WIDE("d/");
  }
  for (int level = kLevels; level >= 1; --level) {
    dir.resize(dir.size() - 2);
    lines.push_back(RdLine(dir));
  }
  RunOptions run;
  run.openFileLimit = 128;
  run.withFaultSwitch = true;
  const WString counts = scratch.Path(WIDE("calls.txt"));
  run.environment = {{WIDE("OLDSWEEP_FAULT_COUNT"), counts}};
  ExpectReport(Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")}, run), lines);
  ExpectTree(tree.Root(), {});
  const std::optional<std::string> calls = ReadFileBytes(counts);
  ASSERT_TRUE(calls.has_value());
  uint64_t opens = 0;
  for (const char* name : {"\nopenat ", "\nopenat2 "}) {
    const size_t at = calls->find(name);
    if (at != std::string::npos) opens += std::stoull(calls->substr(at + strlen(name)));
  }
  EXPECT_GE(opens, static_cast<uint64_t>(kLevels));
  EXPECT_LE(opens, static_cast<uint64_t>(3 * kLevels)) << *calls;
}

// --- Descriptor limits (Linux) -----------------------------------------------------
// Under a small limit of open files the run keeps as many directories open as
// the descriptors left free allow, and raises its soft limit toward the hard
// one first. From the fewest descriptors a run needs at once (with the three
// standard streams: 6, and 9 with /move; see the README), every limit gives
// the report and the trees of a run without one; below it the run acts on
// nothing and says why, with exit code 1.

constexpr int kFewestDescriptors = 6;
constexpr int kFewestDescriptorsWithMove = 9;

/// Old files at every level of a few chains (the deepest six below the
/// base), a read-only one, and a young one that keeps its directory.
void PutLimitTree(const TempTree& tree) {
  const int64_t old = StampDaysAgo(10);
  for (const WCHAR* dir : {WIDE(""), WIDE("a/"), WIDE("a/b/"), WIDE("a/b/c/d/e/"), WIDE("a/b/c2/"), WIDE("a/x/y/z/"),
                           WIDE("k/"), WIDE("k/m/n/"), WIDE("q/r/s/t/u/v/")}) {
    for (const WCHAR* name : {WIDE("f1.log"), WIDE("f2.log")}) Put(tree, WString(dir) + name, old);
  }
  Put(tree, WIDE("k/young.log"), StampDaysAgo(1));
  Put(tree, WIDE("a/b/ro.log"), old);
  ASSERT_TRUE(SetReadOnly(tree.Path(WIDE("a/b/ro.log"))));
}

struct LimitRun {
  int exitCode = -1;
  std::vector<std::string> lines;  // sorted
  std::string err;
  std::vector<WString> tree, target, before;
};

/// One run over a new tree under the limit (soft, hard; 0: none).
LimitRun RunUnderLimit(bool move, int soft, int hard) {
  LimitRun r;
  TempTree tree;
  const std::unique_ptr<TempTree> target = move ? std::make_unique<TempTree>(OtherFsParent()) : nullptr;
  if (!tree.ok() || (target && !target->ok())) return r;
  PutLimitTree(tree);
  r.before = tree.List();
  std::vector<WString> options = {WIDE("/recurse"), WIDE("/rd"), WIDE("/includeRO")};
  if (move) options.insert(options.end(), {WIDE("/move"), target->Root()});
  RunOptions run;
  run.openFileLimit = soft;
  run.openFileHardLimit = hard;
  // The sanitizers' leak check at the exit of a run that every descriptor
  // refused (it reads /proc) would fail that run; it means nothing elsewhere.
  const int fewest = move ? kFewestDescriptorsWithMove : kFewestDescriptors;
  if (soft > 0 && (hard > 0 ? hard : soft) < fewest) run.environment = {{WIDE("LSAN_OPTIONS"), WIDE("detect_leaks=0")}};
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, options, run);
  r.exitCode = result.exitCode;
  for (const WString& line : OutputLines(result.out)) r.lines.push_back(Utf8(line));
  std::sort(r.lines.begin(), r.lines.end());
  r.err = result.err;
  r.tree = tree.List();
  if (target) r.target = target->List();
  return r;
}

struct LimitCase {
  const char* name;
  bool move;  // to a directory on another file system
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DescriptorLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DescriptorLimits, EveryLimitFromTheFewestGivesTheRunWithoutOneAndBelowItNothing) {
  if (kHasDriveLetters) GTEST_SKIP() << "Windows has no limit of open descriptors to set";
  const bool move = GetParam().move;
  if (move && OtherFsParent().empty()) GTEST_SKIP() << "no second file system beside the temporary one (/dev/shm)";
  const int fewest = move ? kFewestDescriptorsWithMove : kFewestDescriptors;
  const LimitRun free = RunUnderLimit(move, 0, 0);
  ASSERT_EQ(free.exitCode, 0);
  ASSERT_EQ(free.err, "");
  ASSERT_FALSE(free.lines.empty());
  struct Limit {
    int soft, hard;
  };
  std::vector<Limit> limits;
  for (int n = 4; n <= 20; ++n) limits.push_back({n, n});
  // A soft limit below the fewest is raised toward the hard one.
  limits.push_back({4, 64});
  limits.push_back({4, fewest});
  limits.push_back({4, fewest - 1});
  for (const Limit& limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit.soft) + ":" + std::to_string(limit.hard));
    const LimitRun r = RunUnderLimit(move, limit.soft, limit.hard);
    if (limit.hard >= fewest) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.err, "") << ShowOut(r.err);
      EXPECT_EQ(r.lines, free.lines);
      EXPECT_EQ(r.tree, free.tree);
      EXPECT_EQ(r.target, free.target);
    } else {
      const int raised = limit.hard;
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, MessageBytes(WIDE("Too few files may be open (") + Wide(std::to_string(raised)) +
                                    WIDE("): this run needs ") + Wide(std::to_string(fewest))))
          << ShowOut(r.err);
      EXPECT_TRUE(r.lines.empty());
      EXPECT_EQ(r.tree, r.before);
      EXPECT_TRUE(r.target.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DeepTrees, DescriptorLimits,
                         ::testing::Values(LimitCase{"Delete", false}, LimitCase{"MoveElsewhere", true}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// A removal that fails is marked on its line and the run still ends with 0.
// The directory stays, so the one above it is not empty and is not removed,
// nor is any further up: no removal line for them.
TEST(RemoveEmptyDirs, FailedRemovalIsMarkedAndKeepsEveryDirectoryAbove) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("a/p/q/f.log"), StampDaysAgo(10));
  // Windows and Wine: q held open without delete sharing. Linux: its parent
  // made immutable, so that no entry of it can be removed.
  OpenFileHold hold = HoldOpenNoDeleteShare(tree.Path(WIDE("a/p/q")));
  if (!hold && !MakeImmutable(tree.Path(WIDE("a/p")))) {
    GTEST_SKIP() << "no way to make a removal fail here: no sharing modes, and no immutable flag "
                    "(needs root and a file system that keeps it)";
  }

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  hold.Release();
  ClearImmutable(tree.Path(WIDE("a/p")));
  ExpectReport(result, {FileLine(10, WIDE("a/p/q/f.log")), RdLine(WIDE("a/p/q/"), true)});
  ExpectTree(tree.Root(), {WIDE("a/"), WIDE("a/p/"), WIDE("a/p/q/")});
}

// Hidden directories and names that begin with two dots are walked like any other.
TEST(RemoveEmptyDirs, HiddenAndDotDotNamedDirectoriesAreWalked) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE(".h/f.log"), StampDaysAgo(10));
  Put(tree, WIDE("..x/g.log"), StampDaysAgo(10));
  SetHidden(tree.Path(WIDE(".h")));

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  ExpectReport(result, {FileLine(10, WIDE(".h/f.log")), RdLine(WIDE(".h/")), FileLine(10, WIDE("..x/g.log")),
                        RdLine(WIDE("..x/"))});
  ExpectTree(tree.Root(), {});
}

struct KeeperCase {
  const char* name;
  const char* keeper;
  int daysAgo;
  bool readOnly;
};

// The case name, also in the test names that ctest lists.
void PrintTo(const KeeperCase& c, std::ostream* os) { *os << c.name; }

class KeptFile : public ::testing::TestWithParam<KeeperCase> {};

// k/l/ keeps one entry: neither it nor k/ is removed, and no removal line is written.
TEST_P(KeptFile, KeepsItsDirectoryAndEveryOneAbove) {
  const KeeperCase& c = GetParam();
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("k/l/old.log"), StampDaysAgo(10));
  const WString keeper = WIDE("k/l/") + Wide(c.keeper);
  Put(tree, keeper, StampDaysAgo(c.daysAgo));
  if (c.readOnly) {
    ASSERT_TRUE(SetReadOnly(tree.Path(keeper)));
  }
  if (c.keeper[0] == '.') SetHidden(tree.Path(keeper));  // Linux: the dot alone makes it hidden

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  ExpectReport(result, {FileLine(10, WIDE("k/l/old.log"))});
  ExpectTree(tree.Root(), {WIDE("k/"), WIDE("k/l/"), keeper});
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptFile,
                         ::testing::Values(KeeperCase{"TooYoung", "young.log", 1, false},
                                           KeeperCase{"NotMatching", "notes.txt", 10, false},
                                           KeeperCase{"ReadOnly", "ro.log", 10, true},
                                           KeeperCase{"Hidden", ".hidden.log", 10, false}),
                         [](const ::testing::TestParamInfo<KeeperCase>& info) { return std::string(info.param.name); });

// --- Links -----------------------------------------------------------------------------

// A directory link planted in a swept tree must not lead the sweep outside it:
// it is not followed, what it points to is untouched, and it keeps the
// directory that holds it.
TEST(Links, DirectoryLinkIsNotFollowed) {
  TempTree tree, outside;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(outside.ok());
  const int64_t old = StampDaysAgo(10);
  Put(outside, WIDE("x.log"), old);
  Put(outside, WIDE("deep/y.log"), old);
  ASSERT_TRUE(outside.Dir(WIDE("empty")));
  Put(tree, WIDE("sub/old.log"), old);
  ASSERT_TRUE(tree.Dir(WIDE("e")));
  if (!MakeDirLink(tree.Path(WIDE("sub/link")), outside.Root()) || !Exists(tree.Path(WIDE("sub/link")))) {
    GTEST_SKIP() << "no directory link can be made here";
  }
  ASSERT_TRUE(MakeDirLink(tree.Path(WIDE("top")), outside.Root()));

  const RunResult result = Sweep(tree, WIDE("*"), 5, {WIDE("/recurse"), WIDE("/rd")});
  ExpectReport(result, {FileLine(10, WIDE("sub/old.log")), RdLine(WIDE("e/"))});
  ExpectTree(tree.Root(), {WIDE("sub/"), WIDE("sub/link"), WIDE("top")});
  ExpectTree(outside.Root(), {WIDE("x.log"), WIDE("deep/"), WIDE("deep/y.log"), WIDE("empty/")});
}

// A subdirectory that another user swaps for a link to a directory outside
// the tree, over and over, while runs sweep the tree: whatever falls between
// a listing and the walk's descent, no run lists, deletes, moves or removes
// anything outside the tree.
TEST(Links, DirectorySwappedForALinkDuringTheRunLeadsNowhere) {
  if (IsWine()) GTEST_SKIP() << kWineActsByPath;
  TempTree tree, victim, archive;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(victim.ok());
  ASSERT_TRUE(archive.ok());
  const int64_t old = StampDaysAgo(10);
  for (int i = 0; i < 40; ++i) Put(victim, Ascii("victim-" + std::to_string(i) + ".log"), old);
  Put(victim, WIDE("deep/victim-deep.log"), old);
  ASSERT_TRUE(victim.Dir(WIDE("empty")));
  // Directories walked beside the swapped one, so that its listing and the
  // walk's descent into it lie apart.
  for (int d = 0; d < 6; ++d) {
    // Built piece by piece: GCC 12 at -O3 reports a false -Wrestrict for a literal + a temporary string.
    WString dir = WIDE("d");
    dir += Ascii(std::to_string(d));
    for (int f = 0; f < 4; ++f) Put(tree, dir + WIDE("/t") + Ascii(std::to_string(f)) + WIDE(".log"), old);
  }
  Put(tree, WIDE("sub/own.log"), old);
  const std::vector<WString> victimBefore = victim.List();

  SwapLoop swap(tree.Path(WIDE("sub")), victim.Root(), 100000);
  if (!swap.Started()) GTEST_SKIP() << "no directory link can be made here";
  std::vector<RunResult> runs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int i = 0; i < 30 && std::chrono::steady_clock::now() < until; ++i) {
    runs.push_back(Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/preview")}));
  }
  runs.push_back(Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/move"), archive.Root()}));
  runs.push_back(Sweep(tree, WIDE("*"), 0, {WIDE("/recurse"), WIDE("/rd")}));
  const int rounds = swap.Stop();
  EXPECT_GE(rounds, 0) << "the swapping loop did not end";

  for (const RunResult& run : runs) {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "") << ShowOut(run.err);
    EXPECT_EQ(Utf8(FromOutBytes(run.out)).find("victim"), std::string::npos) << ShowOut(run.out);
  }
  for (const WString& entry : archive.List()) EXPECT_EQ(Utf8(entry).find("victim"), std::string::npos);
  ExpectTree(victim.Root(), victimBefore);
  EXPECT_TRUE(IsDirectory(victim.Path(WIDE("empty"))));
}

// A reparse point that is no link (the placeholder of a cloud-synced folder,
// say) is a directory with data of its own: the walk goes in.
TEST(Links, ReparsePointThatIsNoLinkIsWalked) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("synced/f.log"), StampDaysAgo(10));
  if (!MakeDataReparsePoint(tree.Path(WIDE("synced")))) {
    GTEST_SKIP() << "no reparse point that is no link can be made here: Linux has none but links and mount "
                    "points, and Wine sets none (FSCTL_SET_REPARSE_POINT fails)";
  }
  ASSERT_TRUE(Attributes(tree.Path(WIDE("synced"))) & FILE_ATTRIBUTE_REPARSE_POINT);

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse")});
  ExpectReport(result, {FileLine(10, WIDE("synced/f.log"))});
}

// A link met in the file pass is an entry of its own: its own stamp counts and
// the delete removes the link, never the file it points to.
TEST(Links, FileLinkIsActedOnItself) {
  TempTree tree, outside;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(outside.ok());
  if (IsWine()) GTEST_SKIP() << "Wine cannot make a link to a file, nor set a link's own stamps";
  Put(outside, WIDE("target.log"), StampDaysAgo(10), "keep me");
  if (!MakeFileLink(tree.Path(WIDE("young.log")), outside.Path(WIDE("target.log")))) {
    GTEST_SKIP() << "no file link can be made here";
  }
  ASSERT_TRUE(MakeFileLink(tree.Path(WIDE("old.log")), outside.Path(WIDE("target.log"))));
  ASSERT_TRUE(SetWriteTime(tree.Path(WIDE("young.log")), StampDaysAgo(1)));
  ASSERT_TRUE(SetWriteTime(tree.Path(WIDE("old.log")), StampDaysAgo(20)));

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {});
  ExpectReport(result, {FileLine(20, WIDE("old.log"))});
  ExpectTree(tree.Root(), {WIDE("young.log")});
  EXPECT_EQ(ReadFileBytes(outside.Path(WIDE("target.log"))), std::optional<std::string>("keep me"));
}

// --- The /move target ------------------------------------------------------------------

// The target inside the tree is known by what it is, not by its spelling:
// where letter case tells names apart, a directory whose name differs from the
// target's only in case is another directory and is walked like any other.
TEST(MoveTarget, NameThatDiffersOnlyInLetterCaseIsAnotherDirectory) {
  if (!kNameCaseMatters) GTEST_SKIP() << "letter case does not tell names apart here: ARCH and arch are one directory";
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("f.log"), old, "f");
  Put(tree, WIDE("ARCH/x.log"), old, "x");
  ASSERT_TRUE(tree.Dir(WIDE("arch")));

  const RunResult result =
      Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd"), WIDE("/move"), tree.Path(WIDE("arch"))});
  ExpectReport(result, {FileLine(10, WIDE("f.log")), FileLine(10, WIDE("ARCH/x.log")), RdLine(WIDE("ARCH/"))});
  ExpectTree(tree.Root(), {WIDE("arch/"), WIDE("arch/f.log"), WIDE("arch/ARCH/"), WIDE("arch/ARCH/x.log")});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("arch/ARCH/x.log"))), std::optional<std::string>("x"));
}

// --- Other file systems inside the tree ----------------------------------------------------
// A directory that leads onto another file system, or shows another part of
// this one, is not entered: its files stay, and it keeps its parent.

/// Why a test that mounts a file system of its own cannot run here, or empty.
std::string MountUnavailable() {
  if (kHasDriveLetters) return "mounting a file system for the test needs the Linux mount command";
  return std::string();
}

/// Runs a shell command; true when it ends with 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

/// What the directory at path is (its device and inode), as the layer opens it.
bool IdentityAt(const WString& path, os::DirIdentity* identity) {
  os::DirectoryPtr dir;
  if (!os::OpenNamed(path.c_str(), &dir).Done()) return false;
  *identity = os::IdentityOf(*dir);
  return true;
}

std::string Quoted(const WString& path) { return std::string(1, '\'') + Utf8(path) + "'"; }

/// A mount made for one test, undone when the object goes, whatever the test
/// did: unmounted, and a loop device it used detached.
class ScopedMount {
 public:
  ScopedMount() = default;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() { Undo(); }

  /// The directory from shows at dir as well (a bind mount).
  bool Bind(const WString& from, const WString& dir) {
    dir_ = dir;
    mounted_ = Shell("mount --bind " + Quoted(from) + " " + Quoted(dir) + " 2>/dev/null");
    return mounted_;
  }

  /// A new btrfs file system in the image file (created, sparse, of the given
  /// size), mounted at dir through a loop device.
  bool Btrfs(const WString& image, const WString& dir, const std::string& size) {
    dir_ = dir;
    const WString deviceFile = image + WIDE(".device");
    if (!Shell("truncate -s " + size + " " + Quoted(image) + " && mkfs.btrfs -q " + Quoted(image) +
               " >/dev/null 2>&1 && losetup --find --show " + Quoted(image) + " > " + Quoted(deviceFile) +
               " 2>/dev/null")) {
      return false;
    }
    const std::optional<std::string> device = ReadFileBytes(deviceFile);
    if (!device || device->empty()) return false;
    device_ = device->substr(0, device->find('\n'));
    mounted_ = Shell("mount -t btrfs " + device_ + " " + Quoted(dir) + " 2>/dev/null");
    return mounted_;
  }

  /// A tmpfs of the size ("12M") at dir.
  bool Tmpfs(const WString& dir, const std::string& size) {
    dir_ = dir;
    mounted_ = Shell("mount -t tmpfs -o size=" + size + " tmpfs " + Quoted(dir) + " 2>/dev/null");
    return mounted_;
  }

  /// An overlay of upper (with its work directory) over lower at dir.
  bool Overlay(const WString& lower, const WString& upper, const WString& work, const WString& dir) {
    dir_ = dir;
    mounted_ = Shell("mount -t overlay overlay -o " +
                     Quoted(WIDE("lowerdir=") + lower + WIDE(",upperdir=") + upper + WIDE(",workdir=") + work) + " " +
                     Quoted(dir) + " 2>/dev/null");
    return mounted_;
  }

  /// Unmounts (lazily when busy) and detaches the loop device; safe to repeat.
  void Undo() {
    if (mounted_ && !Shell("umount " + Quoted(dir_) + " 2>/dev/null")) Shell("umount -l " + Quoted(dir_));
    mounted_ = false;
    if (!device_.empty()) Shell("losetup -d " + device_ + " 2>/dev/null");
    device_.clear();
  }

 private:
  WString dir_;
  std::string device_;
  bool mounted_ = false;
};

// A nested btrfs subvolume has a device number of its own but is no mount
// root: only the comparison of devices tells that it is another file system.
TEST(OtherFileSystems, NestedSubvolumeIsNotEntered) {
  const std::string unavailable = MountUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  if (!Shell("command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null")) {
    GTEST_SKIP() << "no mkfs.btrfs and btrfs here (btrfs-progs; scripts/install-deps.sh installs it)";
  }
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.Dir(WIDE("vol")));
  ScopedMount mount;
  if (!mount.Btrfs(tree.Path(WIDE("btrfs.img")), tree.Path(WIDE("vol")), "128M")) {
    GTEST_SKIP() << "cannot make and mount a btrfs image here (needs loop devices and btrfs in the kernel)";
  }
  ASSERT_TRUE(Shell("btrfs -q subvolume create " + Quoted(tree.Path(WIDE("vol/sub"))) + " >/dev/null"));
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("vol/sub/x.log"), old);
  Put(tree, WIDE("vol/plain/y.log"), old);
  os::DirIdentity volume, subvolume;
  ASSERT_TRUE(IdentityAt(tree.Path(WIDE("vol")), &volume));
  ASSERT_TRUE(IdentityAt(tree.Path(WIDE("vol/sub")), &subvolume));
  ASSERT_NE(volume.volume, subvolume.volume) << "the subvolume has the device number of its parent";

  const RunResult result = Sweep(tree.DirPath(WIDE("vol")), WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  ExpectReport(result, {FileLine(10, WIDE("plain/y.log")), RdLine(WIDE("plain/"))});
  ExpectTree(tree.Path(WIDE("vol")), {WIDE("sub/"), WIDE("sub/x.log")});
}

// A bind mount of a directory of the same file system has the same device
// number: only its being a mount root tells it apart.
TEST(OtherFileSystems, BindMountIsNotEntered) {
  const std::string unavailable = MountUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempTree tree, outside;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(outside.ok());
  const int64_t old = StampDaysAgo(10);
  Put(outside, WIDE("x.log"), old);
  Put(outside, WIDE("deep/y.log"), old);
  Put(tree, WIDE("plain/z.log"), old);
  ASSERT_TRUE(tree.Dir(WIDE("bound")));
  ScopedMount mount;
  if (!mount.Bind(outside.Root(), tree.Path(WIDE("bound")))) GTEST_SKIP() << "cannot bind-mount a directory here";
  os::DirIdentity root, bound;
  ASSERT_TRUE(IdentityAt(tree.Root(), &root));
  ASSERT_TRUE(IdentityAt(tree.Path(WIDE("bound")), &bound));
  ASSERT_EQ(root.volume, bound.volume) << "the bind mount shows another file system";

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  mount.Undo();
  ExpectReport(result, {FileLine(10, WIDE("plain/z.log")), RdLine(WIDE("plain/"))});
  ExpectTree(tree.Root(), {WIDE("bound/")});
  ExpectTree(outside.Root(), {WIDE("x.log"), WIDE("deep/"), WIDE("deep/y.log")});
}

// overlayfs, the root file system of a container: a rename of a lower-layer
// file copies its data up first, and so does a change of its bits, and a
// lower-layer directory cannot be renamed at all, where unlink and rmdir
// leave only a whiteout. A delete there copies nothing up (the lower-layer
// file is larger than the room left) and changes no bits (of a read-only
// file admitted by /includeRO: the run's calls are counted), nor does the
// removal of a source moved to another file system, and /rd removes an
// emptied directory of either layer.
struct OverlayCase {
  const char* name;
  bool move;  // to a directory on another file system
};

void PrintTo(const OverlayCase& c, std::ostream* os) { *os << c.name; }

class OverlaySweep : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(OverlaySweep, CopiesNothingUpAndRemovesEmptiedDirectories) {
  const std::string unavailable = MountUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempTree tree, target;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(tree.Dir(WIDE("fs")));
  ScopedMount room;
  if (!room.Tmpfs(tree.Path(WIDE("fs")), "12M")) GTEST_SKIP() << "cannot mount a tmpfs here";
  const int64_t old = StampDaysAgo(10);
  TempTree layers(tree.Path(WIDE("fs")));
  ASSERT_TRUE(layers.ok());
  // Both layers on the one tmpfs: 8 MB in the lower layer, about 4 MB free.
  Put(layers, WIDE("lower/big.log"), old, std::string(8 << 20, 'x'));
  Put(layers, WIDE("lower/ro.log"), old);
  ASSERT_TRUE(SetReadOnly(layers.Path(WIDE("lower/ro.log"))));
  Put(layers, WIDE("lower/low/x.log"), old);
  Put(layers, WIDE("lower/mix/y.log"), old);
  Put(layers, WIDE("lower/mix/young.log"), StampDaysAgo(1));
  ASSERT_TRUE(layers.Dir(WIDE("upper")));
  ASSERT_TRUE(layers.Dir(WIDE("work")));
  ASSERT_TRUE(layers.Dir(WIDE("merged")));
  ScopedMount overlay;
  if (!overlay.Overlay(layers.Path(WIDE("lower")), layers.Path(WIDE("upper")), layers.Path(WIDE("work")),
                       layers.Path(WIDE("merged")))) {
    GTEST_SKIP() << "cannot mount an overlay here (needs overlayfs in the kernel)";
  }
  Put(layers, WIDE("merged/up/z.log"), old);  // a directory and a file of the upper layer alone

  std::vector<WString> options = {WIDE("/recurse"), WIDE("/rd"), WIDE("/includeRO")};
  if (GetParam().move) options.insert(options.end(), {WIDE("/move"), target.Root()});
  // The test build of the program counts its calls (the same program besides).
  RunOptions run;
  const WString counts = tree.Path(WIDE("calls.txt"));
  if (FaultSwitchAvailable()) {
    run.withFaultSwitch = true;
    run.environment = {{WIDE("OLDSWEEP_FAULT_COUNT"), counts}};
  }
  const RunResult result = Sweep(layers.DirPath(WIDE("merged")), WIDE("*.log"), 5, options, run);
  if (run.withFaultSwitch) {
    const std::optional<std::string> calls = ReadFileBytes(counts);
    ASSERT_TRUE(calls.has_value());
    const bool bitsChanged = calls->find("\nfchmod") != std::string::npos;
    EXPECT_EQ(bitsChanged, GetParam().move) << *calls;  // a file moved gets its write bit
  }
  ExpectReport(result, {FileLine(10, WIDE("big.log")), FileLine(10, WIDE("ro.log")), FileLine(10, WIDE("low/x.log")),
                        RdLine(WIDE("low/")), FileLine(10, WIDE("mix/y.log")), FileLine(10, WIDE("up/z.log")),
                        RdLine(WIDE("up/"))});
  ExpectTree(layers.Path(WIDE("merged")), {WIDE("mix/"), WIDE("mix/young.log")});
  if (GetParam().move) {
    ExpectTree(target.Root(), {WIDE("big.log"), WIDE("ro.log"), WIDE("low/"), WIDE("low/x.log"), WIDE("mix/"),
                               WIDE("mix/y.log"), WIDE("up/"), WIDE("up/z.log")});
    EXPECT_EQ(ReadFileBytes(target.Path(WIDE("big.log"))), std::optional<std::string>(std::string(8 << 20, 'x')));
    EXPECT_EQ(PermissionBits(target.Path(WIDE("ro.log"))) & 0200, 0200) << "a file moved gets its write bit";
  }
  // Nothing was copied up: the upper layer holds directories and whiteouts only.
  EXPECT_TRUE(Shell("test -z \"$(find " + Quoted(layers.Path(WIDE("upper"))) + " -type f)\""));
  overlay.Undo();
  ExpectTree(layers.Path(WIDE("lower")), {WIDE("big.log"), WIDE("ro.log"), WIDE("low/"), WIDE("low/x.log"),
                                          WIDE("mix/"), WIDE("mix/y.log"), WIDE("mix/young.log")});
}

INSTANTIATE_TEST_SUITE_P(OtherFileSystems, OverlaySweep,
                         ::testing::Values(OverlayCase{"Delete", false}, OverlayCase{"MoveElsewhere", true}),
                         [](const ::testing::TestParamInfo<OverlayCase>& info) { return info.param.name; });

// --- Names ------------------------------------------------------------------------------

// A Linux name is bytes: one that is not UTF-8 comes back in the UTF-16 report
// as the lone surrogate U+DC80 + byte, and the file is deleted all the same.
TEST(Names, NameThatIsNotUtf8IsSelectedReportedAndDeleted) {
  if (kHasDriveLetters) GTEST_SKIP() << "Windows names are UTF-16: there is no name that is not valid UTF-8";
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const WString name = Wide("bad\xff\xc3(.log");
  ASSERT_EQ(name, WString(WIDE("bad")) + WCHAR(0xDCFF) + WCHAR(0xDCC3) + WIDE("(.log"));
  const WString dir = Wide("d\xe9");
  Put(tree, dir + WIDE("/") + name, StampDaysAgo(10));

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  ExpectReport(result, {FileLine(10, dir + WIDE("/") + name), RdLine(dir + WIDE("/"))});
  ExpectTree(tree.Root(), {});
}

// The pattern is the last component exactly as typed: "*." selects the names
// without a dot, where the system's path handling would have made it "*".
TEST(Names, PatternEndingInADotSelectsNamesWithoutAnExtension) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("README"), old);
  Put(tree, WIDE("app.log"), old);
  Put(tree, WIDE("a.b.c"), old);

  const RunResult result = Sweep(tree, WIDE("*."), 5, {});
  ExpectReport(result, {FileLine(10, WIDE("README"))});
  ExpectTree(tree.Root(), {WIDE("a.b.c"), WIDE("app.log")});
}

// "<", ">" and '"' are the search's own wildcards on Windows (DOS_STAR,
// DOS_QM, DOS_DOT), and a pattern of them alone (with no "*" or "?") is a
// search like any other, not the name of one file: "<" selects the names
// without a dot (or ending in one), ">" the names of one character. On Linux
// they are ordinary characters, which none of these names holds.
TEST(Names, DosWildcardsAloneInAPatternSelectAsTheSearchDoes) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  for (const char* name : {"README", "a", "ab", "abc", "a.", "a.txt", "b.c.log"}) Put(tree, Wide(name), old);
  struct Case {
    const char* pattern;
    std::vector<const char*> onWindows;
  };
  const Case cases[] = {
      {"<", {"README", "a", "ab", "abc", "a."}},
      {">", {"a"}},
      {">>>", {"a", "ab", "abc", "a."}},
      {"a<", {"a", "ab", "abc", "a."}},
      {"A<", {"a", "ab", "abc", "a."}},
      {"a>", {"a", "ab", "a."}},
      {"<.txt", {"a.txt"}},
      {"<.log", {"b.c.log"}},
      {"a<b", {"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pattern ") + c.pattern);
    std::vector<WString> lines;
    if (kDosWildcardsInPatterns) {
      for (const char* name : c.onWindows) lines.push_back(FileLine(10, Wide(name)));
    }
    if (lines.empty()) lines.push_back(NoMatchLine(Wide(c.pattern), tree.RootDir()));
    ExpectReport(Sweep(tree, Wide(c.pattern), 5, {WIDE("/preview")}), lines);
  }
}

// Names that the system's path handling would change are acted on as they
// are listed: a final dot or blank is part of the name, so the old file goes
// and the young one it would be taken for stays.
struct ListedNameCase {
  const char* name;
  const char* old;
  const char* young;
};

// The case name, also in the test names that ctest lists.
void PrintTo(const ListedNameCase& c, std::ostream* os) { *os << c.name; }

class NameAsListed : public ::testing::TestWithParam<ListedNameCase> {};

TEST_P(NameAsListed, TheOldOneGoesAndTheYoungOneStays) {
  const ListedNameCase& c = GetParam();
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, Wide(c.old), StampDaysAgo(10), "old");
  Put(tree, Wide(c.young), StampDaysAgo(1), "young");
  ASSERT_EQ(tree.List().size(), 2u) << "the two names are one file here";

  const RunResult result = Sweep(tree, WIDE("keep*"), 5, {});
  ExpectReport(result, {FileLine(10, Wide(c.old))});
  ExpectTree(tree.Root(), {Wide(c.young)});
  EXPECT_EQ(ReadFileBytes(tree.Path(Wide(c.young))), std::optional<std::string>("young"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NameAsListed,
                         ::testing::Values(ListedNameCase{"FinalDot", "keep.log.", "keep.log"},
                                           ListedNameCase{"FinalBlank", "keep.log ", "keep.log"},
                                           ListedNameCase{"FinalDots", "keep..", "keep"},
                                           ListedNameCase{"YoungOneEndsInADot", "keep.log", "keep.log."}),
                         [](const ::testing::TestParamInfo<ListedNameCase>& info) {
                           return std::string(info.param.name);
                         });

// A directory "sub." beside "sub": each is walked as itself.
TEST(Names, DirectoryEndingInADotIsWalkedAsItself) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  Put(tree, WIDE("sub./a.log"), StampDaysAgo(10), "in sub.");
  Put(tree, WIDE("sub/a.log"), StampDaysAgo(1), "in sub");
  Put(tree, WIDE("sub/b.log"), StampDaysAgo(1), "in sub");
  ASSERT_EQ(tree.List().size(), 5u) << "the two directories are one here";

  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {WIDE("/recurse"), WIDE("/rd")});
  ExpectReport(result, {FileLine(10, WIDE("sub./a.log")), RdLine(WIDE("sub./"))});
  ExpectTree(tree.Root(), {WIDE("sub/"), WIDE("sub/a.log"), WIDE("sub/b.log")});
}

// Names that are devices to the system's path handling (aux, con, nul, com1,
// lpt1, with or without an extension) are files in a directory like any other.
TEST(Names, ReservedDeviceNamesAreFilesLikeAnyOther) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const std::vector<const char*> names = {"aux.log", "con", "nul.txt", "com1.log", "lpt1", "prn.x.log"};
  for (const char* name : names) Put(tree, Wide(name), StampDaysAgo(10));
  Put(tree, WIDE("aux/con/f.log"), StampDaysAgo(10));

  const RunResult result = Sweep(tree, WIDE("*"), 5, {WIDE("/recurse"), WIDE("/rd")});
  std::vector<WString> lines;
  for (const char* name : names) lines.push_back(FileLine(10, Wide(name)));
  lines.push_back(FileLine(10, WIDE("aux/con/f.log")));
  lines.push_back(RdLine(WIDE("aux/con/")));
  lines.push_back(RdLine(WIDE("aux/")));
  ExpectReport(result, lines);
  ExpectTree(tree.Root(), {});
}

// --- Letter case -------------------------------------------------------------------------

// Where letter case does not tell names apart, it is folded by the system's
// own table, for every script: a pattern in one case selects the names in
// the other.
TEST(LetterCase, PatternSelectsNamesOfTheOtherCaseInEveryScript) {
  if (kNameCaseMatters) GTEST_SKIP() << "letter case tells names apart here";
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  const WString names[] = {Wide("\xc7\x8d"
                                "b.log"),  // Ǎb.log
                           Wide("\xc8\x98"
                                "tiri.log"),  // Știri.log
                           Wide("\xe1\xba\xa0"
                                "nh.log"),  // Ạnh.log
                           Wide("\xd4\xb1"
                                "\xd5\xa2.log")};  // Աբ.log
  for (const WString& name : names) Put(tree, name, old);
  Put(tree, WIDE("other.log"), old);

  std::vector<WString> lines;
  for (const char* pattern : {"\xc7\x8e*", "\xc8\x99*", "\xe1\xba\xa1*", "\xd5\xa1*"}) {
    const RunResult result = Sweep(tree, Wide(pattern), 5, {WIDE("/preview")});
    const size_t i = lines.size();
    lines.push_back(FileLine(10, names[i]));
    ExpectReport(result, {lines.back()});
  }
  const RunResult all = Sweep(tree,
                              Wide("\xc7\x8e"
                                   "B.LOG"),
                              5, {});
  ExpectReport(all, {FileLine(10, names[0])});
}

// The letters at both ends of the ASCII alphabet fold like every other, and
// the characters just beside them ('@' '[' around A-Z, '`' '{' around a-z)
// are no letters: each pattern selects its own names only.
TEST(LetterCase, AsciiLettersAtBothEndsFoldAndTheirNeighboursDoNot) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  for (const char* name : {"az.log", "BY.LOG", "@[.log", "`{.log"}) Put(tree, Wide(name), old);
  struct Case {
    const char* pattern;
    const char* caseIgnored;  // the name selected where letter case is folded
    const char* caseCounted;  // and where it counts
  };
  const Case cases[] = {
      {"AZ.LOG", "az.log", nullptr}, {"Az*", "az.log", nullptr}, {"*z.LOG", "az.log", nullptr},
      {"by.log", "BY.LOG", nullptr}, {"bY*", "BY.LOG", nullptr}, {"@[*", "@[.log", "@[.log"},
      {"`{*", "`{.log", "`{.log"},   {"`[*", nullptr, nullptr},  {"@{*", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pattern ") + c.pattern);
    const char* name = kNameCaseMatters ? c.caseCounted : c.caseIgnored;
    ExpectReport(Sweep(tree, Wide(c.pattern), 5, {WIDE("/preview")}),
                 {name ? FileLine(10, Wide(name)) : NoMatchLine(Wide(c.pattern), tree.RootDir())});
  }
}

// A file dated after the year 30828 lies in the future: it is never selected
// as old, nor is one dated at the last second a 64-bit count holds; and a
// directory so dated is walked like any other. tmpfs keeps such stamps.
TEST(FarFutureStamps, AreNeverOld) {
  const WString parent = OtherFsParent();
  if (parent.empty()) GTEST_SKIP() << "no tmpfs beside the temporary directory (such as /dev/shm)";
  TempTree tree(parent);
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(40);
  Put(tree, WIDE("old.log"), old);
  Put(tree, WIDE("sub/old.log"), old);
  Put(tree, WIDE("last.log"));
  Put(tree, WIDE("later.log"));
  Put(tree, WIDE("sub/last.log"));
  // Wine turns 2^63 - 1 seconds into ticks of a moment in the past; the year
  // 33658 it gives as ticks with the top bit set, past the end of the range.
  const int64_t last = IsWine() ? 1000000000000 : INT64_MAX;
  const std::pair<const char*, int64_t> stamps[] = {
      {"last.log", last}, {"later.log", 1000000000000}, {"sub/last.log", last}, {"sub", last}};
  for (const auto& [rel, seconds] : stamps) {
    if (!SetUnixTimes(tree.Path(Wide(rel)), seconds))
      GTEST_SKIP() << "the file system does not keep a stamp of " << seconds << " seconds";
  }
  ExpectReport(Sweep(tree, WIDE("*.log"), 30, {WIDE("/recurse")}),
               {FileLine(40, WIDE("old.log")), FileLine(40, WIDE("sub/old.log"))});
  ExpectTree(tree.Root(), {WIDE("last.log"), WIDE("later.log"), WIDE("sub/"), WIDE("sub/last.log")});
}

}  // namespace
