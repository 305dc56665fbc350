// The agent's lines as the history reads them from the journal: what each
// one says about due minutes, and which schedule it is of.
#pragma once

#include "Pendrel/LogLines.h"
#include "pendrel-schedule/NextDue.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace inspector {

/// The fields of one journal entry, as logged ("" when absent).
using AgentEntryFields = LoggedEntry;

/// One line of the agent's that accounts for due minutes.
struct AgentLine {
  /// Of the kinds that account for due minutes: a job's start, failure
  /// (launchFailed, noCommand), end or missed minutes, an unreadable or
  /// changed schedule, and the agent's own lines (IsAgentLine).
  LogLineKind kind = LogLineKind::jobStarted;
  /// When it was written.
  platform::Instant at;
  /// The job's name as the log writes it (platform::outsideText).
  std::string job;
  /// The schedule it names, as logged; "" when it names none (syslog).
  std::string schedule;
  /// The agent process that wrote it (the journal's _PID); 0 unknown.
  std::int64_t agentPid = 0;
  /// The boot it was written in (the journal's _BOOT_ID); "" unknown.
  std::string boot;
  /// jobStarted and a job's end: the job's process.
  std::int64_t pid = 0;
  /// launchFailed, noCommand, scheduleUnreadable: the error's reason; jobMissed: the agent's
  /// code for why no tick ran.
  std::string reason;
  /// jobMissed: the first and last due minute of the gap, as logged (a minute
  /// that the clock jumped over keeps its wall-clock time and the offset
  /// before the jump), and how many.
  DueTime missedFirst, missedLast;
  std::int64_t missedCount = 0;
  /// jobEnded, jobFailed: how.
  std::optional<int> exitStatus;
  int signal = 0;
  std::optional<std::chrono::microseconds> duration;
  /// scheduleChanged: the jobs a new version of the schedule added and
  /// removed, as logged.
  std::vector<std::string> jobsAdded, jobsRemoved;
};

/// AgentLineOf - The line an entry holds (ReadLogLine), or nullopt when it
/// accounts for no due minute. `agentPid`: the journal's _PID.
///   "started job a (pid 7)", job "a"              => jobStarted, pid 7
///   "error in job a: no command", job "a"        => noCommand, "no command"
///   "missed job a: ...", first/last/reason fields => jobMissed
std::optional<AgentLine> AgentLineOf(platform::Instant at, const AgentEntryFields& fields, std::int64_t agentPid = 0);

/// DueTimeOfLogged - A minute as the agent logs it (LoggedLocalTime), its
/// local fields as written and its instant at that offset; nullopt for any
/// other text.
std::optional<DueTime> DueTimeOfLogged(std::string_view text);

/// What the journal holds for a history.
struct AgentJournal {
  /// The agent's lines, oldest first.
  std::vector<AgentLine> lines;
  /// When the oldest entry the journal holds (of any program) was written;
  /// nullopt when it holds none.
  std::optional<platform::Instant> begins;
  /// The schedule of each agent process whose start came before the lines,
  /// by its pid: what ties its lines that name none (syslog) to one.
  std::map<std::int64_t, std::string> agentSchedules{};
  /// The agent processes of the lines that no longer run now (of an earlier
  /// boot, or gone); filled only when the lines reach up to now.
  std::set<std::int64_t> endedAgents{};
};

/// AgentRuns - The lines (of `lines`, oldest first) after which an agent
/// runs for their schedule: an agent's start, unless that agent then waited
/// for another one (it reads nothing until it takes over), and a take-over.
std::vector<const AgentLine*> AgentRuns(const std::vector<AgentLine>& lines);

/// CreditedLines - The lines that are `schedule`'s (as logged): those that
/// name it, and those that name none written by an agent process whose
/// latest start named it. Lines of other schedules (another data folder,
/// another product) and lines that cannot be tied to one are left out.
std::vector<AgentLine> CreditedLines(const AgentJournal& journal, std::string_view schedule);

}  // namespace inspector
