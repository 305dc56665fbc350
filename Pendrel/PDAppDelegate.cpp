#include "Pendrel/PDAppDelegate.h"

#include "Pendrel/Schedule.h"
#include "Pendrel/TimeExpression.h"
#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserFolders.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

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
  if (platform::Result<void> made = platform::createDirectories(path); !made) {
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
  if (!platform::exists(path)) (void)platform::createDirectories(path);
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
  bool claimSoleAgent() override {
    if (ClaimSoleAgent(instanceLock_)) return true;
    platform::RunLoop::main().stop();
    return false;
  }

private:
  std::optional<platform::InstanceLock> instanceLock_;  // held for the agent's life
};

}  // namespace

std::unique_ptr<PDSystem> MakeDefaultSystem() { return std::make_unique<DefaultSystem>(); }

// ---------------------------------------------------------------------------
// The delegate and its minute tick
// ---------------------------------------------------------------------------

PDAppDelegate::PDAppDelegate() : ownedSystem_(MakeDefaultSystem()), system_(*ownedSystem_) {}

PDAppDelegate::PDAppDelegate(PDSystem& system) : system_(system) {}

void PDAppDelegate::applicationDidFinishLaunching() {
  if (system_.claimSoleAgent()) loadSchedule();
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

TickTimeFields::TickTimeFields(const platform::LocalTimeFields& local)
    : texts_{std::to_string(local.minute), std::to_string(local.hour), std::to_string(local.dayOfMonth),
             std::to_string(local.month), std::to_string(local.weekday - 1)} {}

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

/// Starts every job of the schedule (the tick keeps only the due ones),
/// without waiting for any, and logs each start. The launch path is worked
/// out at the first start and serves the rest of the tick.
void startJobs(PDSystem& system, const Schedule& schedule, const std::string& schedulePath, ServerType type) {
  const std::string executableName = AppNameByServerType(type).value_or("");
  const std::string scheduleText = platform::outsideText(schedulePath);
  std::optional<LaunchTarget> target;
  for (const ScheduledJob& job : schedule.jobs) {
    const std::string name = platform::outsideText(job.name);
    platform::LogFields fields{.job = name, .schedule = scheduleText};
    if (!job.command) {
      platform::log(platform::LogPriority::error, "error in job " + name + ": no command", fields);
      continue;
    }
    if (!target) target = launchTarget(system, executableName);
    if (!target->reason.empty()) {
      platform::log(platform::LogPriority::error,
                    "error when launching " + platform::outsideText(target->path) + ": " +
                        platform::outsideText(target->reason) + " (job " + name + ")",
                    fields);
      continue;
    }
    platform::Result<pid_t> started = system.launch({
        .path = target->path,
        .arguments = CommandArguments(*job.command),
        .environment = schedule.environment,
    });
    if (!started) {
      platform::log(platform::LogPriority::error,
                    "error when launching " + platform::outsideText(target->path) + ": " +
                        platform::outsideText(started.error().message) + " (job " + name + ")",
                    fields);
      continue;
    }
    fields.pid = *started;
    platform::log(platform::LogPriority::info, "started job " + name + " (pid " + std::to_string(*started) + ")",
                  fields);
  }
}

}  // namespace

void PDAppDelegate::loadSchedule() {
  // 1. Server type: without one there is nothing to start, now or later.
  const ServerType type = GetServerTypeForCurrentApp();
  if (type == 0) {
    platform::log("error: unknown app type");
    return;
  }

  // 2. Current time fields, from one instant.
  const platform::LocalTimeFields start = system_.localTimeFields(system_.now());
  const TickTimeFields fields(start);
  const CurrentTimeFields current = fields.view();

  // 3. Schedule, read afresh at every tick. Every job is tested against the
  // same fields as it is read, and only due ones are kept, so a big schedule
  // costs little more than its file. A missing or unreadable file is a
  // schedule without jobs.
  const JobFilter isDue = [&current](const ScheduledJob& job) {
    return TimeExpressionMatches(SplitTimeExpression(job.time), current);
  };
  const std::optional<std::string> folder = DorvaneApplicationSupportFolder();
  const std::string schedulePath = folder ? *folder + "/schedule.plist" : std::string();
  std::optional<Schedule> schedule = folder ? ReadScheduleFile(schedulePath, isDue) : std::nullopt;

  // 4. Due jobs start without being waited for. The schedule's memory goes
  // back to the system as it is dropped, so the agent idles at its own size,
  // whatever the schedule's.
  if (schedule) {
    startJobs(system_, *schedule, schedulePath, type);
    schedule.reset();
  }

  // 5. Next tick: one second after the next turn of the minute, or at once
  // (one second) when the minute turned while this tick ran, so that the new
  // minute is still evaluated.
  const platform::LocalTimeFields end = system_.localTimeFields(system_.now());
  const double interval = end.minute == start.minute ? static_cast<double>(61 - end.second) : 1.0;
  system_.armOneShotTimer(std::chrono::duration<double>(interval), [this] { loadSchedule(); });
}
