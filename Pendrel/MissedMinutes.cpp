#include "Pendrel/MissedMinutes.h"

#include "Pendrel/Schedule.h"
#include "Pendrel/TickTimeFields.h"
#include "platform/Log.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

/// The instant at which the minute of `clocks` began.
platform::Instant minuteStart(const TickClocks& clocks) {
  return std::chrono::floor<std::chrono::seconds>(clocks.wall) -
         std::chrono::seconds(std::min(clocks.local.second, 59));
}

/// A local reading as a count of minutes on the local calendar, as if no
/// offset ever changed: two readings a real minute apart differ by one
/// unless the offset changed between them.
std::int64_t calendarMinute(const platform::LocalTimeFields& local) {
  using namespace std::chrono;
  const sys_days day{year{local.year} / month{static_cast<unsigned>(local.month)} /
                     std::chrono::day{static_cast<unsigned>(local.dayOfMonth)}};
  return std::int64_t{day.time_since_epoch().count()} * 1440 + local.hour * 60 + local.minute;
}

/// The fields of calendar minute `minute` (as calendarMinute counts), its
/// weekday counted as `reference`'s is and with `reference`'s offset.
platform::LocalTimeFields fieldsOfCalendarMinute(std::int64_t minute, const platform::LocalTimeFields& reference) {
  using namespace std::chrono;
  const std::int64_t dayNumber = minute >= 0 ? minute / 1440 : -((-minute + 1439) / 1440);
  const year_month_day date{sys_days{days{dayNumber}}};
  const std::int64_t referenceDay = calendarMinute(reference) / 1440;
  platform::LocalTimeFields fields = reference;
  fields.second = 0;
  fields.minute = static_cast<int>(minute - dayNumber * 1440) % 60;
  fields.hour = static_cast<int>(minute - dayNumber * 1440) / 60;
  fields.dayOfMonth = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.month = static_cast<int>(static_cast<unsigned>(date.month()));
  fields.year = static_cast<int>(date.year());
  fields.weekday = static_cast<int>(((reference.weekday - 1 + (dayNumber - referenceDay)) % 7 + 7) % 7) + 1;
  return fields;
}

/// Adds one unevaluated minute, in the clock's order.
void addMinute(std::vector<UnevaluatedHour>& hours, const platform::LocalTimeFields& local) {
  const std::uint64_t bit = std::uint64_t{1} << local.minute;
  if (!hours.empty()) {
    UnevaluatedHour& last = hours.back();
    const platform::LocalTimeFields& h = last.hour;
    if (h.year == local.year && h.month == local.month && h.dayOfMonth == local.dayOfMonth && h.hour == local.hour &&
        h.utcOffset == local.utcOffset && (last.minutes & bit) == 0) {
      last.minutes |= bit;
      return;
    }
  }
  hours.push_back({local, bit});
}

MissReason reasonOf(const TickClocks& previous, const TickClocks& current) {
  const nanoseconds wall = std::chrono::duration_cast<nanoseconds>(current.wall - previous.wall);
  const nanoseconds monotonic = current.monotonic - previous.monotonic;
  const nanoseconds boot = current.bootTime - previous.bootTime;
  const nanoseconds offsetGrowth =
      std::chrono::seconds(std::max(0, current.local.utcOffset - previous.local.utcOffset));
  const nanoseconds slept = boot - monotonic;
  const nanoseconds forward = wall - boot + offsetGrowth;
  // A timer armed at one tick waits up to a minute for the next.
  const nanoseconds late = monotonic - 1min;
  // The clocks' readings are taken one after the other.
  constexpr nanoseconds kTolerance = 1s;
  if (slept > kTolerance && slept >= forward && slept >= late) return MissReason::asleep;
  if (forward > kTolerance && forward >= late) return MissReason::clockForward;
  return MissReason::late;
}

