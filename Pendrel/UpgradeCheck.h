// Whether the file that replaced the agent's executable would run as the
// agent, asked without waiting for it: the run loop goes on with ticks and
// job ends while the replacement answers.
#pragma once

#include "platform/Process.h"
#include "platform/Result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace platform {
class RunLoop;
}

/// How long a replacement has to answer --version.
inline constexpr std::chrono::milliseconds kUpgradeCheckTime{5000};

/// CheckAgentExecutable - Whether the program at `path` would run as this
/// agent: a whole program for this machine (platform::checkWholeExecutable)
/// whose --version, run on `loop` (platform::runForOutput), answers as an
/// agent's does ("Pendrel ...") within kUpgradeCheckTime. `answered` gets
/// nothing then, or why not ("it does not run: P: no answer within 5000 ms",
/// "its --version names no agent"), once: from a callback of the loop's own,
/// or before this returns when the file is no whole program.
/// Notes: the check goes on while the returned run lives.
platform::OutputRun CheckAgentExecutable(platform::RunLoop& loop, const std::string& path,
                                         std::function<void(std::optional<platform::Error>)> answered);
