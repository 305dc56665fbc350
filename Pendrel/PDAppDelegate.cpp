#include "Pendrel/PDAppDelegate.h"

#include "Pendrel/CommandLine.h"
#include "Pendrel/LogLines.h"
#include "Pendrel/Schedule.h"
#include "Pendrel/TimeExpression.h"
#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/UserFolders.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifndef PENDREL_SERVER_TYPE
#error "PENDREL_SERVER_TYPE must be set by the build"
#endif

// ---------------------------------------------------------------------------
// Product identity and data folder
// ---------------------------------------------------------------------------

std::string DORVANE_Company_Name = "Quorvex";

ServerType GetServerTypeForCurrentApp() { return PENDREL_SERVER_TYPE; }

namespace {

struct Identity {
  ServerType type;
  const char* name;  // the main executable's name and the data folder's name
  const char* id;
};

// The MySQL build came first and its identifier carries no server suffix.
constexpr Identity kIdentities[] = {
    {1, "Dorvane for MySQL", "com.kelvra.Dorvane12"},
    {2, "Dorvane for PostgreSQL", "com.kelvra.DorvanePG12"},
    {3, "Dorvane for Oracle", "com.kelvra.DorvaneORA12"},
    {4, "Dorvane for SQLite", "com.kelvra.DorvaneSQLite12"},
    {5, "Dorvane for SQL Server", "com.kelvra.DorvaneMSSQL12"},
    {6, "Dorvane for MariaDB", "com.kelvra.DorvaneMariaDB12"},
    {50, "Dorvane Omnia", "com.kelvra.DorvaneOmnia12"},
};

const Identity* findIdentity(ServerType type) {
  for (const Identity& identity : kIdentities)
    if (identity.type == type) return &identity;
  return nullptr;
}

}  // namespace

std::optional<std::string> AppNameByServerType(ServerType type) {
  if (const Identity* identity = findIdentity(type)) return std::string(identity->name);
  return std::nullopt;
}

std::optional<std::string> AppFolderNameByServerType(ServerType type) {
  if (const Identity* identity = findIdentity(type)) return std::string(identity->name);
  return std::nullopt;
}

std::optional<std::string> AppIDByServerType(ServerType type) {
  if (const Identity* identity = findIdentity(type)) return std::string(identity->id);
  return std::nullopt;
}

std::string CompanyApplicationSupportFolder() {
  platform::Result<std::string> dataFolder = platform::applicationDataFolder();
  if (!dataFolder) return {};
  std::string path = platform::appendPathComponent(*dataFolder, DORVANE_Company_Name);
  // Any entry under that name will do, as the main application sees it.
  if (platform::exists(path)) return path;
  if (platform::Result<void> made = platform::createFolders(path); !made) {
    platform::log("error when creating path " + platform::outsideText(path) + ": " +
                  platform::outsideText(made.error().message));
    return {};
  }
  return path;
}

std::optional<std::string> DorvaneApplicationSupportFolder() {
  // Without a company folder there is no product data folder: joining onto the
  // empty path would resolve against whatever the working folder happens to be.
  std::string company = CompanyApplicationSupportFolder();
  if (company.empty()) return std::nullopt;
  std::optional<std::string> folderName = AppFolderNameByServerType(GetServerTypeForCurrentApp());
  if (!folderName) return std::nullopt;
  std::string path = platform::appendPathComponent(platform::appendPathComponent(company, "Dorvane CC"), *folderName);
  // A folder that cannot be made is not reported here: the schedule read from
  // it then finds no file, which the tick treats as a schedule without jobs.
  if (!platform::exists(path)) (void)platform::createFolders(path);
  return path;
}

std::optional<std::string> DorvaneApplicationSupportPath() {
  const std::optional<std::string> dataFolder = platform::applicationDataFolderPath();
  const std::optional<std::string> folderName = AppFolderNameByServerType(GetServerTypeForCurrentApp());
  if (!dataFolder || !folderName) return std::nullopt;
  return platform::appendPathComponent(
      platform::appendPathComponent(platform::appendPathComponent(*dataFolder, DORVANE_Company_Name), "Dorvane CC"),
      *folderName);
}

// ---------------------------------------------------------------------------
// The system the delegate runs on
// ---------------------------------------------------------------------------

