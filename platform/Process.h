// Process launch: start a program and do not wait for it.
//
// A child gets argv[0] = the launch path, then each argument unchanged (no
// shell, no splitting, no quoting, no expansion); either the inherited
// environment or a given one that replaces it whole; the working folder and
// descriptors 0, 1 and 2 of the caller and no other descriptor; default
// signal dispositions and an empty signal mask. launch() returns as soon as
// the child exists.
#pragma once

#include "platform/Result.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace platform {

struct LaunchOptions {
  std::string path;
  std::vector<std::string> arguments;  // after argv[0]
  /// nullopt: inherit the caller's environment. A value, even an empty one,
  /// is the child's whole environment, as name/value pairs.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
};

/// launch - Starts the program. An error names the failed call and the
/// reason ("posix_spawn /x/y: No such file or directory"); an argument or
/// environment entry holding a NUL byte is refused, since it would reach the
/// child cut short.
Result<pid_t> launch(const LaunchOptions& options);

/// enableAutomaticReaping - From this call on, children that end are reaped
/// by the system at once: no zombie lingers, nobody waits, and no wake-up
/// follows. Process-wide; waitpid() on a child no longer reports its status.
void enableAutomaticReaping();

}  // namespace platform
