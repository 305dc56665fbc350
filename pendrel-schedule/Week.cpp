// What one tick starts, and a week of ticks counted by hour.
#include "pendrel-schedule/Week.h"

#include "Pendrel/TickTimeFields.h"
#include "pendrel-schedule/Civil.h"

namespace inspector {

using namespace std::chrono;

namespace {

/// Each job's fields, split once.
std::vector<TimeFieldTexts> splitAll(const ScheduleReport& report) {
  // Entries stand in the order of report.jobs, one for each job, so an index into this list is
  // also the job's index; TickAt relies on that.
  std::vector<TimeFieldTexts> fields;
  fields.reserve(report.jobs.size());
  for (const JobReport& job : report.jobs)
    fields.push_back(job.time ? SplitTimeExpression(*job.time) : SplitTimeExpression(std::nullopt));
  return fields;
}

}  // namespace

TickReport TickAt(const ScheduleReport& report, platform::Instant at) {
  TickReport tick{.at = DueTimeAt(floor<minutes>(at)), .starts = {}, .failing = {}};
  const TickTimeFields current(tick.at.local);
  const std::vector<TimeFieldTexts> fields = splitAll(report);
  // A due job without a command goes to failing instead of starts; both lists keep the report's
  // order.
  for (std::size_t i = 0; i < report.jobs.size(); ++i)
    if (TimeExpressionMatches(fields[i], current.view()))
      (report.jobs[i].command ? tick.starts : tick.failing).push_back(report.jobs[i].name);
  return tick;
}

WeekReport WeekAt(const ScheduleReport& report, platform::Instant from) {
  WeekReport week;
  const platform::LocalTimeFields day = platform::localTimeFields(from);
  const std::optional<platform::Instant> midnight = detail::InstantOfLocal(day.year, day.month, day.dayOfMonth, 0, 0);
  // Without an instant for local midnight, counting begins at the minute of `from`.
  platform::Instant t = midnight.value_or(floor<minutes>(from));
  week.firstDay = platform::localTimeFields(t);
  const sys_days first = floor<days>(detail::CivilSeconds(week.firstDay));
  const std::vector<TimeFieldTexts> fields = splitAll(report);
  // Minute by minute on real instants, as the tick meets them: a repeated
  // hour is met twice, a skipped one never.
  for (;; t += minutes(1)) {
    const platform::LocalTimeFields local = platform::localTimeFields(t);
    // Days are told apart by local date, not by 24-hour steps, so a day of 23 or 25 hours still
    // fills one row.
    const auto index = (floor<days>(detail::CivilSeconds(local)) - first).count();
    if (index >= 7) break;
    // A clock set back across midnight returns to the date before the first day, which has no row;
    // the loop goes on because the first day resumes later.
    if (index < 0) continue;
    const TickTimeFields current(local);
    std::int64_t starts = 0;
    for (const TimeFieldTexts& job : fields) starts += TimeExpressionMatches(job, current.view()) ? 1 : 0;
    week.counts[static_cast<std::size_t>(index)][static_cast<std::size_t>(local.hour)] += starts;
    // Strictly greater keeps the earliest of equal minutes, and against the initial 0 a minute
    // without starts never counts.
    if (starts > week.busiestStarts) {
      week.busiestStarts = starts;
      week.busiestMinute = DueTimeAt(t);
    }
  }
  return week;
}

}  // namespace inspector
