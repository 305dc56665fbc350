// The agent: product identity and data folder, and the application delegate
// that runs the minute tick and drops command files.
#pragma once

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
#include <variant>

class Schedule;
namespace platform::plist {
struct ReadSize;
}

// ---------------------------------------------------------------------------
// Product identity and data folder
// ---------------------------------------------------------------------------

/// The product variant: 1 MySQL, 2 PostgreSQL, 3 Oracle, 4 SQLite,
/// 5 SQL Server, 6 MariaDB, 50 the edition that names no single server;
/// 0 no known type.
using ServerType = std::int32_t;

/// The company folder's name, read afresh at every call of
/// CompanyApplicationSupportFolder. Initially "Quorvex".
extern std::string DORVANE_Company_Name;

/// GetServerTypeForCurrentApp - The server type fixed into this build.
ServerType GetServerTypeForCurrentApp();

/// The identity table. nullopt for any code other than 1 to 6 and 50.
///   AppNameByServerType(2)   => "Dorvane for PostgreSQL"
///   AppIDByServerType(1)     => "com.kelvra.Dorvane12"
///   AppIDByServerType(50)    => "com.kelvra.DorvaneOmnia12"
///   AppNameByServerType(7)   => nullopt
std::optional<std::string> AppNameByServerType(ServerType type);
std::optional<std::string> AppFolderNameByServerType(ServerType type);
std::optional<std::string> AppIDByServerType(ServerType type);

/// CompanyApplicationSupportFolder - <application data folder>/<company name>,
/// created when no entry stands there; "" when the application data folder
/// cannot be found or the company folder cannot be created (the latter logs
/// "error when creating path %@: %@").
std::string CompanyApplicationSupportFolder();

/// DorvaneApplicationSupportFolder - <company folder>/Dorvane CC/<folder name>,
/// created when missing (a failed creation is not reported). nullopt when the
/// company folder failed: nothing is ever resolved against the working folder.
std::optional<std::string> DorvaneApplicationSupportFolder();

/// DorvaneApplicationSupportPath - Where DorvaneApplicationSupportFolder lies,
/// looked up without creating anything; nullopt without a home folder or a
/// known server type.
std::optional<std::string> DorvaneApplicationSupportPath();

// ---------------------------------------------------------------------------
// One agent per user and product
// ---------------------------------------------------------------------------

/// InstanceLockPath - The file whose lock the one agent of this user and
/// product holds: "<identifier>.Pendrel.lock" (the agent's own identifier,
/// so that agents of other server types run beside it) in runtimeFolder()
/// when there is one, else in the product data folder, made quietly when
/// missing (the tick reports a data folder that cannot be made). nullopt
/// when the build names no product or neither folder is there.
std::optional<std::string> InstanceLockPath();

/// ClaimSoleAgent - Takes the lock of InstanceLockPath() into `held`. False,
/// after one line ("error: another agent runs for <identifier> (pid N)"),
/// when another process holds it: this agent must then end before it starts
/// anything. True otherwise; when no lock can be had at all (no folder, an
/// open that fails), after one line saying so, since an agent that runs
/// unguarded is better than none.
bool ClaimSoleAgent(std::optional<platform::InstanceLock>& held);

// ---------------------------------------------------------------------------
// The application delegate
// ---------------------------------------------------------------------------

/// MainApplicationPath - The main executable that the agent in bundle
/// `agentBundle` starts: the product bundle's Contents/MacOS holds it, and
/// the agent's bundle lies two folders below that Contents folder.
///   ("/P/Contents/Library/LoginItems/Pendrel.app", "X") => "/P/Contents/MacOS/X"
/// An error for a relative path or one too short to lie in a product bundle.
platform::Result<std::string> MainApplicationPath(const std::string& agentBundle, const std::string& executableName);

