// The agent: the claim of its schedule, and the application delegate that
// runs the minute tick and drops command files.
#pragma once

#include "Pendrel/EvaluatedRecord.h"
#include "Pendrel/Identity.h"
#include "Pendrel/MissedMinutes.h"
#include "Pendrel/RunningJobs.h"
#include "Pendrel/SaidOnce.h"
#include "Pendrel/TickTimeFields.h"
#include "Pendrel/TimeExpression.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/InstanceLock.h"
#include "platform/Process.h"
#include "platform/Result.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class Schedule;

// ---------------------------------------------------------------------------
// One agent per schedule
// ---------------------------------------------------------------------------

/// What the claim before a tick found.
struct ScheduleClaim {
  bool sole = true;    // this agent may tick
  /// This claim took the lock (the agent's first, a takeover, a lock file
  /// replaced from outside): the record is read again before the tick.
  bool taken = false;
};

/// What an agent knows of its claim from one tick to the next.
struct SoleAgentClaim {
  std::optional<platform::InstanceLock> lock;
  bool withoutLock = false;         // the file system offers no locks; said once
  SaidOnce<std::string> failure;    // why the last claim failed; forgotten once one works
  std::optional<pid_t> waitingFor;  // the holder this agent said it waits for
};

/// ClaimSoleAgent - Called before every tick, never waits.
/// - It holds the lock of InstanceLockPath(), taken now or before (and still
///   at that path: a lock file removed or replaced from outside is claimed
///   again, and the record read again, before the next tick).
/// - Another process holds it: not sole, and one line for each holder
///   ("another agent runs for schedule <path> (pid N); this one waits for
///   it to end"); every tick tries again, and the one that gets the lock
///   says so ("the other agent has ended; this one runs for schedule
///   <path>").
/// - The file system has no locks: sole for good, after one error line.
/// Not sole when no lock can be had, and the tick then starts nothing: no
/// data folder (DorvaneApplicationSupportFolder makes it and says why not, as
/// at every tick) or a lock that cannot be taken, such as something else
/// standing at its path (one error line for each new reason). A build that
/// names no product claims nothing.
ScheduleClaim ClaimSoleAgent(SoleAgentClaim& claim);

// ---------------------------------------------------------------------------
// The application delegate
// ---------------------------------------------------------------------------

/// The agent's executable on disk, and the version of the file at its path
/// (nullopt: none) when it is not the one that runs, which tells one
/// replacement from the next.
struct ExecutableFile {
  platform::ExecutableOnDisk state = platform::ExecutableOnDisk::same;
  std::optional<platform::FileVersion> version;
};

/// A watch of job ends, and the running jobs (RunningJobs::handOverText) that
/// the executable before a restart into this one handed on, if any.
struct JobEndWatch {
  bool watching = false;
  std::optional<std::string> handedOn;
};

/// What the tick needs of the system, so that tests can drive ticks at chosen
/// instants. Holds no state of the tick's.
class PDSystem {
public:
  virtual ~PDSystem() = default;
  /// The wall clock, then the clocks that are never set, read at once, and the boot; `local` is left to the tick.
  virtual TickClocks readClocks() = 0;
  /// Starts a job's process without waiting for it (platform::launch).
  virtual platform::Result<pid_t> launch(const platform::LaunchOptions& options) = 0;
  /// Calls `fire` once on the run loop, `interval` from now.
  virtual void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) = 0;
  /// The agent's own bundle path; an error when it cannot be found.
  virtual platform::Result<std::string> bundlePath() = 0;
  /// Before every tick, as ClaimSoleAgent. The default: sole, the first claim taking the lock.
  virtual ScheduleClaim claimSchedule() { return {.sole = true, .taken = !std::exchange(claimed_, true)}; }
  /// Where the record lies between agents (EvaluatedRecord.h). The default: in memory, none at first.
  virtual RecordStore& recordStore() { return memory_; }
  /// Whether the executable on disk still is the one that runs. The default: the same.
  virtual ExecutableFile executableOnDisk() { return {}; }
  /// Asks the executable now on disk whether it would run as the agent
  /// (CheckAgentExecutable) without waiting for it: `answered` gets nothing,
  /// or why not, once: from a callback of the run loop's own, between ticks,
  /// or before this returns. Ticks and job ends go on meanwhile. A later
  /// call replaces a check that has not answered, which then never does.
  virtual void checkUpgradedExecutable(std::function<void(std::optional<platform::Error>)> answered) {
    answered(platform::Error{"no restart here", ENOSYS});
  }
  /// Goes on in the executable now on disk, in this process, handing it `runningJobs` (empty: none); its first
  /// claim reads the record. Returns only on failure.
  virtual platform::Error restartInUpgradedExecutable(const std::string& /*runningJobs*/) {
    return platform::Error{"no restart here", ENOSYS};
  }
  /// Ends the run loop: the application returns status 0, and no further tick runs.
  virtual void endAgent() {}
  /// From now on, `ended` gets each child's end between ticks, and between the starts of a tick through
  /// collectJobEnds (ChildEnd::bootTime on platform::bootTimeNow); a replacement's check is no job. The
  /// default, for made-up pids, watches nothing: the agent then keeps no table of running jobs.
  virtual JobEndWatch watchJobEnds(std::function<void(const platform::ChildEnd&)> /*ended*/) { return {}; }
  /// Hands the job ends that came since the run loop last looked to the watchJobEnds callback now, each timed as
  /// it is collected: called between the starts of a tick, so that a long one does not hold them up. The default:
  /// nothing.
  virtual void collectJobEnds() {}

