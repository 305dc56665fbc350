// The running program's own bundle.
#pragma once

#include "platform/Result.h"

#include <string>
#include <string_view>

namespace platform {

/// bundlePathForExecutable - The bundle that holds an executable path.
///   "/P/Agent.app/Contents/MacOS/Agent" => "/P/Agent.app"
///   "/usr/bin/agent"                     => "/usr/bin"
std::string bundlePathForExecutable(std::string_view executablePath);

/// mainBundlePath - bundlePathForExecutable of the real path of the running
/// executable (/proc/self/exe on Linux), symbolic links resolved. An
/// executable replaced on disk since the start still gives the path where it
/// lay.
Result<std::string> mainBundlePath();

/// executablePathAsStarted - The running program's path as it was started
/// (argv[0]), for messages when mainBundlePath() fails.
std::string executablePathAsStarted();

}  // namespace platform
