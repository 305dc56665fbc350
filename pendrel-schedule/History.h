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
#include "pendrel-schedule/Outcome.h"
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

struct JobHistory {
  std::string name;
  std::optional<std::string> time;
  /// Due minutes in the window, by verdict (a started one by its end).
  std::array<std::int64_t, kVerdicts> totals{};
  std::int64_t due = 0;
  /// Oldest first; together the runs of due minutes hold each due minute
  /// of the window once.
  std::vector<HistoryRun> runs;
};

struct HistoryReport {
  /// The schedule file as shown.
  std::string file;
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

/// LastDueMinutes - Each job's most recent due minute that ended by `until`
/// (the one before the current minute), within kHistoryWindow; nullopt for
/// a job with none.
std::vector<std::optional<platform::Instant>> LastDueMinutes(const ScheduleReport& report, platform::Instant until);

/// LastOutcomes - For each job, what became of the latest of its due
/// minutes from its `minutes` entry (as LastDueMinutes gives them) on and
/// of its start in `starts` (as LastStarts gives them), up to `until`, as
/// HistoryOf finds it: the current minute once its tick has a line, and a
/// start at a minute that is not due when it came later; nullopt for a job
/// with neither.
std::vector<std::optional<HistoryRun>> LastOutcomes(const ScheduleReport& report,
                                                    const std::vector<std::optional<platform::Instant>>& minutes,
                                                    const std::vector<std::optional<platform::Instant>>& starts,
                                                    const AgentJournal& journal, platform::Instant until);

}  // namespace inspector
