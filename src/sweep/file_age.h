// The age of a directory entry in local calendar days.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "platform/tree.h"
#include "sweep/run_state.h"

/// A FILETIME as one signed 64-bit tick count.
int64_t FileTimeTicks(const FILETIME& time);
/// The local day number of a UTC stamp: its local time by the zone's rules in
/// force at that moment (today's bias where that conversion fails), divided
/// by kTicksPerDay, rounded down: a local time before 1601 (a stamp of its
/// first hours west of UTC) lies on a day before day 0. Changes at local
/// midnight.
int64_t LocalDayNumber(const FILETIME& utc);
/// The local day number of the present moment.
int64_t CurrentDayNumber();
/// How many days the local day of any stamp can lie from its UTC day in the
/// zone in force now (os::ZoneReachSeconds); -1 when that is not known.
int64_t ZoneReachDays();
/// What a run's age rule holds: the options that choose the stamp
/// (OptCreated, OptModified, OptAccessed), the local day of the run's start,
/// the least age in days, and how many days the local day of a stamp can lie
/// from its UTC day (ZoneReachDays; -1 when that is not known, and then every
/// stamp is converted).
struct AgeRule {
  OptionSet flags = 0;
  int64_t today = 0;
  int64_t minAge = 0;
  int64_t zoneReachDays = -1;
};
/// Today minus the local day number of the stamp that the options choose:
/// last access under /accessed, creation under /created, the later of
/// creation and last write under /created /modified, else last write.
/// Negative for a stamp after today.
int64_t FileAgeDays(const AgeRule& rule, const os::Entry& entry);
/// The stamps that FileAgeDays reads under the options (os::Stamps).
unsigned ChosenStamps(OptionSet flags);
/// Whether FileAgeDays(rule, entry) is at least rule.minAge, with that age in *age when
/// age is not nullptr. Only a stamp near the boundary of the selection (or
/// one whose age is asked for) is converted to local time: the others are
/// decided by their UTC day, with the same result, where the zone's reach
/// (rule.zoneReachDays) is known.
bool OldEnough(const AgeRule& rule, const os::Entry& entry, int64_t* age);
