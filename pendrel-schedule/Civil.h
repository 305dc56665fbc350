// Calendar helpers shared by the inspector's units: civil dates and their
// display. Nothing here reads LC_TIME, so the inspector's output reads the
// same in every locale.
#pragma once

#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <string>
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

}  // namespace inspector::detail
