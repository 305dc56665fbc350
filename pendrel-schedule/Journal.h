// When each job last started, from the agent's start lines in the journal:
// "started job <name> (pid N)" with the field PENDREL_JOB=<name>.
#pragma once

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

}  // namespace inspector
