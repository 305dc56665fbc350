// What the inspector makes of a schedule and of each job: the reports that
// its parts fill in (Explain, Week, the journal's readers) and its outputs
// format. Data alone.
#pragma once

#include "pendrel-schedule/JobEnds.h"
#include "pendrel-schedule/Locale.h"
#include "pendrel-schedule/NextDue.h"
#include "pendrel-schedule/Outcome.h"
#include "platform/Clock.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inspector {

/// The names of the five fields, by field index.
inline constexpr std::array<std::string_view, 5> kFieldNames = {"minute", "hour", "day of month", "month",
                                                                "day of week"};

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
  /// What became of its most recent due minute whose tick has run (the
  /// current minute's once its line is there), or of its last start when
  /// that came later, as the history finds it; nullopt when the week before
  /// holds neither.
  std::optional<HistoryRun> last;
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

}  // namespace inspector