private:
  bool claimed_ = false;
  RecordInMemory memory_;
};

class PDAppDelegate final : public platform::ApplicationDelegate {
public:
  /// The delegate on the real system.
  PDAppDelegate();
  /// The delegate on `system`, which must outlive it.
  explicit PDAppDelegate(PDSystem& system);

  /// Logs "agent started (version V) for schedule PATH" and runs the first
  /// tick at once; when another agent of the schedule runs, once that agent
  /// has ended.
  void applicationDidFinishLaunching() override;

  /// loadSchedule - One tick: server type, claim, clocks, schedule, the
  /// minute decided from the record (EvaluatedRecord.h), the record written
  /// with what is still to be named, launches (none when that write failed:
  /// the due jobs are named missed instead), the jobs due in minutes that no
  /// tick evaluated (logged, never started), the record written again, next
  /// timer. Around it, the agent follows its executable on disk: gone
  /// with its folder, or missing at two ticks in a row, the agent ends; missing
  /// once, the tick starts nothing; replaced
  /// (an upgrade), it asks the new one for its --version after the tick, and
  /// restarts in it once it answers (between ticks, which go on meanwhile),
  /// unless the new one does not run, which is said once for each file put
  /// there.
  void loadSchedule();

  /// writeCmdFile - Drops `text` as the next numbered command file into the
  /// job folder shared with the main application. Failures are logged only.
  void writeCmdFile(std::string_view text);

  /// The window property: a reference that the delegate neither owns nor
  /// reads. Nothing in the agent sets it.
  platform::Window* window() const { return window_.load(); }
  void setWindow(platform::Window* window) { window_.store(window); }

private:
  void runTick(const TickClocks& start, const MinuteDecision& decision);
  std::optional<Schedule> readSchedule(const std::string& path);
  bool executableStays(platform::ExecutableOnDisk executable);
  void followExecutable();
  void goOnInReplacement(const std::optional<platform::Error>& refused);
  void armNextTick(const platform::LocalTimeFields& start);
  void watchJobs();

  std::unique_ptr<PDSystem> ownedSystem_;
  PDSystem& system_;
  /// The jobs started and still running, while the system reports their ends.
  RunningJobs runningJobs_{[this](std::chrono::nanoseconds interval, std::function<void()> fire) {
    system_.armOneShotTimer(interval, std::move(fire));
  }};
  bool watchingJobs_ = false;
  std::atomic<platform::Window*> window_{nullptr};
  /// The unusable schedule file last logged, by its version (none: a file
  /// gone before its version could be told); forgotten at a good read.
  SaidOnce<std::optional<platform::FileVersion>> unusableSchedule_;
  /// The job names of the last schedule this agent read, as logged and
  /// sorted; nullopt before its first read.
  std::optional<std::vector<std::string>> jobNames_;
  void noteJobNames(const std::string& path, std::vector<std::string> names);
  /// The record: read at each claim that took the lock, then kept by this agent.
  MinuteRecord record_{system_.recordStore()};
  bool executableMissing_ = false;  // the last tick found no executable on disk
  /// The replacement that this agent could not go on in: said once, tried
  /// again only when another file takes its place.
  SaidOnce<std::optional<platform::FileVersion>> failedReplacement_;
};
