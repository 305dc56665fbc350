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

/// mainExecutablePath - The running executable's real path, as
/// mainBundlePath() takes it: where it lay, when it has been replaced or
/// removed since the start.
Result<std::string> mainExecutablePath();

/// What lies now at the path of the running executable.
enum class ExecutableOnDisk {
  same,      // the file that runs
  replaced,  // another file: an upgrade put a new one in its place
  removed,      // nothing, in a folder still there: removed, or about to be written anew
  uninstalled,  // nothing, and its folder gone with it: the program's package was removed
  unknown,   // cannot be told
};

/// mainExecutableOnDisk - The file at mainExecutablePath() beside the one that
/// runs, told apart by device and inode:
///   nothing changed                               => same
///   a package upgrade renamed a new file over it  => replaced
///   an install that unlinks, then writes anew     => removed (for a moment)
///   the package was removed, with the folder      => uninstalled
/// Notes: two stat calls, three when the file is missing. Only Linux says which file runs (/proc/self/exe);
/// elsewhere the answer is unknown.
ExecutableOnDisk mainExecutableOnDisk();

}  // namespace platform
