// Several real agents side by side, each in a home, product bundle and
// working folder of its own, for tests that wait for the agent's second tick
// and would rather wait once for all their cases.
#pragma once

#include "tests/support/AgentProcess.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace testing_support {

/// The main application's name in the PostgreSQL build.
inline constexpr char kMainName[] = "Dorvane for PostgreSQL";

/// One agent's world: <root>/home, a product bundle under <root> with the
/// built agent and the stand-in main application (ReportChild) or a copy of
/// `mainSource` (none when empty), and <root>/work
/// as its working folder, where the stand-in main application reports.
class Scene {
  TempFolder dir_;  // first: everything else lies in it

public:
  Scene();
  explicit Scene(const std::string& mainSource);
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string home() const { return root() + "/home"; }
  std::string work() const { return root() + "/work"; }
  /// The scene's own XDG_RUNTIME_DIR, private to it as a session's is.
  std::string runtime() const { return root() + "/run"; }
  std::string companyFolder() const { return dataHome + "/Quorvex"; }
  std::string productFolder() const { return ProductDataFolder(dataHome); }
  std::string schedulePath() const { return productFolder() + "/schedule.plist"; }

  /// Lets another user reach the scene and report into its working folder.
  void openToEveryone() const;

  /// Starts the agent with HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR set to
  /// this scene's (the runtime folder owned by `runAs` when given); `inChild`
  /// as AgentProcess takes it.
  void start(std::optional<uid_t> runAs = std::nullopt, const std::function<void()>& inChild = {});
  std::vector<ReportedStart> starts() const { return ReadReportedStarts(work() + "/report.txt"); }
  std::vector<std::string> lines() const { return agent->logLines(); }

  /// The per-user data folder given to the agent; may be changed before start.
  std::string dataHome;
  FakeBundle bundle;
  std::unique_ptr<AgentProcess> agent;
};

/// Another agent of a scene's bundle, started with the environment in force
/// now, in a working folder of its own (<root>/<name>, open to everyone when
/// it runs as another user) so that its starts are told apart.
class AgentBeside {
public:
  AgentBeside(const Scene& scene, const std::string& name, std::optional<uid_t> runAs = std::nullopt);
  std::vector<ReportedStart> starts() const { return ReadReportedStarts(work + "/report.txt"); }
  pid_t pid() const { return agent->pid(); }

  std::string work;
  std::unique_ptr<AgentProcess> agent;
};

/// Restores HOME and XDG_DATA_HOME after the scenes' changes, and gives each
/// test the umask 022 of a usual login.
class SceneTest : public ::testing::Test {
protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

private:
  TempHome guard_;
  mode_t oldMask_ = 022;
};

/// The two real-time signals that glibc keeps ignored for its own threads
/// (32 and 33), as bits of a SigIgn mask.
inline constexpr unsigned long long kGlibcInternalSignals = (1ull << 31) | (1ull << 32);

/// How the agent's standard error leads nowhere.
enum class StandardErrorKind {
  pipeNeverRead,      // a pipe of one page whose reader never reads
  pipeWithoutReader,  // a pipe whose read end is closed
};

/// A pipe for an agent's standard error, kept as `kind` says while it lives.
class StandardErrorPipe {
public:
  explicit StandardErrorPipe(StandardErrorKind kind);
  ~StandardErrorPipe();
  StandardErrorPipe(const StandardErrorPipe&) = delete;
  StandardErrorPipe& operator=(const StandardErrorPipe&) = delete;
  /// For inChild: makes the pipe the child's standard error.
  void becomeStandardError() const;

private:
  int read_ = -1, write_ = -1;
};

/// StartWithStandardError - Writes a schedule of `failing` jobs without a
/// command ("a0000", ...), each one error line, and then the job "last"
/// started with "--last", all due every minute, and starts the scene's agent
/// with `pipe` as its standard error.
void StartWithStandardError(Scene& scene, const StandardErrorPipe& pipe, int failing);

/// The wall clock's current minute.
std::chrono::sys_time<std::chrono::minutes> ThisMinute();

/// WaitForTimeLeftInMinute - Returns the current minute once at least
/// `needed` is left of it, sleeping into the next minute (to its second 2,
/// past the agents' tick) when less is. A test whose assertions hold only
/// within one minute (an agent evaluates each minute once) calls it before
/// its first agent starts, and ExpectSameMinute before those assertions.
std::chrono::sys_time<std::chrono::minutes> WaitForTimeLeftInMinute(std::chrono::seconds needed);

/// ExpectSameMinute - Fails the test, saying why, when the minute is no
/// longer `minute`: the assertions that follow would then prove nothing.
void ExpectSameMinute(std::chrono::sys_time<std::chrono::minutes> minute);

/// Returns at a second of the minute no later than 40, sleeping into the next
/// minute when needed, so that a first tick started now and the changes after
/// it end well before the second tick.
void WaitForAnEarlySecond();

/// The instant of the second tick, one second after the next turn of the
/// minute. Fails the test when the changes made since the first tick came so
/// close to it that they might race with it.
std::chrono::system_clock::time_point NextTickAfterChanges();

/// The time from now until `extra` past `instant`, for WaitFor.
std::chrono::milliseconds UntilAfter(std::chrono::system_clock::time_point instant, std::chrono::seconds extra);

/// Expects "error when launching <path>: ..." with `reason` in it.
void ExpectLaunchError(const std::string& line, const std::string& path, const std::string& reason);

/// The user ID of "nobody" (65534 when the password database has none).
uid_t NobodyUserId();

/// Every entry below `folder`, as sorted paths relative to it.
std::vector<std::string> EntriesBelow(const std::string& folder);

/// PlantDecoys - Plants, in a working folder, what a product data folder
/// joined onto the empty path and a relative launch path would reach; the
/// entries below `work` afterwards.
std::vector<std::string> PlantDecoys(const std::string& work);

}  // namespace testing_support
