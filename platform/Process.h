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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace platform {

class RunLoop;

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

/// A program run for its output on a run loop (runForOutput), for as long
/// as the handle lives: a handle destroyed, or replaced, before the answer
/// kills the program, and its `done` is never called.
class OutputRun {
public:
  OutputRun() = default;
  ~OutputRun() { cancel(); }
  OutputRun(OutputRun&& other) noexcept = default;
  OutputRun& operator=(OutputRun&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OutputRun(const OutputRun&) = delete;
  OutputRun& operator=(const OutputRun&) = delete;

  struct State;
  explicit OutputRun(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
  void cancel();
  std::shared_ptr<State> state_;
};

/// runForOutput - Starts the program as launch() does, but with standard
/// input and error on /dev/null and standard output into a pipe, and
/// returns at once. `loop`, which must watch child ends
/// (RunLoop::watchChildEnds), then collects its end (RunLoop::watchChildEnd:
/// never handed to the loop's own callback) and calls `done` once, as a
/// callback of its own between the loop's others: with what the program
/// wrote (at most `limit` bytes) when it ended with status 0; otherwise with
/// why not, naming the path: it could not start, it ended otherwise ("P:
/// ended with status 3"), or it ran past `timeout` ("P: no answer within
/// 5000 ms", ETIMEDOUT), when it is killed.
/// Notes: the output is read once the program has ended, without waiting:
/// a program that writes more than a pipe holds (64 kB on Linux) before it
/// ends runs into the time limit.
OutputRun runForOutput(RunLoop& loop, const LaunchOptions& options, std::chrono::milliseconds timeout,
                       std::size_t limit, std::function<void(Result<std::string>)> done);

}  // namespace platform
