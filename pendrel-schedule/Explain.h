// The schedule inspector: explains what the agent will make of a schedule
// file, without starting anything.
//
// It reads the schedule with the agent's own decoder and matches with the
// agent's own time expression module, so its answers are the agent's. Due
// times are found the way the tick finds them: one real instant per minute,
// its local fields taken with platform::localTimeFields and matched with
// TimeExpressionMatches (day of week counted from the locale's first
// weekday). Whole minutes, hours and days that cannot hold are skipped
// only where the skip cannot jump over a minute the tick would evaluate.
//
// Environment values are never kept in a report: only their names.
#pragma once

#include "Pendrel/Schedule.h"
#include "pendrel-schedule/ScheduleReport.h"
#include "platform/Clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace inspector {

/// How far ahead a job is searched for before it counts as never due: 28
/// years hold every pairing of weekday and leap-year date.
inline constexpr std::chrono::minutes kNeverDueHorizon{std::chrono::hours(24) * (365 * 28 + 7)};

/// How far ahead daylight-saving changes are looked for.
inline constexpr std::chrono::minutes kClockChangeHorizon{std::chrono::hours(24) * 366};

/// Where and how far to look.
struct InspectOptions {
  platform::Instant from;
  /// How many due times to list per job.
  int count = 5;
};

/// InspectExpression - Fields, due times and warnings of one time expression
/// (nullopt: a job without "time").
JobReport InspectExpression(std::optional<std::string_view> time, const InspectOptions& options);

/// InspectSchedule - Every job of a decoded schedule, by name, with the
/// schedule's own warnings. `path` is kept for display only.
ScheduleReport InspectSchedule(const Schedule& schedule, std::string path, const InspectOptions& options);

}  // namespace inspector
