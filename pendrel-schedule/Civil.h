// Calendar helpers shared by the inspector's units: civil dates and their
// display. Nothing here reads LC_TIME, so the inspector's output reads the
// same in every locale.
#pragma once

#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inspector::detail {

/// Local wall-clock minutes since 1970-01-01 00:00, as if the local fields
/// were UTC.
std::chrono::sys_seconds CivilSeconds(const platform::LocalTimeFields& local);

/// The local fields of a wall-clock time given as civil seconds, with the
/// day of week counted from `firstWeekday` (0 Sunday) as the tick counts it.
platform::LocalTimeFields LocalFieldsOfCivil(std::chrono::sys_seconds civil, int firstWeekday);

/// "Sun" ... "Sat", by C weekday (0 Sunday).
const char* WeekdayName(int cWeekday);
/// The C weekday (0 Sunday) of a tick's day-of-week value 0 to 6.
int CWeekdayOfTickValue(int value, int firstWeekday);

/// A sorted value list for display, runs of three or more as ranges.
///   {0, 15, 30, 31, 32, 33} => "0, 15, 30-33";  {} => ""
std::string FormatValueList(const std::vector<std::int64_t>& values);

/// "2026-12-16"
std::string FormatDate(const platform::LocalTimeFields& local);
/// "09:05"
std::string FormatClock(int hour, int minute);
/// "+01:00", "-04:00", "+05:45"
std::string FormatOffset(std::chrono::minutes offset);
/// The two forms every view shows a local time in: the long one,
/// "Thu 2026-12-17 02:30", and the short one, which leaves out the year
/// `thisYear`: "Thu 12-17 02:30" (else the long one).
std::string FormatLongLocal(const platform::LocalTimeFields& local);
std::string FormatShortLocal(const platform::LocalTimeFields& local, int thisYear);
/// "2026-12-17T02:30:00+01:00"
std::string FormatIsoLocal(const platform::LocalTimeFields& local, std::chrono::minutes offset);

/// InstantOfLocal - The instant at which the local clock shows the given
/// time (the earlier one when it shows it twice, the time moved past a gap
/// when it skips it); nullopt for fields out of range and for a time that an
/// Instant cannot hold (before 1678, after 2261).
std::optional<platform::Instant> InstantOfLocal(int year, int month, int day, int hour, int minute);

/// ParseLocalTime - "YYYY-MM-DD HH:MM" (or with a "T" between) in local
/// time; nullopt when the text is not that.
std::optional<platform::Instant> ParseLocalTime(std::string_view text);

/// "in 1h 40min", "in 3d 2h", "in 5min", "in 42s" under a minute, "now" at
/// or past it.
std::string FormatLeft(std::chrono::seconds left);

}  // namespace inspector::detail
