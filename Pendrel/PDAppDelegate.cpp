#include "Pendrel/PDAppDelegate.h"

#include "Pendrel/LogLines.h"
#include "Pendrel/Schedule.h"
#include "Pendrel/TimeExpression.h"
#include "Pendrel/UpgradeCheck.h"
#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// ---------------------------------------------------------------------------
// The system the delegate runs on
// ---------------------------------------------------------------------------

namespace {

/// Beside kRunningJobsVariable: platform::processToken() of the process that
/// handed the jobs on, just before its exec. Jobs named without it, or with
/// another process's, are no jobs of this process's own executable (a
/// variable left to whoever started the agent) and are not taken over.
constexpr const char kHandedOnByVariable[] = "PENDREL_RUNNING_JOBS_FROM";

class DefaultSystem final : public PDSystem {
public:
  TickClocks readClocks() override {
    // A braced list is read in its order: the wall clock first.
    return {.wall = platform::now(),
            .monotonic = platform::monotonicNow(),
            .bootTime = platform::bootTimeNow(),
            .local = {},
            .boot = boot_};
  }
  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override { return platform::launch(options); }
  void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) override {
    platform::RunLoop::main().addOneShotTimer(std::chrono::duration_cast<std::chrono::nanoseconds>(interval),
                                              std::move(fire));
  }
  platform::Result<std::string> bundlePath() override { return platform::mainBundlePath(); }
  ScheduleClaim claimSchedule() override { return ClaimSoleAgent(claim_); }
  RecordStore& recordStore() override { return record_; }
  ExecutableFile executableOnDisk() override {
    ExecutableFile file{.state = platform::mainExecutableOnDisk(), .version = {}};
    if (file.state == platform::ExecutableOnDisk::same) return file;
    const platform::Result<std::string> path = platform::mainExecutablePath();
    if (path) file.version = platform::fileVersion(*path);
    return file;
  }
  void checkUpgradedExecutable(std::function<void(std::optional<platform::Error>)> answered) override {
    const platform::Result<std::string> path = platform::mainExecutablePath();
    if (!path) return answered(path.error());
    check_ = CheckAgentExecutable(platform::RunLoop::main(), *path, std::move(answered));
  }
  platform::Error restartInUpgradedExecutable(const std::string& runningJobs) override {
    // Put into the environment only for the exec, which keeps it; out again
    // when the exec fails, so that no job inherits it.
    if (!runningJobs.empty()) {
      ::setenv(kRunningJobsVariable, runningJobs.c_str(), 1);
      ::setenv(kHandedOnByVariable, platform::processToken().c_str(), 1);
    }
    platform::Error failure = platform::restartApplication(platform::applicationArguments());
    ::unsetenv(kRunningJobsVariable);
    ::unsetenv(kHandedOnByVariable);
    return failure;
  }
  void endAgent() override { platform::RunLoop::main().stop(); }
  JobEndWatch watchJobEnds(std::function<void(const platform::ChildEnd&)> ended) override {
    platform::RunLoop::main().watchChildEnds(std::move(ended));
    JobEndWatch watch{.watching = true, .handedOn = {}};
    // Read once and taken out, so that no job inherits it.
    const char* text = std::getenv(kRunningJobsVariable);
    const char* from = std::getenv(kHandedOnByVariable);
    const std::string token = text ? platform::processToken() : std::string();
    if (text && from && !token.empty() && from == token)
      watch.handedOn = std::string(text);
    else if (text)
      platform::log(std::string("error: ") + kRunningJobsVariable +
                    " was not handed on by this agent's executable before an upgrade; its jobs are not taken over");
    ::unsetenv(kRunningJobsVariable);
    ::unsetenv(kHandedOnByVariable);
    return watch;
  }
  void collectJobEnds() override { platform::RunLoop::main().collectChildEnds(); }

private:
  SoleAgentClaim claim_;       // its lock held for the agent's life
  RecordFile record_;          // held open from the first claim
  platform::OutputRun check_;  // the last replacement asked
  // Read once: no exec changes it.
  const std::string boot_ = platform::bootIdentity();
};

}  // namespace

// ---------------------------------------------------------------------------
// The delegate and its minute tick
// ---------------------------------------------------------------------------

PDAppDelegate::PDAppDelegate() : ownedSystem_(std::make_unique<DefaultSystem>()), system_(*ownedSystem_) {
  watchJobs();
}

PDAppDelegate::PDAppDelegate(PDSystem& system) : system_(system) { watchJobs(); }

