// The agent's lines that are read back: by pendrel-schedule's history and
// overview, and by anyone who asks the journal. Each kind of line has an id
// of its own, sent as MESSAGE_ID, and structured fields (kLogLineFields);
// a reader matches the id and the fields, never the words, which are for
// people. The agent builds every such line here and the inspector reads
// every one here, so neither can change a line alone.
//
// Through syslog (an agent whose standard error is not the journal) a line
// is its message alone, without id or fields: ReadLogLine then reads the
// message in the shape written here. Such a line names no schedule, except
// "agent started ... for schedule PATH"; a reader ties the others to the
// schedule of the agent process that wrote them (the journal's _PID).
//
// Names and paths are passed to the builders as the log shows them
// (platform::outsideText), and read back in that form.
#pragma once

#include "platform/Clock.h"
#include "platform/Log.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

enum class LogLineKind {
  agentStarted,        // "agent started (version V) for schedule PATH"
  agentWaits,          // "another agent runs for schedule PATH (pid N); this one waits for it to end"
  agentTookOver,       // "the other agent has ended; this one runs for schedule PATH"
  noLock,              // "error: no lock for schedule PATH: REASON; ..."
  jobStarted,          // "started job NAME (pid N)", with "; its run from 03:00 (pid M) is still running"
  launchFailed,        // "error when launching PATH: REASON (job NAME)"
  noCommand,           // "error in job NAME: no command"
  scheduleUnreadable,  // "error reading schedule PATH: REASON"
  jobMissed,           // "missed job NAME: due N times from FIRST to LAST while no tick ran (REASON)"
  jobEnded,            // "job NAME (pid N) ended: exit status 0 after 12.4 s"
  jobFailed,  // "job NAME (pid N) failed: exit status 3 after 2.1 s" or "...: killed by signal 9 (SIGKILL) after 40 s"
  jobEndsUnlogged,  // "900 job ends past 100 a second not logged one by one: 880 ended, 20 failed"
  scheduleChanged,  // "schedule PATH changed: 2 jobs added (a, b), 1 job removed (c)"
};

/// IsAgentLine - An agent's start, its wait for another agent or its
/// take-over: the lines that tie an agent process to its schedule.
constexpr bool IsAgentLine(LogLineKind kind) {
  return kind == LogLineKind::agentStarted || kind == LogLineKind::agentWaits || kind == LogLineKind::agentTookOver;
}

/// IsJobEnd - jobEnded or jobFailed.
constexpr bool IsJobEnd(LogLineKind kind) { return kind == LogLineKind::jobEnded || kind == LogLineKind::jobFailed; }

/// LogLineId - The kind's MESSAGE_ID: 32 lowercase hex digits that never
/// change once given out.
std::string_view LogLineId(LogLineKind kind);

// Fields ---------------------------------------------------------------------

/// The structured fields of the lines.
enum class LogLineField {
  messageId,
  job,
  schedule,
  pid,
  missed,
  missedFirst,
  missedLast,
  reason,
  exitStatus,
  signal,
  durationUsec,
  runningPid,
  unloggedEnds,
  jobsAdded,
  jobsRemoved,
};

/// One row per field, in the order of LogLineField: its name in the journal,
/// which the writer sends, the reader reads and a query of the journal
/// matches. Numbers are decimal; a field that is empty or zero (an exit
/// status of 0 aside) is left out.
struct LogLineFieldRow {
  LogLineField field;
  const char* name;
};
inline constexpr LogLineFieldRow kLogLineFields[] = {
    {LogLineField::messageId, "MESSAGE_ID"},                // the kind of line: LogLineId
    {LogLineField::job, "PENDREL_JOB"},                     // the job's name
    {LogLineField::schedule, "PENDREL_SCHEDULE"},           // the schedule file's path
    {LogLineField::pid, "PENDREL_PID"},                     // the job's process ID
    {LogLineField::missed, "PENDREL_MISSED"},               // how many due minutes no tick evaluated
    {LogLineField::missedFirst, "PENDREL_MISSED_FIRST"},    // the first of them: LoggedLocalTime
    {LogLineField::missedLast, "PENDREL_MISSED_LAST"},      // the last of them
    {LogLineField::reason, "PENDREL_REASON"},               // why no tick ran then: a MissReasonRow's code
    {LogLineField::exitStatus, "PENDREL_EXIT_STATUS"},      // how a job's process exited
    {LogLineField::signal, "PENDREL_SIGNAL"},               // the signal that ended it
    {LogLineField::durationUsec, "PENDREL_DURATION_USEC"},  // how long it ran, in microseconds
    {LogLineField::runningPid, "PENDREL_RUNNING_PID"},      // the job's earlier process, still running
    {LogLineField::unloggedEnds, "PENDREL_UNLOGGED_ENDS"},  // job ends past the bound on end lines
    {LogLineField::jobsAdded, "PENDREL_JOBS_ADDED"},        // names a new version of the schedule added, one a line
    {LogLineField::jobsRemoved, "PENDREL_JOBS_REMOVED"},    // names it removed, one a line
};
inline constexpr std::size_t kLogLineFieldCount = std::size(kLogLineFields);

