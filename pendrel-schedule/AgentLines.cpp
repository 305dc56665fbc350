// The agent's lines as the history reads them.
#include "pendrel-schedule/AgentLines.h"

#include "pendrel-schedule/Civil.h"

namespace inspector {

using namespace std::chrono;

namespace {

// Reads the wall-clock fields as if they were UTC, then takes the logged offset away to get the
// instant: 08:30 with an offset of 7200 seconds gives 120 minutes, so 06:30 UTC. The local fields
// come from the written time, never from this machine's zone, so a minute logged under another
// offset keeps its hour.
DueTime dueTimeOf(const platform::LocalTimeFields& fields) {
  const sys_seconds civil =
      sys_days(year_month_day{std::chrono::year{fields.year}, std::chrono::month{static_cast<unsigned>(fields.month)},
                              std::chrono::day{static_cast<unsigned>(fields.dayOfMonth)}}) +
      hours(fields.hour) + minutes(fields.minute);
  const minutes offset = duration_cast<minutes>(seconds(fields.utcOffset));
  return DueTime{civil - offset, detail::LocalFieldsOfCivil(civil, platform::localeFirstWeekday()), offset};
}

}  // namespace

std::optional<DueTime> DueTimeOfLogged(std::string_view text) {
  const std::optional<platform::LocalTimeFields> fields = ParseLoggedTime(text);
  if (!fields) return std::nullopt;
  return dueTimeOf(*fields);
}

// Leaves `boot` at its default, "".
std::optional<AgentLine> AgentLineOf(platform::Instant at, const AgentEntryFields& fields, std::int64_t agentPid) {
  const std::optional<ReadLine> read = ReadLogLine(fields);
  // The count of job ends past the agent's bound names no job: their starts
  // stay without an end.
  if (!read || read->kind == LogLineKind::noLock || read->kind == LogLineKind::jobEndsUnlogged) return std::nullopt;
  AgentLine line;
  line.kind = read->kind;
  line.at = at;
  line.job = read->job;
  line.schedule = read->schedule;
  line.agentPid = agentPid;
  line.pid = read->pid;
  line.reason = read->reason;
  // Only this kind has its gap times converted; for the other kinds the three missed fields keep
  // their defaults.
  if (line.kind == LogLineKind::jobMissed) {
    line.missedFirst = dueTimeOf(read->missedFirst);
    line.missedLast = dueTimeOf(read->missedLast);
    line.missedCount = read->missedCount;
  }
  line.exitStatus = read->exitStatus;
  line.signal = read->signal;
  line.duration = read->duration;
  line.jobsAdded = read->jobsAdded;
  line.jobsRemoved = read->jobsRemoved;
  return line;
}

// The pointers go into `lines`, which must outlive the result and stay unchanged. Starts of 7 and
// 9, then a wait and a take-over by 9, keep the start of 7 and the take-over of 9.
std::vector<const AgentLine*> AgentRuns(const std::vector<AgentLine>& lines) {
  std::map<std::int64_t, std::size_t> lastStart;  // by agent pid: its start's place in `runs`
  std::vector<const AgentLine*> runs;
  std::vector<bool> waited;
  for (const AgentLine& line : lines) {
    if (line.kind == LogLineKind::agentStarted || line.kind == LogLineKind::agentTookOver) {
      // A take-over is not noted here, so a later wait strikes out the agent's start and not its
      // take-over. A pid used again points to its newest start.
      if (line.kind == LogLineKind::agentStarted) lastStart[line.agentPid] = runs.size();
      runs.push_back(&line);
      waited.push_back(false);
    }
    if (line.kind == LogLineKind::agentWaits && line.agentPid != 0)
      if (const auto found = lastStart.find(line.agentPid); found != lastStart.end()) waited[found->second] = true;
  }
  std::vector<const AgentLine*> kept;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (!waited[i]) kept.push_back(runs[i]);
  return kept;
}

// Walks the lines oldest first, because an agent's line changes which schedule its later unnamed
// lines belong to. The map is a copy, seeded with the starts from before the lines.
std::vector<AgentLine> CreditedLines(const AgentJournal& journal, std::string_view schedule) {
  std::map<std::int64_t, std::string> agents = journal.agentSchedules;
  std::vector<AgentLine> credited;
  for (const AgentLine& line : journal.lines) {
    const bool agentLine = IsAgentLine(line.kind);
    if (agentLine && line.agentPid != 0) agents[line.agentPid] = line.schedule;
    std::string_view named = line.schedule;
    if (named.empty() && !agentLine && line.agentPid != 0)
      if (const auto found = agents.find(line.agentPid); found != agents.end()) named = found->second;
    if (named.empty() || named != schedule) continue;
    credited.push_back(line);
    // Fills in the schedule for lines that named none, so the result names it throughout.
    credited.back().schedule = named;
  }
  return credited;
}

}  // namespace inspector
