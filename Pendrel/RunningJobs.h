// The job processes this agent started and that still run: kept from each
// start to its end, so that the end is logged with the job's name, pid,
// status and running time, and so that a start can say that the job's
// previous run still runs. The agent never waits for a job: the run loop
// collects each end (RunLoop::watchChildEnds), between ticks and between
// the starts of a tick (RunLoop::collectChildEnds), and hands it here.
//
// The table follows the agent into an upgraded executable (restartApplication:
// the same process, so the same children) as a text in the environment,
// which the new executable reads as outside input: nothing but pid, name,
// start time and start minute, each checked, and only for pids that are its
// own children. Jobs of an agent that ended are no one's children here: their
// end is never known.
#pragma once

#include "Pendrel/LogLines.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

/// One started job process.
struct RunningJob {
  std::string name;                  // as its start line gave it (outsideText)
  std::chrono::nanoseconds started;  // boot time (bootTimeNow) at its start
  platform::LocalTimeFields minute;  // the tick that started it: its hour and minute, local time
};

/// The environment variable that hands the table to an upgraded executable.
inline constexpr const char kRunningJobsVariable[] = "PENDREL_RUNNING_JOBS";

/// At most this many end lines a second (on the boot-time clock, per whole
/// second); the ends past it are counted, and the count goes out as one line
/// a second later.
inline constexpr int kEndLinesPerSecond = 100;

/// The most bytes of the text handed to an upgraded executable: well below
/// what one environment entry may hold (128 kB on Linux).
inline constexpr std::size_t kMaxHandOverBytes = 100'000;

/// The most job processes kept at once; a start past it is not kept, and
/// its end is collected without a line.
inline constexpr std::size_t kMaxRunningJobs = 65'536;

class RunningJobs {
public:
  /// How the table arms a one-shot timer (the count of the ends past the
  /// bound goes out from one).
  using ArmTimer = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

  explicit RunningJobs(ArmTimer armTimer) : armTimer_(std::move(armTimer)) {}

  /// The schedule's path as the lines give it (PENDREL_SCHEDULE).
  void setSchedule(std::string scheduleText) { schedule_ = std::move(scheduleText); }

  /// started - Keeps `job` as the process `pid` until its end. Returns the
  /// latest run of the same job that still runs, if any, for the start line.
  std::optional<std::pair<pid_t, RunningJob>> started(pid_t pid, RunningJob job);

  /// ended - Logs the end of the job that `end` names (JobEndLine: "job NAME
  /// (pid N) ended: exit status 0 after 12.4 s" at info, "... failed: ..." at
  /// warning), and forgets the job. Past kEndLinesPerSecond in one second,
  /// an end is counted instead, and one line a second later
  /// (JobEndsUnloggedLine) says how many and how many of them failed. A pid
  /// that is no job's (a child that something else started) is collected
  /// without a line.
  void ended(const platform::ChildEnd& end);

  std::size_t size() const { return byPid_.size(); }

  /// handOverText - The table as kRunningJobsVariable carries it, at most
  /// kMaxHandOverBytes: jobs that do not fit (hundreds running at once, with
  /// long names) are left out, and one line says how many.
  std::string handOverText() const;

  /// takeOver - Keeps the jobs of a text that handOverText() wrote in the
  /// executable this one replaced, whose pids are children of this process
  /// (platform::isWaitableChild); the rest is dropped. A text that does not
  /// read as one is logged once, as an error.
  void takeOver(std::string_view text, std::chrono::nanoseconds now);

private:
  void logEnd(pid_t pid, const RunningJob& job, const platform::ChildEnd& end);
  void logUnloggedEnds();

  ArmTimer armTimer_;
  std::string schedule_;
  std::unordered_map<pid_t, RunningJob> byPid_;
  /// Each job's running pids, in start order, for the start line's "still running".
  std::unordered_map<std::string, std::vector<pid_t>> pidsByName_;
  // The bound on end lines: the boot-time second of the last line, the lines
  // in it, and the ends counted past it that no line has given yet.
  long long lineSecond_ = -1;
  int linesInSecond_ = 0;
  long long unlogged_ = 0, unloggedFailed_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the count's timer may outlive the table
};

/// HandedOverJob - One entry of a handed-over text.
struct HandedOverJob {
  pid_t pid;
  RunningJob job;
};

/// ParseHandOverText - The entries of a text that handOverText() wrote,
/// each checked: a pid from 2 on, a start time not after `now`, a minute
/// "HH:MM", a name of printable bytes (at most 2,048), no pid twice. Lines
/// that fail are left out and counted in `refused`; a text without the first
/// line that handOverText() writes, or longer than kMaxHandOverBytes, gives
/// none and counts one.
std::vector<HandedOverJob> ParseHandOverText(std::string_view text, std::chrono::nanoseconds now, std::size_t& refused);

/// JobEndOf - A wait status (waitpid) and a running time as the end line
/// takes them: the exit status, or the signal that ended the process.
JobEnd JobEndOf(int status, std::chrono::nanoseconds ranFor);