/// From the start, so that the jobs that the executable before an upgrade
/// started are collected with their names, their ends before the first tick
/// included. The table counts on the boot-time clock that the ends come by.
void PDAppDelegate::watchJobs() {
  const JobEndWatch watch = system_.watchJobEnds([this](const platform::ChildEnd& end) {
    try {
      runningJobs_.ended(end);
    } catch (...) {  // no memory for the line: the end goes unlogged, the agent runs on
    }
  });
  watchingJobs_ = watch.watching;
  if (!watchingJobs_) return;
  if (const std::optional<std::string> folder = DorvaneApplicationSupportPath())
    runningJobs_.setSchedule(platform::outsideText(SchedulePathIn(*folder)));
  if (watch.handedOn) runningJobs_.takeOver(*watch.handedOn, platform::bootTimeNow());
}

void PDAppDelegate::applicationDidFinishLaunching() {
  const std::optional<std::string> folder = DorvaneApplicationSupportPath();
  const std::string schedule = folder ? platform::outsideText(SchedulePathIn(*folder)) : std::string();
  WriteLogLine(AgentStartedLine(PENDREL_VERSION, folder ? std::optional<std::string_view>(schedule) : std::nullopt));
  loadSchedule();
}

namespace {

/// Where the main application should be, or why it cannot be found.
struct LaunchTarget {
  std::string path;    // the path looked for; without one, the agent's own
  std::string reason;  // empty when `path` is the main application's
};

LaunchTarget launchTarget(PDSystem& system, const std::string& executableName) {
  platform::Result<std::string> bundle = system.bundlePath();
  if (!bundle) return {platform::executablePathAsStarted(), bundle.error().message};
  platform::Result<std::string> path = MainApplicationPath(*bundle, executableName);
  if (!path) return {*bundle, "the agent's bundle lies in no product bundle"};
  return {*path, {}};
}

/// The jobs of the schedule that are due at `current`, in its order.
std::vector<const ScheduledJob*> DueJobs(const Schedule& schedule, const CurrentTimeFields& current) {
  std::vector<const ScheduledJob*> due;
  for (const ScheduledJob& job : schedule.jobs)
    if (TimeExpressionMatches(SplitTimeExpression(job.time), current)) due.push_back(&job);
  return due;
}

/// Starts every job of `due`, without waiting for any, and logs each start.
/// The launch path is worked out at the first start and serves the rest of
/// the tick. With `running`, each start is kept there until its end, and a
/// start while the job's previous run still runs says so; `minute` is the
/// tick's, by which a later start names this one; the ends that come among
/// the starts are collected as they come, so that each is timed then, not
/// once the tick is over.
void startDueJobs(PDSystem& system, const Schedule& schedule, const std::vector<const ScheduledJob*>& due,
                  const std::string& schedulePath, ServerType type, const platform::LocalTimeFields& minute,
                  RunningJobs* running) {
  const std::string executableName = AppNameByServerType(type).value_or("");
  const std::string scheduleText = platform::outsideText(schedulePath);
  if (running) running->setSchedule(scheduleText);
  std::optional<LaunchTarget> target;
  for (const ScheduledJob* dueJob : due) {
    if (running) system.collectJobEnds();
    const ScheduledJob& job = *dueJob;
    const std::string name = platform::outsideText(job.name);
    if (!job.command) {
      WriteLogLine(NoCommandLine(name, scheduleText));
      continue;
    }
    if (!target) target = launchTarget(system, executableName);
    if (!target->reason.empty()) {
      WriteLogLine(LaunchFailedLine(name, scheduleText, platform::outsideText(target->path),
                                    platform::outsideText(target->reason)));
      continue;
    }
    platform::Result<pid_t> started = system.launch({
        .path = target->path,
        .arguments = CommandArguments(*job.command),
        .environment = schedule.environment,
    });
    if (!started) {
      WriteLogLine(LaunchFailedLine(name, scheduleText, platform::outsideText(target->path),
                                    platform::outsideText(started.error().message)));
      continue;
    }
    std::optional<RunningRun> stillRunning;
    if (running) {
      const auto previous = running->started(*started, RunningJob{name, platform::bootTimeNow(), minute});
      if (previous) stillRunning = RunningRun{.pid = previous->first, .startedAt = previous->second.minute};
    }
    WriteLogLine(JobStartedLine(name, scheduleText, *started, stillRunning));
  }
}

}  // namespace

