// The clock and the local wall-clock fields of an instant.
//
// Local fields are in the system's time zone (TZ, else /etc/localtime; TZ is
// looked at afresh at every call) and the Gregorian calendar. The day of week
// is counted 1 to 7 from the first day of the week of the user's locale: the
// LC_TIME category as POSIX resolves it from the environment (LC_ALL, then
// LC_TIME, then LANG). A C or POSIX locale, or one that is not installed,
// counts the week from Sunday.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform {

using Instant = std::chrono::system_clock::time_point;

/// now - The current instant (wall clock, UTC based). It jumps when the
/// clock is set.
Instant now();

/// monotonicNow - Time the system has run since some start (CLOCK_MONOTONIC):
/// never set, and standing still while the machine is suspended.
std::chrono::nanoseconds monotonicNow();

/// bootTimeNow - The same counted through suspends (CLOCK_BOOTTIME), so that
/// it runs ahead of monotonicNow() by the time the machine slept. Where the
/// system has no such clock, monotonicNow().
std::chrono::nanoseconds bootTimeNow();

/// bootIdentity - Which boot of the machine this is, as 32 lowercase hex
/// digits (/proc/sys/kernel/random/boot_id on Linux): the readings of
/// monotonicNow() and bootTimeNow() compare only within one boot. Empty where
/// it cannot be told.
std::string bootIdentity();

struct LocalTimeFields {
  int second = 0;      // 0-60 (60 only for a leap second)
  int minute = 0;      // 0-59
  int hour = 0;        // 0-23
  int dayOfMonth = 1;  // 1-31
  int month = 1;       // 1-12
  int year = 1970;
  int weekday = 1;    // 1-7, 1 being the locale's first day of the week
  int utcOffset = 0;  // seconds east of UTC in force at that instant
  bool operator==(const LocalTimeFields&) const = default;
};

/// localTimeFields - The local wall-clock fields of `instant`.
LocalTimeFields localTimeFields(Instant instant);

/// localeFirstWeekday - The first day of the week of the user's locale,
/// 0 Sunday to 6 Saturday.
/// Notes: the environment is read at every call, so a change to LC_ALL,
/// LC_TIME, LANG or LOCPATH counts from the next call on; the locale data are
/// loaded again only after such a change (per thread).
int localeFirstWeekday();

/// localeFirstWeekdayOf - The first day of the week of the named locale
/// ("en_GB.UTF-8"; "C" and "POSIX" count from Sunday), 0 Sunday to 6
/// Saturday; nullopt when the name is empty or no such locale is installed.
std::optional<int> localeFirstWeekdayOf(const std::string& localeName);

}  // namespace platform