/// LogLineFieldName - job => "PENDREL_JOB"
constexpr const char* LogLineFieldName(LogLineField field) {
  return kLogLineFields[static_cast<std::size_t>(field)].name;
}

// Why due minutes went by without a tick ------------------------------------

/// One row per reason: its code (PENDREL_REASON, in the missed line's
/// message, in --json) and its words for people.
enum class MissReason { asleep, clockForward, late, noAgent, anotherBoot, interrupted, unknown, unrecorded };
struct MissReasonRow {
  MissReason reason;
  std::string_view code;
  std::string_view words;
};
inline constexpr MissReasonRow kMissReasons[] = {
    {MissReason::asleep, "asleep", "asleep"},
    {MissReason::clockForward, "clock-forward", "clock moved forward"},
    {MissReason::late, "late", "agent late (stopped or starved)"},
    {MissReason::noAgent, "no-agent", "no agent ran (stopped, crashed or logged out)"},
    {MissReason::anotherBoot, "another-boot", "the computer was off or restarted"},
    {MissReason::interrupted, "interrupted", "the agent ended while starting that minute's jobs"},
    {MissReason::unknown, "unknown", "the record of the last evaluated minute could not be read"},
    {MissReason::unrecorded, "unrecorded", "the record of evaluated minutes could not be written"},
};

/// MissReasonCode - asleep => "asleep", clockForward => "clock-forward"...
std::string_view MissReasonCode(MissReason reason);

/// MissReasonWords - "clock-forward" => "clock moved forward"; a code not
/// in the table (a newer agent's) => the code itself.
std::string_view MissReasonWords(std::string_view code);

// Building lines -------------------------------------------------------------

/// A line as the agent writes it: priority, message, and its id and fields
/// named as kLogLineFields names them.
using LogLine = platform::LogRecord;

/// WriteLogLine - Writes `line` to the log (platform::log).
void WriteLogLine(const LogLine& line);

/// The schedule a line is about, or none (no home folder).
LogLine AgentStartedLine(std::string_view version, std::optional<std::string_view> schedule);

/// `guarded` names what the lock guards: "schedule PATH", or the agent's
/// identifier when there is no data folder; `schedule` is PATH or "".
LogLine AgentWaitsLine(std::string_view guarded, std::string_view schedule, std::optional<pid_t> holder);
LogLine AgentTookOverLine(std::string_view guarded, std::string_view schedule);

/// What the agent does without its lock.
enum class WithoutLock { startsNoJob, runsAlone };
LogLine NoLockLine(std::string_view guarded, std::string_view schedule, std::string_view reason, WithoutLock then);

/// A run of the same job that still runs when it is started again.
struct RunningRun {
  pid_t pid = 0;
  platform::LocalTimeFields startedAt;  // its minute, local time
};
LogLine JobStartedLine(std::string_view job, std::string_view schedule, pid_t pid,
                       const std::optional<RunningRun>& running = std::nullopt);
LogLine LaunchFailedLine(std::string_view job, std::string_view schedule, std::string_view path,
                         std::string_view reason);
LogLine NoCommandLine(std::string_view job, std::string_view schedule);
LogLine ScheduleUnreadableLine(std::string_view schedule, std::string_view reason);