/// Reads the schedule at `path`; nullopt when there is none to use. A file
/// that is there but cannot be used is logged once per version of it, so
/// that a broken schedule shows without a line every minute; a missing one
/// (or one whose folder is missing) is silent.
std::optional<Schedule> PDAppDelegate::readSchedule(const std::string& path) {
  platform::Result<Schedule> schedule = ReadScheduleFile(path);
  if (schedule) {
    unusableSchedule_.forget();
    std::vector<std::string> names;
    names.reserve(schedule->jobs.size());
    for (const ScheduledJob& job : schedule->jobs) names.push_back(platform::outsideText(job.name));
    noteJobNames(path, std::move(names));
    return std::move(*schedule);
  }
  // ENOTDIR: an entry in the way of the folders, which the tick treats as a
  // folder that could not be made, holding no file.
  if (schedule.error().code == ENOENT || schedule.error().code == ENOTDIR) {
    unusableSchedule_.forget();
    noteJobNames(path, {});
    return std::nullopt;
  }
  if (unusableSchedule_.sayNew(platform::fileVersion(path)))
    WriteLogLine(ScheduleUnreadableLine(platform::outsideText(path), platform::outsideText(schedule.error().message)));
  return std::nullopt;
}

/// Says which jobs a new version of the schedule added and removed, once,
/// so that a reader of the log knows since when a job is there; nothing on
/// this agent's first read, which has nothing to compare with.
void PDAppDelegate::noteJobNames(const std::string& path, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  if (jobNames_ && *jobNames_ != names) {
    std::vector<std::string> added, removed;
    std::set_difference(names.begin(), names.end(), jobNames_->begin(), jobNames_->end(), std::back_inserter(added));
    std::set_difference(jobNames_->begin(), jobNames_->end(), names.begin(), names.end(), std::back_inserter(removed));
    if (!added.empty() || !removed.empty())
      WriteLogLine(ScheduleChangedLine(platform::outsideText(path), added, removed));
  }
  jobNames_ = std::move(names);
}

/// The steps of one tick before the next timer: the server type, the
/// schedule read afresh, the record written before the due jobs start, the
/// starts, the minutes that no tick evaluated named. Nothing is kept from one
/// tick to the next but what readSchedule keeps and the record.
void PDAppDelegate::runTick(const TickClocks& start, const MinuteDecision& decision) {
  const ServerType type = GetServerTypeForCurrentApp();
  const TickTimeFields fields(start.local);

  // A missing or unusable file is a schedule without jobs.
  const std::optional<std::string> folder = DorvaneApplicationSupportFolder();
  const std::string schedulePath = folder ? SchedulePathIn(*folder) : std::string();
  std::optional<Schedule> schedule = folder ? readSchedule(schedulePath) : std::nullopt;
  std::vector<const ScheduledJob*> due;
  if (schedule && decision.evaluate) due = DueJobs(*schedule, fields.view());
  const std::string scheduleText = platform::outsideText(schedulePath);
  const auto name = [&](const OwedSpan& span) {
    if (schedule && !schedule->jobs.empty())
      LogMissedJobs(*schedule, scheduleText, MinutesOf(span, platform::localTimeFields));
  };
  // Before the starts, naming this minute and what is still to be named, so
  // that an agent that ends among the starts or the names leaves a record
  // from which the next one names them, never starts them again. A record
  // that cannot be written would let the next one start them again: none
  // starts, and each is named missed.
  if (record_.begin(start, ::getpid(), !due.empty(), decision.missed, name)) {
    if (!due.empty())
      startDueJobs(system_, *schedule, due, schedulePath, type, start.local, watchingJobs_ ? &runningJobs_ : nullptr);
  } else if (!due.empty()) {
    name({.reason = MissReason::unrecorded, .from = start, .to = {}});
  }
  // After the starts, which a long gap must not hold up.
  for (const OwedSpan& span : record_.owed()) name(span);
  record_.named();

  // The heap keeps what a tick freed for reuse. After a big schedule, or one
  // refused partway, that is more than the idle agent should hold: it goes
  // back to the system (tick_memory, 100,000 jobs in XML: 8 MB left after
  // the tick without this, 244 kB with it). Not after every tick: handing
  // back a small schedule's pages costs a 1,000-job tick about 1 ms more
  // (tick_bench), for some 120 kB.
  due.clear();
  schedule.reset();
#if defined(__GLIBC__)
  if (::mallinfo2().fordblks > (1u << 20)) ::malloc_trim(0);
#endif
}

