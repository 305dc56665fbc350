// What one tick starts, and a week of ticks counted by hour.
#pragma once

#include "pendrel-schedule/NextDue.h"
#include "pendrel-schedule/ScheduleReport.h"
#include "platform/Clock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inspector {

/// Job starts due in each hour of seven days.
struct WeekReport {
  /// Local midnight of the first day.
  platform::LocalTimeFields firstDay;
  /// counts[day][hour]: starts in that local hour (a repeated hour counts
  /// both passes, a skipped one none).
  std::array<std::array<std::int64_t, 24>, 7> counts{};
  /// The first minute with the most starts; nullopt when nothing starts.
  std::optional<DueTime> busiestMinute;
  std::int64_t busiestStarts = 0;
  /// What the JSON names besides: the schedule file (nullopt for an
  /// expression) and its warnings.
  std::optional<std::string> file;
  std::vector<Warning> warnings;
};

/// TickAt - What the tick of the minute of `at` starts, as the agent
/// decides it: each job's time expression against that minute's fields.
TickReport TickAt(const ScheduleReport& report, platform::Instant at);

/// WeekAt - Job starts per hour over the seven local days from the day of
/// `from`, minute by minute as the tick meets them.
WeekReport WeekAt(const ScheduleReport& report, platform::Instant from);

}  // namespace inspector
