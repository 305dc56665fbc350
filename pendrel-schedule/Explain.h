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
#include "pendrel-schedule/NextDue.h"
#include "pendrel-schedule/Week.h"
#include "platform/Clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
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
///             "unreadable", "agent-locale", "agent-zone", "no-main-application"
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

enum class EnvironmentMode { Inherited, Replaced };

/// A due minute that did not start, as the history finds it.
struct LastDueReport {
  DueTime minute;
  /// "failed", "unreadable", "missed" or "no-agent".
  std::string outcome;
  /// The logged reason: the error's, or asleep, clock-forward, late.
  std::string reason;
  /// For the overview's LAST: "missed 03:00 asleep".
  std::string shown;
};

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
  /// The most recent due minute in the week before, when it did not start
  /// and no start came after it.
  std::optional<LastDueReport> lastDue;
  /// With --at and an expression: that minute, and whether its tick is due.
  std::optional<DueTime> tickAt;
  bool dueAtTick = false;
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
  /// Whether the times follow the agent's environment as the systemd user
  /// manager gives it (else this process's own: no manager answered).
  bool agentEnvironment = false;
  /// The TZ the times follow; nullopt when unset (the system's zone).
  std::optional<std::string> zone;
  /// The LC_TIME locale that the due times here follow.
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

/// InspectExpression - Fields, due times and warnings of one time expression
/// (nullopt: a job without "time").
JobReport InspectExpression(std::optional<std::string_view> time, const InspectOptions& options);

/// InspectSchedule - Every job of a decoded schedule, by name, with the
/// schedule's own warnings. `path` is kept for display only.
ScheduleReport InspectSchedule(const Schedule& schedule, std::string path, const InspectOptions& options);

}  // namespace inspector
