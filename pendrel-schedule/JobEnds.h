// How each start of a job ended, from the agent's end lines: a start is
// joined to the first end line of its process (the start line's pid) after
// it, before that pid starts again; never by the job's name alone. A start
// without an end line still runs, unless the agent that started it ended
// first (another agent ran for the schedule after it, the computer started
// again since, or that agent no longer runs now): its job was no longer its
// child, and how that ended is not known.
#pragma once

#include "pendrel-schedule/AgentLines.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace inspector {

enum class End {
  succeeded,  // exit status 0
  failed,     // another exit status
  killed,     // ended by a signal
  running,    // no end yet
  unknown,    // the agent that started it ended first
};
inline constexpr std::size_t kEnds = 5;

/// Stable words for scripts: "succeeded", "failed", "killed", "running",
/// "unknown".
std::string_view EndCode(End end);

struct StartEnd {
  End end = End::running;
  std::optional<int> exitStatus;
  int signal = 0;
  std::optional<std::chrono::microseconds> duration;
};

/// The ends of the starts among one schedule's lines (CreditedLines).
class JobEnds {
public:
  /// `lines` oldest first; they must outlive this. `endedAgents`: agent
  /// processes known to run no more.
  JobEnds(const std::vector<AgentLine>& lines, std::set<std::int64_t> endedAgents);

  /// of - How the start that `start` (a started line) tells ended.
  StartEnd of(const AgentLine& start) const;

private:
  bool agentEndedAfter(const AgentLine& start) const;

  std::map<std::int64_t, std::vector<const AgentLine*>> ends_, starts_;  // by the job's pid
  std::vector<const AgentLine*> agentRuns_;
  std::vector<const AgentLine*> bootChanges_;  // the first line of each boot in turn
  std::set<std::int64_t> endedAgents_;
};

/// EndText - For the overview's LAST, after the start's time: "ok 12s",
/// "failed (3)", "killed (SIGKILL)", "running", "end unknown".
std::string EndText(const StartEnd& end);

/// EndWords - For the history and the full report: "succeeded after 12.4
/// s", "failed: exit status 3 after 2.1 s", "failed: killed by SIGKILL after
/// 40 s", "still running", "end unknown: the agent that started it ended first".
std::string EndWords(const StartEnd& end);

/// EndJson - For scripts: {"outcome":"failed","status":3,"signal":null,
/// "signalName":null,"durationUsec":2100000}.
std::string EndJson(const StartEnd& end);

/// SignalName - "SIGKILL" for 9; "signal 77" for a number without a name.
std::string SignalName(int signal);

}  // namespace inspector
