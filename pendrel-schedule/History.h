// What became of each due minute of each job: started, failed, missed while
// no tick ran, or not started with no line of the agent's at all.
//
// The due minutes are found as the next due times are (NextDueTimes: one
// real instant per minute, matched by the agent's own module); the outcomes
// come from the agent's lines in the journal. A minute's own line (a start,
// a failure) is the line written during that minute, or a few seconds past
// it when the tick ran long; a missed minute is named by the agent's
// "missed job" line, written by the first tick after the gap. A minute with
// no line of its own is put down to an unreadable schedule when an "error
// reading schedule" line stands before it with no sign of a good read in
// between; else to the journal's own start when the journal holds nothing
// that old; else to no agent having run.
//
// The history is computed from the schedule as it reads now: a job whose
// time was changed shows its old starts as lines at minutes that are not due.
#pragma once

#include "pendrel-schedule/AgentLines.h"
#include "pendrel-schedule/JobEnds.h"
#include "pendrel-schedule/ScheduleReport.h"
#include "platform/Clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inspector {

/// How far back --history looks by default, and the overview for the most
/// recent due minute: as far as the agent itself reports missed minutes.
inline constexpr std::chrono::hours kHistoryWindow{24 * 7};
/// The longest window --since may ask for: a month of a job due every
/// minute is 44,640 minutes to match.
inline constexpr std::chrono::hours kMaxHistoryWindow{24 * 31};

enum class Outcome {
  started,
  failed,
  unreadable,     // no line of its own; the schedule file could not be read then
  missed,         // no tick ran in that minute
  noAgent,        // no line at all, though the journal reaches back
  beforeJournal,  // no line, and the journal holds nothing that old
  unknown,        // the journal could not be read
};
inline constexpr std::size_t kOutcomes = 7;

/// Stable words for scripts: "started", "failed", "unreadable", "missed",
/// "no-agent", "before-journal", "unknown".
std::string_view OutcomeCode(Outcome outcome);

/// Consecutive minutes of one job with the same outcome (and reason).
struct HistoryRun {
  Outcome outcome = Outcome::unknown;
  /// false: a line of the job's at a minute that its time, as it reads now,
  /// does not hold (it was changed since, say).
  bool due = true;
  DueTime first, last;
  std::int64_t count = 0;
  /// started: the process ID of the run's last start.
  std::int64_t pid = 0;
  /// failed, unreadable: the logged reason; missed: asleep, clock-forward
  /// or late.
  std::string reason;
  /// unreadable, missed: when the line that says so was written (the last
  /// such line of the run).
  std::optional<platform::Instant> loggedAt;
  /// started: how the run's last start ended (a run's starts all ended
  /// alike: the same way, status and signal).
  std::optional<StartEnd> end;
};

struct JobHistory {
  std::string name;
  std::optional<std::string> time;
  /// Due minutes in the window, by outcome.
  std::array<std::int64_t, kOutcomes> totals{};
  /// The started ones, by how they ended.
  std::array<std::int64_t, kEnds> ends{};
  std::int64_t due = 0;
  /// Oldest first; together the runs of due minutes hold each due minute
  /// of the window once.
  std::vector<HistoryRun> runs;
};

struct HistoryReport {
  platform::Instant since, until;
  bool journalRead = false;
  std::optional<platform::Instant> journalBegins;
  std::vector<JobHistory> jobs;
};

/// HistoryOf - Each job's due minutes in [since, until) with their outcomes,
/// from the lines credited to the report's schedule (CreditedLines of
/// report.path as the agent logs it).
/// A due minute that has not ended by `until` is left out unless a line
/// already accounts for it: its tick may be yet to come. `journal` nullopt:
/// it could not be read, and every outcome is unknown.
HistoryReport HistoryOf(const ScheduleReport& report, const std::optional<AgentJournal>& journal,
                        platform::Instant since, platform::Instant until);

/// LastDueMinutes - Each job's most recent due minute that ended by `until`,
/// within kHistoryWindow; nullopt for a job with none.
std::vector<std::optional<platform::Instant>> LastDueMinutes(const ScheduleReport& report, platform::Instant until);

/// LastDueOutcomes - For each job, the outcome of its due minute in
/// `minutes` (as LastDueMinutes gives them) as HistoryOf finds it; nullopt
/// where a job has none.
std::vector<std::optional<HistoryRun>> LastDueOutcomes(const ScheduleReport& report,
                                                       const std::vector<std::optional<platform::Instant>>& minutes,
                                                       const AgentJournal& journal, platform::Instant until);

/// LastStartEnds - For each job whose last start (`starts`, by name, as
/// LastStarts gives them) is among `journal`'s lines of the report's
/// schedule, how it ended; nullopt for the others.
std::vector<std::optional<StartEnd>> LastStartEnds(const ScheduleReport& report,
                                                   const std::vector<std::optional<platform::Instant>>& starts,
                                                   const AgentJournal& journal);

}  // namespace inspector
