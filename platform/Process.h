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

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace platform {

/// Filled with designated initialisers; the initialisers below let a caller
/// leave out what it does not set without a missing-initialiser warning.
struct LaunchOptions {
  /// Used as given: a name without "/" is not looked up in PATH.
  std::string path;
  std::vector<std::string> arguments = {};  // after argv[0]
  /// nullopt: inherit the caller's environment. A value, even an empty one,
  /// is the child's whole environment, as name/value pairs.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment = std::nullopt;
};

/// launch - Starts the program and returns its pid without waiting for it.
/// An error gives the reason alone, without the path, which the caller knows
/// ("No such file or directory", "Permission denied"); an argument or
/// environment entry holding a NUL byte is refused (EINVAL, "an argument holds
/// a NUL byte"), since it would reach the child cut short.
/// Notes: glibc leaves the child with the two real-time signals that it
/// keeps for its own threads (32 and 33) ignored; programs built on glibc
/// never see those.
Result<pid_t> launch(const LaunchOptions& options);

/// isWaitableChild - Whether `pid` is a child of this process that has not
/// been collected yet, running or ended; nothing is collected by asking.
/// False for any other process, and for a pid of none.
bool isWaitableChild(pid_t pid);

/// signalName - The name of signal `number` ("SIGKILL" for 9); "" when the
/// system knows none (a real-time signal, say).
std::string signalName(int number);

/// checkWholeExecutable - Whether the file at `path` is a whole program for
/// this machine: an ELF file of this machine's class, byte order and
/// architecture whose program and section headers, and every segment that
/// they load, lie within the file. A copy cut short (a full disk, a writer
/// that has not finished) fails, naming what lies past its end; it may
/// still start, and then fail at whatever page it lacks.
/// Notes: reads the headers only; where the system is not Linux, succeeds.
Result<void> checkWholeExecutable(const std::string& path);

/// runForOutput - Starts the program as launch() does, but with standard
/// input and error on /dev/null and standard output into a pipe, and waits
/// for it: what it wrote (at most `limit` bytes; the rest is read and
/// dropped), once it ends with status 0. Fails when it cannot start, ends
/// otherwise, or runs past `timeout` (it is then killed and reaped).
/// Notes: waits for its child alone, by pid, which works beside a run loop
/// that collects child ends (RunLoop::watchChildEnds): the loop does not run
/// while this waits.
Result<std::string> runForOutput(const LaunchOptions& options, std::chrono::milliseconds timeout, std::size_t limit);

}  // namespace platform