/// Due minutes of one job that no tick evaluated: how many, the first and the last.
struct MissedSpan {
  long long count = 0;
  platform::LocalTimeFields first, last;  // with their UTC offsets
};
LogLine JobMissedLine(std::string_view job, std::string_view schedule, const MissedSpan& span, MissReason reason);

/// How a job's process ended: an exit status, or the signal that ended it.
struct JobEnd {
  int exitStatus = -1;  // 0 to 255 when it exited
  int signal = 0;       // else the signal
  std::chrono::microseconds duration{0};
};
/// An exit status of 0 is "ended" at info; anything else "failed" at warning.
LogLine JobEndLine(std::string_view job, std::string_view schedule, pid_t pid, const JobEnd& end);

/// Job ends past the agent's bound on end lines a second, counted instead
/// of logged one by one: warning when any failed, else info.
LogLine JobEndsUnloggedLine(std::string_view schedule, long long count, long long failed, int perSecond);

/// A new version of the schedule, as one agent reads it after another: the
/// names of the jobs it added and removed, as the log shows them. The
/// fields list at most kMaxChangedJobsListed names each, one a line; the
/// message counts them all.
inline constexpr std::size_t kMaxChangedJobsListed = 100;
LogLine ScheduleChangedLine(std::string_view schedule, const std::vector<std::string>& added,
                            const std::vector<std::string>& removed);

/// LoggedLocalTime - A minute as the lines write it: local time with its UTC
/// offset.
///   2026-12-17 03:00 at +01:00  => "2026-12-17 03:00 +0100"
std::string LoggedLocalTime(const platform::LocalTimeFields& minute);

/// LoggedDuration - How long a job ran, as its end line says it.
///   12.4 s => "12.4 s";  40 s => "40 s";  200 s => "3 min 20 s";  3 h 5 min => "3 h 5 min"
std::string LoggedDuration(std::chrono::microseconds duration);

// Reading lines back ---------------------------------------------------------

/// One journal entry's texts, as read ("" when absent).
struct LoggedEntry {
  std::string_view message{};
  std::array<std::string_view, kLogLineFieldCount> fields{};  // by LogLineField

  std::string_view& operator[](LogLineField field) { return fields[static_cast<std::size_t>(field)]; }
  std::string_view operator[](LogLineField field) const { return fields[static_cast<std::size_t>(field)]; }
};

/// A line read back.
struct ReadLine {
  LogLineKind kind = LogLineKind::jobStarted;
  std::string job;       // as logged
  std::string schedule;  // as logged; "" when the line does not name one
  std::int64_t pid = 0;
  /// launchFailed: "when launching PATH: REASON"; noCommand: "no command";
  /// scheduleUnreadable: the reason after the path; jobMissed: the reason's code.
  std::string reason;
  /// jobMissed
  std::int64_t missedCount = 0;
  platform::LocalTimeFields missedFirst{}, missedLast{};
  /// jobStarted: the job's earlier process, still running
  std::int64_t runningPid = 0;
  /// jobEnded, jobFailed
  std::optional<int> exitStatus;
  int signal = 0;
  std::optional<std::chrono::microseconds> duration;
  /// jobEndsUnlogged: how many
  std::int64_t unloggedEnds = 0;
  /// scheduleChanged: the names listed in its fields, as logged (none
  /// through syslog, where a name that holds ", " could not be told apart)
  std::vector<std::string> jobsAdded, jobsRemoved;
};

/// ReadLogLine - The line an entry holds: by its MESSAGE_ID and fields when
/// it has them, else by its message as written here; nullopt for any other
/// line, or one that lacks what its kind needs.
std::optional<ReadLine> ReadLogLine(const LoggedEntry& entry);

/// ParseLoggedTime - The form LoggedLocalTime writes, and only it; the
/// fields carry the offset (utcOffset, seconds east), no weekday.
///   "2026-12-17 03:00 +0100" => 2026-12-17 03:00, +3600;  "2026-12-17T03:00+01:00" => nullopt
std::optional<platform::LocalTimeFields> ParseLoggedTime(std::string_view text);