namespace {

class DefaultSystem final : public PDSystem {
public:
  platform::Instant now() override { return platform::now(); }
  platform::LocalTimeFields localTimeFields(platform::Instant instant) override {
    return platform::localTimeFields(instant);
  }
  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override { return platform::launch(options); }
  void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) override {
    platform::RunLoop::main().addOneShotTimer(std::chrono::duration_cast<std::chrono::nanoseconds>(interval),
                                              std::move(fire));
  }
  platform::Result<std::string> bundlePath() override { return platform::mainBundlePath(); }
  bool claimSoleAgent() override { return ClaimSoleAgent(claim_); }
  bool tookOverFromAnotherAgent() override { return std::exchange(claim_.tookOver, false); }
  std::optional<std::int64_t> minuteEvaluatedByLastHolder() override {
    return std::exchange(claim_.lastHolderMinute, std::nullopt);
  }
  void recordEvaluatedMinute(std::int64_t minute) override { RecordEvaluatedMinute(claim_, minute); }
  platform::ExecutableOnDisk executableOnDisk() override { return platform::mainExecutableOnDisk(); }
  platform::Error restartInUpgradedExecutable(std::int64_t evaluated) override {
    return restartHandingOn(WithEvaluatedMinute(platform::applicationArguments(), evaluated));
  }
  std::optional<std::int64_t> minuteEvaluatedBeforeStart() override {
    return EvaluatedMinuteOption(platform::applicationArguments());
  }
  void endAgent() override { platform::RunLoop::main().stop(); }
  bool watchJobEnds(std::function<void(const platform::ChildEnd&)> ended) override {
    platform::RunLoop::main().watchChildEnds(std::move(ended));
    return true;
  }
  void handOnRunningJobs(std::string text) override { handOn_ = std::move(text); }
  std::optional<std::string> runningJobsHandedOn() override {
    // Read once and taken out, so that no job inherits it.
    const char* text = std::getenv(kRunningJobsVariable);
    if (text == nullptr) return std::nullopt;
    std::string copy(text);
    ::unsetenv(kRunningJobsVariable);
    return copy;
  }

private:
  /// Put into the environment only for the exec, which keeps it; out again
  /// when the exec fails, so that no job inherits it.
  platform::Error restartHandingOn(const std::vector<std::string>& arguments) {
    if (!handOn_.empty()) ::setenv(kRunningJobsVariable, handOn_.c_str(), 1);
    platform::Error failure = platform::restartApplication(arguments);
    ::unsetenv(kRunningJobsVariable);
    return failure;
  }

  SoleAgentClaim claim_;  // its lock held for the agent's life
  std::string handOn_;
};

}  // namespace

std::unique_ptr<PDSystem> MakeDefaultSystem() { return std::make_unique<DefaultSystem>(); }

// ---------------------------------------------------------------------------
// The delegate and its minute tick
// ---------------------------------------------------------------------------

PDAppDelegate::PDAppDelegate()
    : ownedSystem_(MakeDefaultSystem()),
      system_(*ownedSystem_),
      runningJobs_([this](std::chrono::nanoseconds interval, std::function<void()> fire) {
        system_.armOneShotTimer(interval, std::move(fire));
      }) {
  watchJobs();
}

PDAppDelegate::PDAppDelegate(PDSystem& system)
    : system_(system), runningJobs_([this](std::chrono::nanoseconds interval, std::function<void()> fire) {
        system_.armOneShotTimer(interval, std::move(fire));
      }) {
  watchJobs();
}

/// From the start, so that the jobs that the executable before an upgrade
/// started are collected with their names, their ends before the first tick
/// included.
void PDAppDelegate::watchJobs() {
  watchingJobs_ = system_.watchJobEnds([this](const platform::ChildEnd& end) {
    try {
      runningJobs_.ended(end);
    } catch (...) {  // no memory for the line: the end goes unlogged, the agent runs on
    }
  });
  if (!watchingJobs_) return;
  if (const std::optional<std::string> folder = DorvaneApplicationSupportPath())
    runningJobs_.setSchedule(platform::outsideText(*folder + "/schedule.plist"));
  if (const std::optional<std::string> handedOn = system_.runningJobsHandedOn())
    runningJobs_.takeOver(*handedOn, system_.bootTimeNow());
}

void PDAppDelegate::applicationDidFinishLaunching() {
  evaluatedBeforeStart_ = system_.minuteEvaluatedBeforeStart();
  const std::optional<std::string> folder = DorvaneApplicationSupportPath();
  const std::string schedule = folder ? platform::outsideText(*folder + "/schedule.plist") : std::string();
  WriteLogLine(AgentStartedLine(PENDREL_VERSION, folder ? std::optional<std::string_view>(schedule) : std::nullopt));
  loadSchedule();
}

