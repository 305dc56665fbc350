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
#include "Pendrel/TimeExpression.h"
#include "pendrel-schedule/Locale.h"
#include "pendrel-schedule/Text.h"
#include "platform/Clock.h"
#include "platform/PropertyList.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace inspector {

/// How far ahead a job is searched for before it counts as never due: 28
/// years hold every pairing of weekday and leap-year date.
inline constexpr std::chrono::minutes kNeverDueHorizon{std::chrono::hours(24) * (365 * 28 + 7)};

/// How far ahead daylight-saving changes are looked for.
inline constexpr std::chrono::minutes kClockChangeHorizon{std::chrono::hours(24) * 366};

/// One surprise found in a job or a schedule. `code` is stable for scripts:
///   job:      "never-due", "no-time", "missing-fields", "extra-fields",
///             "empty-field", "out-of-range", "step-zero", "star-in-list",
///             "day-and-weekday", "locale-weekday", "clock-repeats",
///             "clock-skips", "no-command", "invalid-command"
///             "not-a-number", "reversed-range", "macro", "sunday-is-not-7"
///   schedule: "environment-incomplete", "ignored-environment", "no-jobs",
///             "unreadable", "agent-locale", "no-main-application"
/// `message` is for people.
struct Warning {
  std::string code;
  std::string message;
};

/// The most values that can never match which a field's report holds.
inline constexpr std::size_t kShownNeverMatching = 100;

/// One of the five fields of a time expression.
struct FieldReport {
  /// The field text as the expression holds it; nullopt when absent.
  std::optional<std::string> text;
  /// The text is exactly "*".
  bool every = false;
  /// The values that can hold (inside the field's range), ascending, once each.
  std::vector<std::int64_t> values;
  /// Listed values outside the field's range, ascending, once each: the
  /// kShownNeverMatching smallest.
  std::vector<std::int64_t> neverMatching;
  /// How many more values the field lists outside its range, counted as its
  /// elements list them (a value two elements list counts twice).
  std::int64_t neverMatchingMore = 0;
};

/// A due time: the instant and its local fields as the tick would see them.
struct DueTime {
  platform::Instant instant;
  platform::LocalTimeFields local;
  /// Local time minus UTC at that instant.
  std::chrono::minutes utcOffset{0};
};

enum class EnvironmentMode { Inherited, Replaced };

/// What the inspector makes of one job (or of one expression on its own).
struct JobReport {
  std::string name;
  /// The "time" text; nullopt when absent or not a string.
  std::optional<std::string> time;
  std::array<FieldReport, 5> fields;
  std::vector<DueTime> next;
  bool neverDue = false;
  /// The arguments when "command" is an array of strings.
  std::optional<std::vector<std::string>> command;
  std::vector<Warning> warnings;
  /// When the agent last started it, from the journal's start lines.
  std::optional<platform::Instant> lastStarted;
  /// With --at and an expression: that minute, and whether its tick is due.
  std::optional<DueTime> tickAt;
  bool dueAtTick = false;
};

/// The jobs that one tick starts.
struct TickReport {
  DueTime at;
  /// Names of the due jobs with a command, in the order the tick starts them.
  std::vector<std::string> starts;
  /// Names of the due jobs without a valid command: each logs an error.
  std::vector<std::string> failing;
};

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
};

/// What the inspector makes of a whole schedule file.
struct ScheduleReport {
  std::string path;
  /// The main application's executable name that the jobs start.
  std::string program;
  EnvironmentMode environment = EnvironmentMode::Inherited;
  /// The "oci" variable names, sorted; values are never kept.
  std::vector<std::string> environmentNames;
  std::vector<JobReport> jobs;
  std::vector<Warning> warnings;
  /// This process's LC_TIME locale, which the due times here follow.
  std::optional<WeekLocale> locale;
  /// The one a systemd user manager gives the agent; nullopt without one.
  std::optional<WeekLocale> managerLocale;
  /// The main application's executable that the jobs start, when known.
  std::optional<std::string> launchPath;
  /// Whether last starts were read from the journal.
  bool journalRead = false;
  /// With --at: the tick of that minute.
  std::optional<TickReport> tick;
};