/// Whether this tick runs. Its package removed, with the executable's
/// folder, the agent has nothing left to run for: the jobs it would start
/// belong to a product that is going away, and it ends. An executable missing
/// from a folder still there is a removal under way, or an install that
/// unlinks the old file before it writes the new one: that tick starts
/// nothing, and the agent ends when the next one, a minute later, still finds
/// none; a minute that a returned executable's tick did not evaluate is then
/// named missed, as any other.
bool PDAppDelegate::executableStays(platform::ExecutableOnDisk executable) {
  const bool missing = executable == platform::ExecutableOnDisk::removed;
  if (executable == platform::ExecutableOnDisk::uninstalled || (missing && executableMissing_)) {
    platform::log(platform::LogPriority::info, "the agent's executable was removed; this agent ends");
    executableMissing_ = false;  // and no further tick
    system_.endAgent();
    return false;
  }
  if (missing)
    platform::log(platform::LogPriority::info,
                  "the agent's executable is missing; this tick starts nothing, and this agent ends if it is "
                  "still missing at the next tick");
  executableMissing_ = missing;
  return !missing;
}

void PDAppDelegate::followExecutable() {
  // Looked at again after the tick: the restart goes on in the file there now.
  const std::optional<platform::FileVersion> replacement = system_.executableOnDisk().version;
  // Said as it is tried: a replacement that works goes on in this process,
  // and one that fails is tried again only when another takes its place. A
  // tick while the check runs is one like any other; another file put there
  // meanwhile is asked in its stead.
  if (!failedReplacement_.sayNew(replacement)) return;
  platform::log(platform::LogPriority::info,
                "the agent's executable was replaced (an upgrade); this agent goes on in the new one");
  system_.checkUpgradedExecutable(
      [this](const std::optional<platform::Error>& refused) { goOnInReplacement(refused); });
}

/// Once the replacement has answered: between ticks, each of which wrote its
/// record, with the jobs that run now.
void PDAppDelegate::goOnInReplacement(const std::optional<platform::Error>& refused) {
  const platform::Error failure =
      refused ? *refused
              : system_.restartInUpgradedExecutable(watchingJobs_ ? runningJobs_.handOverText() : std::string());
  platform::log("error: cannot go on in the replaced executable: " + platform::outsideText(failure.message) +
                "; this agent runs on as it is until another file replaces it");
}

void PDAppDelegate::loadSchedule() {
  // Server type: without one there is nothing to start, now or later.
  if (GetServerTypeForCurrentApp() == 0) {
    platform::log("error: unknown app type");
    return;
  }
  const platform::ExecutableOnDisk executable = system_.executableOnDisk().state;
  if (!executableStays(executable)) {
    if (executableMissing_) armNextTick(platform::localTimeFields(system_.readClocks().wall));
    return;
  }

  // Only the agent that holds its schedule's lock ticks; one that has just
  // taken it starts from the record its predecessor left, read again at
  // every tick until a read works.
  const ScheduleClaim claim = system_.claimSchedule();
  if (claim.taken || (claim.sole && record_.mustRead())) record_.reread();

  TickClocks start = system_.readClocks();
  start.local = platform::localTimeFields(start.wall);
  if (claim.sole) {
    const MinuteDecision decision = record_.decide(start, ::getpid(), platform::localTimeFields);
    // Whatever goes wrong in a tick (no memory included) ends that tick only:
    // the next one is armed all the same. The minute counts as evaluated even
    // when its tick fails or may start nothing (both say why).
    try {
      runTick(start, decision);
    } catch (const std::exception& e) {
      platform::log(platform::LogPriority::error, std::string("error in the minute tick: ") + e.what());
    } catch (...) {
      platform::log(platform::LogPriority::error, "error in the minute tick");
    }
    try {
      record_.settle(start, ::getpid(), decision);
    } catch (...) {
      platform::log(platform::LogPriority::error, "error in the minute tick");
    }
  }
  // Replaced (an upgrade), the agent goes on in the new executable once it
  // has answered, after this tick: no minute is lost, and the new one's
  // claim reads the record of the last tick.
  if (executable == platform::ExecutableOnDisk::replaced) followExecutable();

  armNextTick(start.local);
}

void PDAppDelegate::armNextTick(const platform::LocalTimeFields& start) {
  // One second after the next turn of the minute, or at once (one second)
  // when the minute turned while this tick ran, so that the new minute is
  // still evaluated.
  const platform::LocalTimeFields end = platform::localTimeFields(system_.readClocks().wall);
  const double interval = end.minute == start.minute ? static_cast<double>(61 - end.second) : 1.0;
  system_.armOneShotTimer(std::chrono::duration<double>(interval), [this] { loadSchedule(); });
}
