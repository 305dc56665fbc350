/*
 * Converts between wall-clock fields, civil seconds and instants, and writes them as the text the
 * views show. Civil seconds count the wall clock as if it were UTC, so arithmetic on them meets no
 * clock change; only InstantOfLocal asks the system's time zone, through mktime. ParseLocalTime
 * checks the shape of a text and leaves the ranges to InstantOfLocal. The long, short and ISO
 * forms are put together from FormatDate and FormatClock, and weekday names come from a fixed
 * table.
 */
#include "pendrel-schedule/Civil.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace inspector::detail {

using namespace std::chrono;

sys_seconds CivilSeconds(const platform::LocalTimeFields& local) {
  // The month has to be 1 to 12 here. A day past the month's end is not refused but counts on into
  // the next month.
  const sys_days day{year{local.year} / month{static_cast<unsigned>(local.month)} /
                     std::chrono::day{static_cast<unsigned>(local.dayOfMonth)}};
  return day + hours{local.hour} + minutes{local.minute} + seconds{local.second};
}

platform::LocalTimeFields LocalFieldsOfCivil(sys_seconds civil, int firstWeekday) {
  // floor rounds toward the past, so the time of day stays positive before 1970 too: -1 second is
  // 1969-12-31 23:59:59.
  const sys_days day = floor<days>(civil);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{civil - day};
  platform::LocalTimeFields local;
  local.year = static_cast<int>(date.year());
  local.month = static_cast<int>(static_cast<unsigned>(date.month()));
  local.dayOfMonth = static_cast<int>(static_cast<unsigned>(date.day()));
  local.hour = static_cast<int>(time.hours().count());
  local.minute = static_cast<int>(time.minutes().count());
  local.second = static_cast<int>(time.seconds().count());
  // Gives 1 to 7, with 1 for `firstWeekday`; the +7 keeps the remainder from going negative. With
  // Monday first (1), Sunday (0) gives (0 - 1 + 7) % 7 + 1 = 7.
  local.weekday = (static_cast<int>(weekday{day}.c_encoding()) - firstWeekday + 7) % 7 + 1;
  return local;
}

const char* WeekdayName(int cWeekday) {
  static constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Takes negative numbers as well: -1 becomes 6, "Sat".
  return kNames[((cWeekday % 7) + 7) % 7];
}

// With Monday first (1), value 6 gives 7 % 7 = 0, Sunday.
int CWeekdayOfTickValue(int value, int firstWeekday) { return (firstWeekday + value) % 7; }

std::string FormatValueList(const std::vector<std::int64_t>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size();) {
    // Moves j to the last value of the run of consecutive numbers that starts at i. This needs
    // ascending input; a duplicate ends the run.
    std::size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(values[i]);
    // Three or more become a range; a run of two stays a pair, "30, 31".
    if (j >= i + 2) {
      text += "-" + std::to_string(values[j]);
    } else if (j == i + 1) {
      text += ", " + std::to_string(values[j]);
    }
    i = j + 1;
  }
  return text;
}

std::string FormatDate(const platform::LocalTimeFields& local) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.year, local.month, local.dayOfMonth);
  return text;
}

std::string FormatClock(int hour, int minute) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
  return text;
}

std::string FormatOffset(minutes offset) {
  const long total = static_cast<long>(offset.count());
  char text[48];
  // The sign comes from the whole offset, since the hours alone lose it: -30 minutes has 0 hours
  // and still has to read "-00:30".
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", total < 0 ? '-' : '+', std::labs(total) / 60,
                std::labs(total) % 60);
  return text;
}

std::string FormatLongLocal(const platform::LocalTimeFields& local) {
  // The weekday is worked out from the date, because local.weekday counts from the locale's first
  // weekday.
  return std::string(WeekdayName(static_cast<int>(weekday{floor<days>(CivilSeconds(local))}.c_encoding()))) + " " +
         FormatDate(local) + " " + FormatClock(local.hour, local.minute);
}

std::string FormatShortLocal(const platform::LocalTimeFields& local, int thisYear) {
  std::string text = FormatLongLocal(local);
  // Cuts "2026-" out of "Thu 2026-12-17 02:30": the weekday and its space take four characters,
  // and a year of four digits with its dash takes five.
  return local.year == thisYear ? text.erase(4, 5) : text;
}

std::string FormatIsoLocal(const platform::LocalTimeFields& local, minutes offset) {
  char seconds[8];
  std::snprintf(seconds, sizeof seconds, ":%02d", local.second);
  return FormatDate(local) + "T" + FormatClock(local.hour, local.minute) + seconds + FormatOffset(offset);
}

std::optional<platform::Instant> InstantOfLocal(int year, int month, int day, int hour, int minute) {
  // Checked before mktime, which would move a field out of range along (February 30 into March)
  // instead of refusing it.
  if (!year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}}
           .ok() ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return std::nullopt;
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  // -1 lets mktime find out whether summer time holds at that time.
  fields.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&fields);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  // An Instant counts nanoseconds in 64 bits: past April 2262 it would wrap.
  constexpr auto kLatest = std::chrono::duration_cast<std::chrono::seconds>(platform::Instant::duration::max());
  constexpr auto kEarliest = std::chrono::duration_cast<std::chrono::seconds>(platform::Instant::duration::min());
  if (seconds > kLatest.count() || seconds < kEarliest.count()) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<platform::Instant> ParseLocalTime(std::string_view text) {
  // Fixed digits, so that "2026-12-24 9:00" or trailing text is refused
  // rather than read some other way.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd";
  // The equal length also keeps each index below, in the loop and in `number`, inside the text.
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : i == 10 ? (text[i] != ' ' && text[i] != 'T') : text[i] != kShape[i])
      return std::nullopt;
  }
  // Needs no check of its own: the loop above has let only digits through at these places. A month
  // of 13 gets this far and is refused by InstantOfLocal.
  auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  return InstantOfLocal(number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2));
}

std::string FormatLeft(seconds left) {
  if (left <= seconds(0)) return "now";
  if (left < minutes(1)) return "in " + std::to_string(left.count()) + "s";
  const long long total = duration_cast<minutes>(left).count();
  // Whole units, rounded down: 4510 minutes are 3 days, 3 hours and 10 minutes, shown as "in 3d
  // 3h", since minutes are left out once there are days.
  const long long d = total / (24 * 60), h = total / 60 % 24, m = total % 60;
  std::string text = "in";
  if (d > 0) text += " " + std::to_string(d) + "d";
  if (h > 0) text += " " + std::to_string(h) + "h";
  if (m > 0 && d == 0) text += " " + std::to_string(m) + "min";
  if (text == "in") text += " " + std::to_string(d) + "d";
  return text;
}

}  // namespace inspector::detail