/// What the tick needs of the system, so that tests can drive ticks at chosen
/// instants. Holds no state of the tick's.
class PDSystem {
public:
  virtual ~PDSystem() = default;
  virtual platform::Instant now() = 0;
  virtual platform::LocalTimeFields localTimeFields(platform::Instant instant) = 0;
  virtual platform::Result<pid_t> launch(const platform::LaunchOptions& options) = 0;
  virtual void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) = 0;
  /// The agent's own bundle path; an error when it cannot be found.
  virtual platform::Result<std::string> bundlePath() = 0;
  /// claimSoleAgent - Called once before the first tick: false when another
  /// agent of the user and product runs, and this one has ended its run loop
  /// so that the application returns (status 0) with nothing started. The
  /// default, for scripted systems, claims nothing and says true.
  virtual bool claimSoleAgent() { return true; }

  /// Whether the agent's executable on disk is still the one that runs; an
  /// upgrade replaces it, a removal takes it away. The default: the same.
  virtual platform::ExecutableOnDisk executableOnDisk() { return platform::ExecutableOnDisk::same; }
  /// restartInUpgradedExecutable - Replaces this agent, in the same process,
  /// by the executable now on disk, telling it that the minute `evaluated`
  /// (minutes since the epoch) has been evaluated. Returns only on failure.
  virtual platform::Error restartInUpgradedExecutable(std::int64_t /*evaluated*/) {
    return platform::Error{"no restart here", ENOSYS};
  }
  /// The minute that the agent this one replaced had evaluated last
  /// (restartInUpgradedExecutable), nullopt when it was started afresh.
  virtual std::optional<std::int64_t> minuteEvaluatedBeforeStart() { return std::nullopt; }
  /// endAgent - Ends the run loop: the application returns status 0, and no
  /// further tick runs.
  virtual void endAgent() {}
};

/// The real clock, launcher, main run loop and bundle.
std::unique_ptr<PDSystem> MakeDefaultSystem();

class PDAppDelegate final : public platform::ApplicationDelegate {
public:
  /// The delegate on the real system.
  PDAppDelegate();
  /// The delegate on `system`, which must outlive it.
  explicit PDAppDelegate(PDSystem& system);

  /// Runs the first tick at once, unless the system says that another agent
  /// of the user and product runs already.
  void applicationDidFinishLaunching() override;

  /// loadSchedule - One tick: server type, schedule, time fields, jobs,
  /// launches, next timer. Around it, the agent follows its executable on
  /// disk: removed, the agent ends without a tick; replaced (an upgrade), it
  /// restarts in the new one after the tick, and that one's first tick starts
  /// nothing of the minute evaluated.
  void loadSchedule();

  /// writeCmdFile - Drops `text` as the next numbered command file into the
  /// job folder shared with the main application. Failures are logged only.
  void writeCmdFile(std::string_view text);

  /// The window property: a reference that the delegate neither owns nor
  /// reads. Nothing in the agent sets it.
  platform::Window* window() const { return window_.load(); }
  void setWindow(platform::Window* window) { window_.store(window); }

  /// A schedule read whose tree counted more than this many bytes, whether
  /// the file was used or refused, has its memory handed back to the system
  /// after its tick.
  static constexpr std::size_t kKeptScheduleMemory = 1u << 20;

private:
  static void keepTickMemory();
  void runTick(const platform::LocalTimeFields& start);
  std::optional<Schedule> readSchedule(const std::string& path, platform::plist::ReadSize& size);
  void followExecutable(std::int64_t evaluated);

  std::unique_ptr<PDSystem> ownedSystem_;
  PDSystem& system_;
  std::atomic<platform::Window*> window_{nullptr};
  /// What was last logged about an unusable schedule file, so that each
  /// version of one is logged once: nothing since the last good read, a file
  /// gone before its version could be told, or this version of the file.
  struct NothingLogged {
    bool operator==(const NothingLogged&) const = default;
  };
  struct VersionGone {
    bool operator==(const VersionGone&) const = default;
  };
  using LoggedSchedule = std::variant<NothingLogged, VersionGone, platform::FileVersion>;
  LoggedSchedule unusableSchedule_;
  /// The minute that the agent before a restart into an upgraded executable
  /// evaluated: the first tick starts none of its jobs again.
  std::optional<std::int64_t> evaluatedBeforeStart_;
  bool restartFailed_ = false;  // said once; the agent runs on as it is
};
