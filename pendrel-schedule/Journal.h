// When each job last started, from the agent's start lines in the journal:
// "started job <name> (pid N)" with the field PENDREL_JOB=<name>.
#pragma once

#include "pendrel-schedule/History.h"
#include "platform/Clock.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace inspector {

/// LastStarts - The latest start line of each named job, by name (jobs
/// without one are left out). Reads the local journals this user may read,
/// or the journal files in `directory`. nullopt when no journal can be
/// opened.
std::optional<std::map<std::string, platform::Instant>> LastStarts(const std::vector<std::string>& names,
                                                                   const std::optional<std::string>& directory);

/// ReadAgentJournal - The agent's lines written in [from, until) that
/// account for due minutes (AgentLineOf), oldest first, with the last
/// "error reading schedule" line before `from` when no good read followed
/// it, and when the journal's oldest entry was written. Lines are those of
/// the jobs named and those of the schedule file `schedulePath` (the
/// agent's own; "" when unknown); names and path are matched in the form
/// the log writes them. nullopt when no journal can be opened.
std::optional<AgentJournal> ReadAgentJournal(const std::string& schedulePath, const std::vector<std::string>& names,
                                             platform::Instant from, platform::Instant until,
                                             const std::optional<std::string>& directory);

}  // namespace inspector
