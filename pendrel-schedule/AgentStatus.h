// Whether an agent runs for a schedule now, as the lock beside the schedule
// and the journal tell it; nothing is guessed. An agent runs exactly while
// it holds the lock (flock, which the kernel lists in /proc/locks with the
// holder's pid, so no lock is taken to find out); when and as what version
// it began is in its start line. Without a holder, the last agent of the
// schedule is the one of the newest start line, and its last line is the
// last sign of it: the agent logs nothing as it ends.
#pragma once

#include "pendrel-schedule/Text.h"
#include "platform/Clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inspector {

struct AgentStatus {
  bool running = false;
  /// running: the lock's holder; else the last agent the journal names (0: none).
  std::int64_t pid = 0;
  std::string version;
  /// When it began to run for the schedule: its start line, or its take-over.
  std::optional<platform::Instant> since;
  /// Not running: when the last agent wrote its last line.
  std::optional<platform::Instant> lastLine;
};

/// LockHolder - The process that holds a flock on the file at `path`, by
/// the lock table `locks` (the text of /proc/locks); nullopt when none
/// does or the file is missing.
///   "1: FLOCK  ADVISORY  WRITE 812 fe:00:4242 0 EOF" and path's inode 4242 on fe:00 => 812
std::optional<std::int64_t> LockHolder(const std::string& path, std::string_view locks);

/// ReadAgentStatus - The status of the agent of `schedule` (as logged) whose
/// lock is `lockPath`, from /proc/locks and the journals (or `directory`).
AgentStatus ReadAgentStatus(const std::string& lockPath, std::string_view schedule,
                            const std::optional<std::string>& directory);

/// AgentStatusText - The overview's line under the schedule's, its times
/// in the short form (the year left out when it is `thisYear`), the pid and
/// version last, where a cut at the width takes them first:
///   "agent: running since Thu 12-17 09:00, pid 812, version 1.4.0"
///   "agent: not running; last ran Wed 12-16 09:00 to 17:42, pid 812, version 1.4.0"
///   (its first line to its last: the agent writes no line as it ends)
///   "agent: not running, none in the journal"
std::string AgentStatusText(const AgentStatus& status, int thisYear);

/// AgentStatusJson - The JSON's "agent" object:
///   {"running":true,"pid":812,"version":"1.4.0","since":"2026-12-17T09:00:00+01:00","lastLine":null}
Json AgentStatusJson(const AgentStatus& status);

/// LockPathBeside - The agent's lock file beside the schedule at `schedule`
/// (a path); nullopt for a build that names no product.
std::optional<std::string> LockPathBeside(const std::string& schedule);

}  // namespace inspector
