// What became of a due minute, and the one set of words, short forms and
// JSON that every view (overview, full view, history, a follower) uses for
// it. A view never words an outcome itself: it calls OutcomeWords,
// OutcomeShort or OutcomeJson, so that the same outcome reads alike
// everywhere.
#pragma once

#include "pendrel-schedule/JobEnds.h"
#include "pendrel-schedule/NextDue.h"
#include "pendrel-schedule/Text.h"
#include "platform/Clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inspector {

/// What the agent's lines say of a due minute.
enum class Outcome {
  started,        // a start line; its end tells the rest
  notStarted,     // an error line of the job's: launch error, no command
  unreadable,     // no line of its own; the schedule file could not be read then
  missed,         // no tick ran in that minute
  noAgent,        // no line at all, though the journal reaches back
  notInSchedule,  // before the agent's line that added the job
  beforeJournal,  // no line, and the journal holds nothing that old
  unknown,        // the journal could not be read
};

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
  /// notStarted, unreadable: the logged reason; missed: the agent's reason
  /// code (MissReasonRow).
  std::string reason;
  /// unreadable, missed: when the line that says so was written (the last
  /// such line of the run).
  std::optional<platform::Instant> loggedAt;
  /// started: how the run's last start ended (a run's starts all ended
  /// alike: the same way, status and signal).
  std::optional<StartEnd> end;
};

/// The one word (or two) for each outcome, a start's by its end. Its code
/// is the same words joined by "-"; its key (JSON totals) the same in
/// camelCase.
enum class Verdict {
  succeeded,
  failed,  // a started job's exit status other than 0
  killed,
  running,
  endUnknown,
  notStarted,
  unreadable,
  missed,
  noAgent,
  notInSchedule,
  beforeJournal,
  unknown,
};
inline constexpr std::size_t kVerdicts = 12;

struct VerdictRow {
  Verdict verdict;
  std::string_view words;  // "not started"
  std::string_view code;   // "not-started"
  std::string_view key;    // "notStarted"
};
inline constexpr VerdictRow kVerdictRows[kVerdicts] = {
    {Verdict::succeeded, "succeeded", "succeeded", "succeeded"},
    {Verdict::failed, "failed", "failed", "failed"},
    {Verdict::killed, "killed", "killed", "killed"},
    {Verdict::running, "running", "running", "running"},
    {Verdict::endUnknown, "end unknown", "end-unknown", "endUnknown"},
    {Verdict::notStarted, "not started", "not-started", "notStarted"},
    {Verdict::unreadable, "unreadable", "unreadable", "unreadable"},
    {Verdict::missed, "missed", "missed", "missed"},
    {Verdict::noAgent, "no agent", "no-agent", "noAgent"},
    {Verdict::notInSchedule, "not in schedule", "not-in-schedule", "notInSchedule"},
    {Verdict::beforeJournal, "before journal", "before-journal", "beforeJournal"},
    {Verdict::unknown, "unknown", "unknown", "unknown"},
};

/// OutcomeCode - The outcome's code, as the history's tests and counts
/// name it: "started", "not-started", ... (a started minute's code in the
/// JSON is its verdict's).
std::string_view OutcomeCode(Outcome outcome);

/// VerdictOf - started with an end => that end's verdict; a start without
/// one => running; the rest => their own.
Verdict VerdictOf(Outcome outcome, const std::optional<StartEnd>& end);
Verdict VerdictOf(const HistoryRun& run);
const VerdictRow& RowOf(Verdict verdict);

/// FormatDuration - How long a job ran, for people; under a second in
/// milliseconds, never "0 s".
///   3 ms => "3 ms";  12.4 s => "12.4 s";  200 s => "3 min 20 s";  3 h 5 min => "3 h 5 min"
std::string FormatDuration(std::chrono::microseconds duration);
/// FormatDurationShort - The same in the overview's few columns.
///   3 ms => "3ms";  12.4 s => "12s";  200 s => "3m";  3 h 5 min => "3h"
std::string FormatDurationShort(std::chrono::microseconds duration);

/// OutcomeWords - The outcome for the history and the full view:
///   succeeded after 12.4 s | failed: exit status 3 after 2.1 s |
///   killed by SIGTERM after 40 s | running | end unknown: the agent that
///   started it ended first | not started: when launching X: REASON |
///   unreadable: REASON | missed: asleep | no agent: no agent ran then |
///   not in schedule: the schedule did not hold it then |
///   before journal: the journal begins later |
///   unknown: the journal could not be read
/// A started minute's process ID is the view's to add.
std::string OutcomeWords(const HistoryRun& run);

/// OutcomeShort - The same in the overview's LAST, after the minute:
///   "succeeded 12s", "failed 3", "killed SIGTERM", "running", "end unknown",
///   "not started", "unreadable", "missed asleep", "no agent", "unknown".
std::string OutcomeShort(const HistoryRun& run);

/// OutcomeJson - The run as the JSON's one run object: first, last, count,
/// outcome (the verdict's code), due, and where they apply pid,
/// exitStatus, signal, signalName, durationUsec, reason, loggedAt.
Json OutcomeJson(const HistoryRun& run);

/// IsoLocal - "2026-12-17T02:30:00+01:00", the JSON's one time form.
std::string IsoLocal(const DueTime& due);
std::string IsoLocal(platform::Instant instant);

}  // namespace inspector
