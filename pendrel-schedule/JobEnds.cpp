/*
 * Sorts a schedule's lines once into ends and starts per process, agent runs and boot changes,
 * then answers by binary search how a given start ended. The end line is looked for first; only
 * without one do the signs that the agent itself ended decide between unknown and running. The
 * lists point into the caller's lines and keep their order, which the searches rely on.
 */
#include "pendrel-schedule/JobEnds.h"

#include "Pendrel/LogLines.h"
#include "pendrel-schedule/Text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace inspector {

namespace {

/// The first line of `lines` (oldest first) written at or after `at`.
std::vector<const AgentLine*>::const_iterator firstFrom(const std::vector<const AgentLine*>& lines,
                                                        platform::Instant at) {
  return std::lower_bound(lines.begin(), lines.end(), at,
                          [](const AgentLine* line, platform::Instant t) { return line->at < t; });
}

}  // namespace

JobEnds::JobEnds(const std::vector<AgentLine>& lines, std::set<std::int64_t> endedAgents)
    : agentRuns_(AgentRuns(lines)), endedAgents_(std::move(endedAgents)) {
  const AgentLine* previous = nullptr;
  for (const AgentLine& line : lines) {
    if (IsJobEnd(line.kind)) ends_[processOf(line)].push_back(&line);
    if (line.kind == LogLineKind::jobStarted) starts_[processOf(line)].push_back(&line);
    // A line without a boot id is no change and does not move `previous`: boots A, none, A, B
    // record the first A and the B.
    if (!line.boot.empty() && (!previous || previous->boot != line.boot)) bootChanges_.push_back(&line);
    if (!line.boot.empty()) previous = &line;
  }
}

StartEnd JobEnds::of(const AgentLine& start) const {
  if (const auto ends = ends_.find(processOf(start)); ends != ends_.end()) {
    const auto end = firstFrom(ends->second, start.at);
    // A pid used again: a later start of the same pid owns the ends after it.
    std::optional<platform::Instant> again;
    if (const auto starts = starts_.find(processOf(start)); starts != starts_.end()) {
      // Strictly later, so the start does not find itself. With starts at 100 and 500 and an end
      // at 700, the end belongs to the second start alone.
      const auto next = std::upper_bound(starts->second.begin(), starts->second.end(), start.at,
                                         [](platform::Instant t, const AgentLine* line) { return t < line->at; });
      if (next != starts->second.end()) again = (*next)->at;
    }
    if (end != ends->second.end() && (!again || (*end)->at < *again)) {
      const AgentLine& line = **end;
      const End how = line.signal != 0 ? End::killed : line.exitStatus == 0 ? End::succeeded : End::failed;
      return {how, line.exitStatus, line.signal, line.duration};
    }
  }
  if (agentEndedAfter(start)) return {End::unknown, std::nullopt, 0, std::nullopt};
  return {};
}

bool JobEnds::agentEndedAfter(const AgentLine& start) const {
  // Runs under the start's own agent pid prove nothing, as an upgraded agent keeps its pid.
  for (auto run = firstFrom(agentRuns_, start.at); run != agentRuns_.end(); ++run)
    if ((*run)->agentPid != start.agentPid) return true;
  // The computer started again: no process of the boot before runs on.
  for (auto change = firstFrom(bootChanges_, start.at); change != bootChanges_.end(); ++change)
    if (!start.boot.empty() && (*change)->boot != start.boot) return true;
  return start.agentPid != 0 && endedAgents_.contains(start.agentPid);
}

std::string SignalName(int signal) {
#if defined(__GLIBC__)
  // The glibc call gives the name without "SIG", and null for a number it does not know.
  if (const char* name = ::sigabbrev_np(signal)) return "SIG" + std::string(name);
#endif
  return "signal " + std::to_string(signal);
}

}  // namespace inspector
