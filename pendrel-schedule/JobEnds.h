// How each start of a job ended, from the agent's end lines: a start is
// joined to the first end line of its process after it, before that process
// starts again; a process is the start line's pid in the same boot
// (_BOOT_ID) and under the same agent process (_PID): a pid used again by a
// later agent or after a restart is another process. Never by the job's
// name alone. A start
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
#include <tuple>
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

  /// A job's process: the boot and the agent process whose lines tell it,
  /// and its pid. An agent that upgrades itself execs in place, so its
  /// pid, and its children's ends, go on.
  using Process = std::tuple<std::string, std::int64_t, std::int64_t>;
  static Process processOf(const AgentLine& line) { return {line.boot, line.agentPid, line.pid}; }
  std::map<Process, std::vector<const AgentLine*>> ends_, starts_;
  std::vector<const AgentLine*> agentRuns_;
  std::vector<const AgentLine*> bootChanges_;  // the first line of each boot in turn
  std::set<std::int64_t> endedAgents_;
};

/// SignalName - "SIGKILL" for 9; "signal 77" for a number without a name.
std::string SignalName(int signal);

}  // namespace inspector
