// The age of an entry in local calendar days, by the stamp the options choose.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sweep/file_age.h"

namespace {

FILETIME Stamp(int64_t ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return time;
}

// Day 150000 of the 1601 calendar is in 2011; stamps at noon of given days.
constexpr int64_t kToday = 150000;
int64_t Noon(int64_t day) { return day * kTicksPerDay + kTicksPerDay / 2; }

AgeRule Rule;

bool LocalTimeIsUtc() { return LocalDayNumber(Stamp(Noon(kToday) - kTicksPerDay / 2)) == kToday; }

class FileAgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LocalTimeIsUtc()) GTEST_SKIP() << "these cases are written for TZ=UTC";
    Rule = AgeRule{};
    Rule.today = kToday;
  }
};

TEST_F(FileAgeTest, TheOptionsChooseTheStamp) {
  os::Entry entry{};
  entry.creation = Stamp(Noon(kToday - 3));
  entry.access = Stamp(Noon(kToday - 1));
  entry.write = Stamp(Noon(kToday - 10));
  const std::pair<OptionSet, int64_t> table[] = {
      {0, 10},
      {OptModified, 10},
      {OptCreated, 3},
      {OptCreated | OptModified, 3},  // the later of the two
      {OptAccessed, 1},
      {OptAccessed | OptCreated, 1},
      {OptAccessed | OptModified, 1},
      {OptAccessed | OptCreated | OptModified, 1},
  };
  for (const auto& [flags, age] : table) {
    Rule.flags = flags;
    EXPECT_EQ(FileAgeDays(Rule, entry), age) << "flags " << flags;
  }
  // Written after it was created: with both options the write counts.
  entry.write = Stamp(Noon(kToday - 2));
  Rule.flags = OptCreated | OptModified;
  EXPECT_EQ(FileAgeDays(Rule, entry), 2);
}

TEST_F(FileAgeTest, DaysChangeAtMidnight) {
  os::Entry entry{};
  const std::pair<int64_t, int64_t> table[] = {
      {kToday * kTicksPerDay, 0},      // midnight belongs to the day it begins
      {kToday * kTicksPerDay - 1, 1},  // the last tick of yesterday
      {(kToday + 1) * kTicksPerDay - 1, 0},
      {(kToday + 1) * kTicksPerDay, -1},  // tomorrow
      {0, kToday},                        // 1601-01-01
  };
  for (const auto& [ticks, age] : table) {
    entry.write = Stamp(ticks);
    EXPECT_EQ(FileAgeDays(Rule, entry), age) << "ticks " << ticks;
  }
}

TEST_F(FileAgeTest, StampsBeyondTheCalendarLieInTheFuture) {
  os::Entry entry{};
  entry.write = Stamp(INT64_MAX);
  EXPECT_LT(FileAgeDays(Rule, entry), 0);
  // The top bit set: after the year 30828 (FILETIME counts without a sign).
  entry.write = Stamp(-kTicksPerDay * 2);
  EXPECT_LT(FileAgeDays(Rule, entry), 0);
  EXPECT_FALSE(OldEnough(Rule, entry, nullptr));
}

TEST(CurrentDayNumber, IsADayOfThisCentury) {
  const int64_t today = CurrentDayNumber();
  EXPECT_GT(today, 145000);  // after 1998
  EXPECT_LT(today, 190000);  // before 2121
}

// The short cut of OldEnough (a stamp far from the boundary decided by its
// UTC day) gives what the exact age gives, in every zone the suite runs in:
// stamps every 37 minutes across the days around the boundary, and far off.
class OldEnoughTest : public ::testing::TestWithParam<const char*> {};

TEST_P(OldEnoughTest, AgreesWithTheExactAge) {
  Rule = AgeRule{};
  Rule.today = CurrentDayNumber();
  Rule.zoneReachDays = ZoneReachDays();
  for (const int64_t minAge : {int64_t{0}, int64_t{30}, int64_t{400}}) {
    Rule.minAge = minAge;
    const int64_t boundary = (Rule.today - minAge) * kTicksPerDay;
    for (int64_t ticks = boundary - 5 * kTicksPerDay; ticks < boundary + 5 * kTicksPerDay; ticks += 37 * 600000000LL) {
      for (const int64_t stamp : {ticks, ticks - 60 * kTicksPerDay, ticks + 60 * kTicksPerDay}) {
        os::Entry entry{};
        entry.write = Stamp(stamp);
        const int64_t exact = FileAgeDays(Rule, entry);
        int64_t age = -12345;
        EXPECT_EQ(OldEnough(Rule, entry, nullptr), exact >= minAge) << stamp;
        EXPECT_EQ(OldEnough(Rule, entry, &age), exact >= minAge) << stamp;
        if (exact >= minAge) {
          EXPECT_EQ(age, exact) << stamp;
        }
      }
    }
  }
}

// The last stamps of the FILETIME range (those of a file dated after the year
// 30828 saturate there) and those past it (the top bit set) lie in the future
// in every zone: today's bias added to them must not wrap them around to a
// date before 1601.
TEST_P(OldEnoughTest, TheLastStampsAreNeverOld) {
  Rule = AgeRule{};
  Rule.today = CurrentDayNumber();
  Rule.zoneReachDays = ZoneReachDays();
  for (const int64_t minAge : {int64_t{0}, int64_t{30}}) {
    Rule.minAge = minAge;
    for (const int64_t stamp :
         {INT64_MAX, INT64_MAX - kTicksPerDay / 3, (int64_t{1} << 62) + 1, INT64_MIN, int64_t{-1}}) {
      os::Entry entry{};
      entry.write = Stamp(stamp);
      int64_t age = -12345;
      EXPECT_LT(FileAgeDays(Rule, entry), 0) << stamp;
      EXPECT_FALSE(OldEnough(Rule, entry, nullptr)) << stamp;
      EXPECT_FALSE(OldEnough(Rule, entry, &age)) << stamp;
    }
  }
}

// The zones the suite runs in are hours from UTC: a local day lies at most
// two days from the UTC day of its stamp, so the short cut decides most.
TEST_P(OldEnoughTest, TheZoneReachesTwoDaysAtMost) {
  const int64_t reach = ZoneReachDays();
  EXPECT_GE(reach, 1);
  EXPECT_LE(reach, 2);
}

// The zone markers in the names run each case in that zone (tests/CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(Zones, OldEnoughTest,
                         ::testing::Values("InUtc", "InSydney", "InBerlin", "InKolkata", "InNewYork"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
