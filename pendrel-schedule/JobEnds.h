// How each start of a job ended, from the agent's end lines: a start is
// joined to the first end line of its process (the start line's pid) after
// it, before that pid starts again; never by the job's name alone. A start
// without an end line still runs, unless another agent ran for the schedule
// after it: the one that started it ended first, its job was no longer its
// child, and how that ended is not known.
#pragma once

#include "pendrel-schedule/AgentLines.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
  /// `lines` oldest first; they must outlive this.
  explicit JobEnds(const std::vector<AgentLine>& lines);

  /// of - How the start at `at` of process `pid`, by agent process
  /// `agentPid`, ended.
  StartEnd of(platform::Instant at, std::int64_t pid, std::int64_t agentPid) const;

private:
  std::map<std::int64_t, std::vector<const AgentLine*>> ends_, starts_;  // by the job's pid
  std::vector<const AgentLine*> agentRuns_;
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