/// "0" to "59": every value that a current time field takes.
const std::array<std::string, 60>& valueTexts() {
  static const std::array<std::string, 60> texts = [] {
    std::array<std::string, 60> all;
    for (int m = 0; m < 60; ++m) all[static_cast<std::size_t>(m)] = std::to_string(m);
    return all;
  }();
  return texts;
}

}  // namespace

UnevaluatedMinutes MinutesBetweenTicks(const TickClocks& previous, const TickClocks& current,
                                       const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf) {
  UnevaluatedMinutes result;
  const platform::Instant after = minuteStart(previous) + 1min;
  const platform::Instant until = minuteStart(current);
  const platform::Instant from = std::max(after, until - std::chrono::minutes(kMissedMinutesWindow));

  // The minutes that a growing offset jumped over lie between two readings
  // a minute apart; a gap cut at the window has no reading before its first.
  std::optional<platform::LocalTimeFields> before;
  if (from == after) before = previous.local;
  std::int64_t jumpedBudget = kMissedMinutesWindow;
  const auto reach = [&](const platform::LocalTimeFields& local) {
    if (before) {
      const std::int64_t to = calendarMinute(local);
      const std::int64_t jumpedFrom = std::max(calendarMinute(*before) + 1, to - jumpedBudget);
      for (std::int64_t m = jumpedFrom; m < to; ++m) addMinute(result.hours, fieldsOfCalendarMinute(m, *before));
      jumpedBudget -= std::max<std::int64_t>(0, to - jumpedFrom);
    }
    before = local;
  };
  for (platform::Instant t = from; t < until; t += 1min) {
    const platform::LocalTimeFields local = localTimeOf(t);
    reach(local);
    addMinute(result.hours, local);
  }
  reach(current.local);
  if (!result.hours.empty()) result.reason = reasonOf(previous, current);
  return result;
}

UnevaluatedMinutes MinuteAlone(const platform::LocalTimeFields& minute, MissReason reason) {
  UnevaluatedMinutes result;
  result.hours.push_back({minute, std::uint64_t{1} << minute.minute});
  result.reason = reason;
  return result;
}

std::optional<MissedSpan> MissedRunsOf(const TimeFieldTexts& time, const UnevaluatedMinutes& minutes) {
  // A field of "*" always holds, so the whole holds at a minute exactly when
  // the minute field alone holds and the other four hold with the minute as
  // "*": 60 matches of the minute field, then one match an hour.
  constexpr std::string_view kAny = "*";
  std::uint64_t minuteHolds = 0;
  for (int minute = 0; minute < 60; ++minute) {
    const CurrentTimeFields current = {valueTexts()[static_cast<std::size_t>(minute)], "0", "1", "1", "0"};
    if (TimeExpressionMatches({time[0], kAny, kAny, kAny, kAny}, current)) minuteHolds |= std::uint64_t{1} << minute;
  }
  const TimeFieldTexts anyMinute = {kAny, time[1], time[2], time[3], time[4]};
  MissedSpan runs;
  for (const UnevaluatedHour& hour : minutes.hours) {
    const platform::LocalTimeFields& h = hour.hour;
    const std::uint64_t due = hour.minutes & minuteHolds;
    if (due == 0) continue;
    const TickTimeFields fields(h);
    if (!TimeExpressionMatches(anyMinute, fields.view())) continue;
    if (runs.count == 0) {
      runs.first = h;
      runs.first.minute = std::countr_zero(due);
    }
    runs.last = h;
    runs.last.minute = 63 - std::countl_zero(due);
    runs.count += std::popcount(due);
  }
  if (runs.count == 0) return std::nullopt;
  return runs;
}

void LogMissedJobs(const Schedule& schedule, std::string_view scheduleText, const UnevaluatedMinutes& minutes) {
  if (minutes.hours.empty()) return;
  for (const ScheduledJob& job : schedule.jobs) {
    const std::optional<MissedSpan> runs = MissedRunsOf(SplitTimeExpression(job.time), minutes);
    if (runs) WriteLogLine(JobMissedLine(platform::outsideText(job.name), scheduleText, *runs, minutes.reason));
  }
}