/// Where and how far to look.
struct InspectOptions {
  platform::Instant from;
  /// How many due times to list per job.
  int count = 5;
};

/// The names of the five fields, by field index.
inline constexpr std::array<std::string_view, 5> kFieldNames = {"minute", "hour", "day of month", "month",
                                                                "day of week"};

/// NextDueTimes - Up to `count` due minutes of `fields`, from the first whole
/// minute at or after `from`, before `until`, in the order the tick meets them.
/// A minute that the local clock repeats is due again on its second pass.
///   {"30","*/6","*","*","*"}, 2026-12-16 10:00:30 UTC, TZ=UTC, count 2
///     => 12:30, 18:30
std::vector<DueTime> NextDueTimes(const TimeFieldTexts& fields, platform::Instant from, platform::Instant until,
                                  int count);

/// UtcOffsetAt - Local wall-clock time minus UTC at `instant`.
std::chrono::minutes UtcOffsetAt(platform::Instant instant);

/// A change of the local clock's offset from UTC.
struct ClockChange {
  /// The first instant with the new offset.
  platform::Instant at;
  std::chrono::minutes before{0};
  std::chrono::minutes after{0};
};

/// ClockChanges - The offset changes in [from, until), to the minute.
std::vector<ClockChange> ClockChanges(platform::Instant from, platform::Instant until);

/// InspectExpression - Fields, due times and warnings of one time expression
/// (nullopt: a job without "time").
JobReport InspectExpression(std::optional<std::string_view> time, const InspectOptions& options);

/// InspectSchedule - Every job of a decoded schedule, by name, with the
/// schedule's own warnings. `path` is kept for display only.
ScheduleReport InspectSchedule(const Schedule& schedule, std::string path, const InspectOptions& options);

/// TickAt - What the tick of the minute of `at` starts, as the agent
/// decides it: each job's time expression against that minute's fields.
TickReport TickAt(const ScheduleReport& report, platform::Instant at);

/// WeekAt - Job starts per hour over the seven local days from the day of
/// `from`, minute by minute as the tick meets them.
WeekReport WeekAt(const ScheduleReport& report, platform::Instant from);

/// FormatOverview - One line per job: NAME, NEXT, LEFT, LAST, COMMAND.
void FormatOverview(std::ostream& out, const ScheduleReport& report, platform::Instant now);

/// FormatWeek - The week as a table, hours down and days across.
void FormatWeek(std::ostream& out, const WeekReport& week);
void FormatWeekJson(std::ostream& out, const WeekReport& week);

/// FormatText - The report for people. LC_TIME does not change it.
void FormatText(std::ostream& out, const ScheduleReport& report);
void FormatText(std::ostream& out, const JobReport& job);

/// FormatJson - The same as one JSON object.
void FormatJson(std::ostream& out, const ScheduleReport& report);
void FormatJson(std::ostream& out, const JobReport& job);

/// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNeverDue = 1;
inline constexpr int kExitUnreadable = 2;
inline constexpr int kExitWarnings = 3;
inline constexpr int kExitUsage = 64;

/// Where the program reads and writes besides files.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  /// Whether `out` goes to a terminal.
  bool outIsTerminal = false;
  /// The systemd user manager's environment, as `systemctl --user
  /// show-environment` gives it; nullopt without a manager.
  std::function<std::optional<std::string>()> managerEnvironment = QueryManagerEnvironment;
};

/// RunInspector - The whole program: options, reading, report. Writes the
/// report to `console.out` and problems to `console.err`; returns the exit
/// status. The options are those of getopt_long, described by --help.
int RunInspector(const std::vector<std::string>& arguments, const Console& console, platform::Instant now);

/// The same with no standard input, and output that is no terminal.
int RunInspector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 platform::Instant now);

}  // namespace inspector