platform::Result<std::string> MainApplicationPath(const std::string& agentBundle, const std::string& executableName) {
  std::vector<std::string> components = platform::pathComponents(agentBundle);
  // Fewer components would leave a relative path, to be resolved against the
  // working folder: no such bundle can hold the main application.
  if (components.size() < 4 || components.front() != "/")
    return platform::Error{"the agent's bundle " + agentBundle + " lies in no product bundle", 0};
  components.resize(components.size() - 3);
  components.push_back("MacOS");
  components.push_back(executableName);
  return platform::pathFromComponents(components);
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

/// The tick's hour and minute, which a start line names a run by.
platform::LocalTimeFields TickMinute(const CurrentTimeFields& current) {
  platform::LocalTimeFields minute;
  // The fields as TickTimeFields orders them: minute, hour, ...
  std::from_chars(current[0].data(), current[0].data() + current[0].size(), minute.minute);
  std::from_chars(current[1].data(), current[1].data() + current[1].size(), minute.hour);
  return minute;
}

/// Starts every job of the schedule that is due at `current`, without
/// waiting for any, and logs each start. The launch path is worked out at the
/// first start and serves the rest of the tick. With `running`, each start
/// is kept there until its end, and a start while the job's previous run
/// still runs says so.
void startDueJobs(PDSystem& system, const Schedule& schedule, const std::string& schedulePath,
                  const CurrentTimeFields& current, ServerType type, RunningJobs* running) {
  const std::string executableName = AppNameByServerType(type).value_or("");
  const std::string scheduleText = platform::outsideText(schedulePath);
  if (running) running->setSchedule(scheduleText);
  std::optional<LaunchTarget> target;
  for (const ScheduledJob& job : schedule.jobs) {
    if (!TimeExpressionMatches(SplitTimeExpression(job.time), current)) continue;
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
      const auto previous = running->started(*started, RunningJob{name, system.bootTimeNow(), TickMinute(current)});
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
    unusableSchedule_ = NothingLogged{};
    return std::move(*schedule);
  }
  // ENOTDIR: an entry in the way of the folders, which the tick treats as a
  // folder that could not be made, holding no file.
  if (schedule.error().code == ENOENT || schedule.error().code == ENOTDIR) {
    unusableSchedule_ = NothingLogged{};
    return std::nullopt;
  }
  const std::optional<platform::FileVersion> found = platform::fileVersion(path);
  const LoggedSchedule version = found ? LoggedSchedule(*found) : LoggedSchedule(VersionGone{});
  if (unusableSchedule_ != version) {
    const std::string file = platform::outsideText(path);
    WriteLogLine(ScheduleUnreadableLine(file, platform::outsideText(schedule.error().message)));
    unusableSchedule_ = version;
  }
  return std::nullopt;
}

/// The steps of one tick before the next timer: the server type, one
/// instant's time fields, the schedule read afresh, the due jobs started,
/// the jobs due in minutes that no tick evaluated since `previous` logged.
/// Nothing is kept from one tick to the next but what readSchedule keeps and
/// the clocks of the last tick.
void PDAppDelegate::runTick(const TickClocks& start, const std::optional<TickClocks>& previous) {
  const ServerType type = GetServerTypeForCurrentApp();
  const TickTimeFields fields(start.local);
  const CurrentTimeFields current = fields.view();

  // A missing or unusable file is a schedule without jobs.
  const std::optional<std::string> folder = DorvaneApplicationSupportFolder();
  if (!folder) return;
  const std::string schedulePath = *folder + "/schedule.plist";
  std::optional<Schedule> schedule = readSchedule(schedulePath);
  if (schedule) startDueJobs(system_, *schedule, schedulePath, current, type, watchingJobs_ ? &runningJobs_ : nullptr);
  // After the starts, which a long gap must not hold up.
  if (schedule && previous && !schedule->jobs.empty()) {
    const UnevaluatedMinutes missed = MinutesBetweenTicks(
        *previous, start, [this](platform::Instant instant) { return system_.localTimeFields(instant); });
    LogMissedJobs(*schedule, platform::outsideText(schedulePath), missed);
  }

  // The heap keeps what a tick freed for reuse. After a big schedule, or one
  // refused partway, that is more than the idle agent should hold: it goes
  // back to the system (tick_memory, 100,000 jobs in XML: 8 MB left after
  // the tick without this, 244 kB with it). Not after every tick: handing
  // back a small schedule's pages costs a 1,000-job tick about 1 ms more
  // (tick_bench), for some 120 kB.
  schedule.reset();
#if defined(__GLIBC__)
  if (::mallinfo2().fordblks > (1u << 20)) ::malloc_trim(0);
#endif
}

void PDAppDelegate::followExecutable(std::int64_t evaluated) {
  if (restartFailed_) return;
  platform::log(platform::LogPriority::info,
                "the agent's executable was replaced (an upgrade); this agent goes on in the new one");
  if (watchingJobs_) system_.handOnRunningJobs(runningJobs_.handOverText());
  const platform::Error failure = system_.restartInUpgradedExecutable(evaluated);
  platform::log("error: cannot go on in the replaced executable: " + platform::outsideText(failure.message) +
                "; this agent runs on as it is");
  restartFailed_ = true;
}

void PDAppDelegate::loadSchedule() {
  // Server type: without one there is nothing to start, now or later.
  if (GetServerTypeForCurrentApp() == 0) {
    platform::log("error: unknown app type");
    return;
  }

  // Only the agent that holds its schedule's lock ticks. The claim may wait
  // for another agent to end, so the minute is read after it.
  const std::chrono::nanoseconds beforeClaim = system_.monotonicNow();
  const bool sole = system_.claimSoleAgent();
  // An agent that took over from one that ended starts with the next minute:
  // the one that ended has most likely evaluated this one already (all but
  // in the first second of a minute, before its tick).
  const bool tookOver = system_.tookOverFromAnotherAgent();
  // An agent that ended in this minute (a restart by hand, a crash and its
  // restart) has recorded whether it evaluated the minute.
  const std::optional<std::int64_t> lastHolderMinute = system_.minuteEvaluatedByLastHolder();
  // The minutes that went by while another agent held the lock were that
  // agent's to evaluate, not missed: a claim that waited forgets the last
  // tick, as a new agent knows none.
  if (system_.monotonicNow() - beforeClaim > std::chrono::seconds(5)) lastTick_.reset();

  // Removed (the package was), the agent has nothing left to run for: the
  // jobs it would start belong to a product that is going away.
  const platform::ExecutableOnDisk executable = system_.executableOnDisk();
  if (executable == platform::ExecutableOnDisk::removed) {
    platform::log(platform::LogPriority::info, "the agent's executable was removed; this agent ends");
    system_.endAgent();
    return;
  }

  // Whatever goes wrong in a tick (no memory included) ends that tick only:
  // the next one is armed all the same.
  TickClocks start;
  start.wall = system_.now();
  start.monotonic = system_.monotonicNow();
  start.bootTime = system_.bootTimeNow();
  start.local = system_.localTimeFields(start.wall);
  const std::int64_t minute = std::chrono::floor<std::chrono::minutes>(start.wall.time_since_epoch()).count();
  const bool evaluatedBefore =
      tookOver || (evaluatedBeforeStart_ && *evaluatedBeforeStart_ >= minute) || lastHolderMinute == minute;
  evaluatedBeforeStart_.reset();
  // The minute counts as evaluated even when its tick fails or may start
  // nothing (both say why), so that the next tick does not report it as
  // missed.
  const std::optional<TickClocks> previous = std::exchange(lastTick_, start);
  try {
    if (sole && !evaluatedBefore) runTick(start, previous);
  } catch (const std::exception& e) {
    platform::log(platform::LogPriority::error, std::string("error in the minute tick: ") + e.what());
  } catch (...) {
    platform::log(platform::LogPriority::error, "error in the minute tick");
  }
  if (sole) system_.recordEvaluatedMinute(minute);
  // Replaced (an upgrade), the agent goes on in the new executable, after
  // its tick and before the next: no minute is lost, and the new one is told
  // which minute was evaluated so that it starts none of its jobs again.
  if (executable == platform::ExecutableOnDisk::replaced) followExecutable(minute);

  // Next tick: one second after the next turn of the minute, or at once
  // (one second) when the minute turned while this tick ran, so that the new
  // minute is still evaluated.
  const platform::LocalTimeFields end = system_.localTimeFields(system_.now());
  const double interval = end.minute == start.local.minute ? static_cast<double>(61 - end.second) : 1.0;
  system_.armOneShotTimer(std::chrono::duration<double>(interval), [this] { loadSchedule(); });
}
