// One agent per schedule: where its lock lies, what a claim says, agents of
// one schedule and of two, and the waiting agent that takes over; the
// command line that answers without starting the agent. Entries in the lock's
// way and other users are in SoleAgentEntriesTest.
#include "Pendrel/PDAppDelegate.h"

#include "platform/Log.h"
#include "tests/support/AgentScene.h"
#include "tests/support/FakeSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kAgentID = "com.kelvra.DorvanePG12.Pendrel";
const std::string kLockName = kAgentID + ".lock";

/// What a waiting agent says, once, before it sleeps.
std::string WaitingLine(const Scene& scene, pid_t holder) {
  return "another agent runs for schedule " + scene.schedulePath() + " (pid " + std::to_string(holder) +
         "); this one waits for it to end";
}


/// Whether the agent has logged a start: the line follows the launch at once.
bool HasStarted(const AgentProcess& agent) {
  const std::vector<std::string> lines = agent.allLogLines();
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("started job ", 0) == 0; });
}

bool HasLine(const AgentProcess& agent, const std::string& line) {
  const std::vector<std::string> lines = agent.allLogLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/// Expects `agent` asleep in its run loop until its next tick, having said
/// once that it waits, with no error and no start.
void ExpectWaiting(const AgentBeside& agent, const std::string& line) {
  EXPECT_TRUE(WaitFor([&] { return HasLine(*agent.agent, line); }, 10s))
      << ::testing::PrintToString(agent.agent->allLogLines());
  EXPECT_TRUE(WaitForIdle(agent.pid(), 10s));
  const std::vector<std::string> lines = agent.agent->allLogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << ::testing::PrintToString(lines);
  EXPECT_THAT(agent.agent->logLines(), IsEmpty());
  EXPECT_FALSE(HasStarted(*agent.agent));
  EXPECT_THAT(agent.starts(), IsEmpty());
}


/// The agent started with `arguments`, in `work`, its standard output and
/// error in <work>/stdout and <work>/stderr; ended and collected when the
/// object goes.
class AgentRun {
public:
  AgentRun(const std::string& executable, const std::string& work, const std::vector<std::string>& arguments)
      : work_(work) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open((work + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open((work + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (::chdir(work.c_str()) != 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(executable.c_str())};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(executable.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~AgentRun() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  /// The wait status once it has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    WaitFor(
        [&] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        timeout);
    return status_;
  }
  std::string out() const { return ReadWholeFile(work_ + "/stdout"); }
  std::string err() const { return ReadWholeFile(work_ + "/stderr"); }
  pid_t pid() const { return pid_; }

private:
  std::string work_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class SoleAgentTest : public SceneTest {};

// ---------------------------------------------------------------------------
// In this process: where the lock lies, and what a claim does
// ---------------------------------------------------------------------------

TEST(SoleAgentClaimTest, TheLockLiesBesideTheScheduleWhateverTheRuntimeFolder) {
  TempHome home;
  const std::string beside = ProductDataFolder(home.dataHome()) + "/" + kLockName;
  EXPECT_EQ(InstanceLockPath(), beside);
  const std::string runtime = home.root() + "/run";
  fs::create_directory(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(InstanceLockPath(), beside);
  // Another data folder guards another schedule.
  ::setenv("XDG_DATA_HOME", (home.root() + "/data2").c_str(), 1);
  EXPECT_EQ(InstanceLockPath(), ProductDataFolder(home.root() + "/data2") + "/" + kLockName);
}

TEST(SoleAgentClaimTest, AClaimHoldsItsFileAndClaimsAgainWhenTheFileIsGone) {
  TempHome home;
  std::vector<std::string> lines;
  platform::LogCapture capture([&](const platform::LogRecord& line) { lines.push_back(line.message); });
  const std::string path = *InstanceLockPath();
  SoleAgentClaim claim;
  ScheduleClaim first = ClaimSoleAgent(claim);
  EXPECT_TRUE(first.sole);
  EXPECT_TRUE(first.taken) << "the first claim reads the record";
  ASSERT_TRUE(claim.lock);
  EXPECT_EQ(platform::InstanceLock::acquire(path).error().code, EWOULDBLOCK);
  ScheduleClaim again = ClaimSoleAgent(claim);
  EXPECT_TRUE(again.sole);
  EXPECT_FALSE(again.taken) << "a claim that holds reads nothing";
  EXPECT_TRUE(claim.lock->isAt(path));

  // Removed by hand (or with the whole folder): another agent would lock a
  // new file, so this one claims the new file before its next tick, and
  // reads the record again, which another agent may have written meanwhile.
  const platform::Instant at{std::chrono::minutes(29613680)};
  const TickClocks clocks{
      .wall = at, .monotonic = 1s, .bootTime = 1s, .local = platform::localTimeFields(at), .boot = {}};
  RecordFile theirFile;
  MinuteRecord theirs(theirFile);
  ASSERT_TRUE(theirs.begin(clocks, 42, false, {}, [](const OwedSpan&) {}));
  fs::remove(path);
  ScheduleClaim retaken = ClaimSoleAgent(claim);
  EXPECT_TRUE(retaken.sole);
  EXPECT_TRUE(retaken.taken);
  RecordFile file;
  MinuteRecord record(file);
  record.reread();
  EXPECT_EQ(record.known().state, RecordOnDisk::State::read);
  EXPECT_EQ(record.known().record, theirs.known().record);
  EXPECT_TRUE(claim.lock->isAt(path));
  EXPECT_EQ(platform::InstanceLock::acquire(path).error().code, EWOULDBLOCK);
  EXPECT_THAT(lines, IsEmpty());
}

TEST(SoleAgentClaimTest, WithoutALockNoTickStartsAndTheReasonIsSaidOnce) {
  TempHome home;
  std::vector<std::string> lines;
  platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
  // A file where the product data folder should be: the tick finds no
  // schedule there, and the lock no folder.
  const std::string folder = ProductDataFolder(home.dataHome());
  fs::create_directories(fs::path(folder).parent_path());
  std::ofstream(folder) << "in the way";
  SoleAgentClaim claim;
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("error: no lock for schedule " + folder + "/schedule.plist: "));
  EXPECT_THAT(lines[0], HasSubstr("Not a directory; no job starts until there is one"));
  // Another reason is said in its turn: a folder where the lock file goes.
  fs::remove(folder);
  fs::create_directories(folder + "/" + kLockName);
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("a folder stands where a lock file goes: remove it (rm -r -- '"));
  fs::remove(folder + "/" + kLockName);
  EXPECT_TRUE(ClaimSoleAgent(claim).sole);
  EXPECT_EQ(lines.size(), 2u);
  // A claim that worked in between: the same reason, back, is said again.
  fs::remove(folder + "/" + kLockName);
  fs::create_directories(folder + "/" + kLockName);
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], lines[1]);
}

// A lock held elsewhere: one line for each holder that the lock file names,
// and one when the claim then takes it.
TEST(SoleAgentClaimTest, EachHolderIsSaidOnceAndTheTakeOverOnce) {
  TempHome home;
  std::vector<std::string> lines;
  platform::LogCapture capture([&](const platform::LogRecord& line) { lines.push_back(line.message); });
  const std::string path = *InstanceLockPath();
  const std::string schedule = ProductDataFolder(home.dataHome()) + "/schedule.plist";
  fs::create_directories(ProductDataFolder(home.dataHome()));
  std::optional<platform::InstanceLock> held = platform::InstanceLock::acquire(path).value();
  SoleAgentClaim claim;
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  std::ofstream(path) << "4242\n";  // as another holder writes it
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  EXPECT_FALSE(ClaimSoleAgent(claim).sole);
  held.reset();
  EXPECT_TRUE(ClaimSoleAgent(claim).sole);
  EXPECT_TRUE(ClaimSoleAgent(claim).sole);
  const std::string waits = "another agent runs for schedule " + schedule + " (pid ";
  EXPECT_THAT(lines, ElementsAre(waits + std::to_string(::getpid()) + "); this one waits for it to end",
                                 waits + "4242); this one waits for it to end",
                                 "the other agent has ended; this one runs for schedule " + schedule));
}

// The tick asks before it reads the clock, and a refused claim starts
// nothing but arms the next tick, which asks again.
TEST(SoleAgentClaimTest, TheTickAsksFirstAndARefusalStartsNothing) {
  TempHome home;
  WriteSchedule(home.dataHome(), EveryMinute("--due"));
  struct ClaimingSystem : FakeSystem {
    std::vector<bool> answers{false, true};
    std::vector<std::size_t> clockReadsAtClaim;
    ScheduleClaim claimSchedule() override {
      clockReadsAtClaim.push_back(nowCalls);
      const bool answer = answers.front();
      answers.erase(answers.begin());
      if (!answer) return {.sole = false, .taken = false};
      return {.sole = true, .taken = true};
    }
  } system;
  system.nows = {UtcInstant(2026, 12, 17, 9, 0, 1)};
  platform::LogCapture quiet([](std::string_view) {});
  PDAppDelegate delegate(system);
  delegate.applicationDidFinishLaunching();
  const std::size_t clockReadsOfTheFirstTick = system.nowCalls;
  EXPECT_THAT(system.launches, IsEmpty());
  ASSERT_EQ(system.armedIntervals.size(), 1u);
  EXPECT_DOUBLE_EQ(system.armedIntervals[0], 60.0);
  system.armedCallback();
  EXPECT_EQ(system.launches.size(), 1u);
  EXPECT_THAT(system.clockReadsAtClaim, ElementsAre(0u, clockReadsOfTheFirstTick));
}

// ---------------------------------------------------------------------------
// Real agents of one schedule, and of two
// ---------------------------------------------------------------------------

TEST_F(SoleAgentTest, ASecondAgentOfTheScheduleWaitsWhateverItsRuntimeFolder) {
  Scene scene;
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  // One start in all holds only while the minute lasts: at the next tick the
  // first agent starts the job again.
  const auto minute = WaitForTimeLeftInMinute(20s);
  scene.start();  // the scene's HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR, for the others too
  ASSERT_TRUE(WaitFor([&] { return scene.starts().size() == 1; }, 10s));

  const std::string ownRuntime = scene.root() + "/run2";
  fs::create_directory(ownRuntime);
  fs::permissions(ownRuntime, fs::perms(0700));
  const struct {
    const char* why;
    std::optional<std::string> runtime;
  } cases[] = {
      {"without XDG_RUNTIME_DIR, as cron, su - or sudo -u start it", std::nullopt},
      {"with a runtime folder of its own", ownRuntime},
      {"with the first one's runtime folder", scene.runtime()},
  };
  std::vector<std::unique_ptr<AgentBeside>> seconds;
  for (const auto& c : cases) {
    if (c.runtime)
      ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    seconds.push_back(std::make_unique<AgentBeside>(scene, "second" + std::to_string(seconds.size())));
  }
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    ExpectWaiting(*seconds[i], WaitingLine(scene, scene.agent->pid()));
    EXPECT_FALSE(fs::exists(scene.root() + "/second" + std::to_string(i) + "/report.txt"));
  }
  ExpectSameMinute(minute);
  EXPECT_EQ(scene.starts().size(), 1u);
  EXPECT_TRUE(scene.agent->alive());
  EXPECT_THAT(scene.lines(), IsEmpty());
  // One lock, beside the schedule, that no other user can open.
  struct stat lock {};
  ASSERT_EQ(::lstat((scene.productFolder() + "/" + kLockName).c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_THAT(EntriesBelow(scene.runtime()), IsEmpty());
  EXPECT_THAT(EntriesBelow(ownRuntime), IsEmpty());
}

TEST_F(SoleAgentTest, AgentsOfTwoDataFoldersBothRun) {
  const struct {
    const char* why;
    bool runtime;
  } cases[] = {
      {"with one runtime folder for both", true},
      {"without XDG_RUNTIME_DIR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scene scene;
    const std::string otherData = scene.root() + "/data2";
    WriteSchedule(scene.dataHome, EveryMinute("--first"));
    WriteSchedule(otherData, EveryMinute("--second"));
    ::setenv("HOME", scene.home().c_str(), 1);
    if (c.runtime)
      ::setenv("XDG_RUNTIME_DIR", scene.runtime().c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_DATA_HOME", scene.dataHome.c_str(), 1);
    AgentBeside first(scene, "first");
    ::setenv("XDG_DATA_HOME", otherData.c_str(), 1);
    AgentBeside second(scene, "second");
    ASSERT_TRUE(WaitFor([&] { return !first.starts().empty() && !second.starts().empty(); }, 10s))
        << ::testing::PrintToString(second.agent->allLogLines());
    EXPECT_THAT(first.starts()[0].argv, ElementsAre(scene.bundle.mainExecutable, "--first"));
    EXPECT_THAT(second.starts()[0].argv, ElementsAre(scene.bundle.mainExecutable, "--second"));
    // Both past their first tick, in the run loop's wait, neither in the lock's.
    EXPECT_TRUE(WaitForIdle(first.pid(), 10s));
    EXPECT_TRUE(WaitForIdle(second.pid(), 10s));
    for (const AgentBeside* agent : {&first, &second})
      EXPECT_THAT(agent->agent->allLogLines(), Not(Contains(HasSubstr("another agent"))));
  }
}

// An agent of another server type holds a lock of its own name: both run and
// each starts its own product's job.
TEST_F(SoleAgentTest, AnAgentOfAnotherServerTypeRunsBeside) {
  Scene scene;
  WriteSchedule(scene.dataHome, EveryMinute("--postgresql"));
  const std::string otherRoot = scene.root() + "/mysql";
  const FakeBundle other =
      MakeFakeBundle(otherRoot, "Dorvane for MySQL", PENDREL_AGENT_TYPE1_EXE, PENDREL_REPORT_CHILD);
  const std::string otherFolder = scene.dataHome + "/Quorvex/Dorvane CC/Dorvane for MySQL";
  fs::create_directories(otherFolder);
  std::ofstream(otherFolder + "/schedule.plist") << EveryMinute("--mysql");
  fs::create_directories(otherRoot + "/work");

  scene.start();
  AgentRun mysql(other.agentExecutable, otherRoot + "/work", {});
  ASSERT_TRUE(WaitFor(
      [&] { return !scene.starts().empty() && !ReadReportedStarts(otherRoot + "/work/report.txt").empty(); },
      10s))
      << mysql.err();
  EXPECT_THAT(ReadReportedStarts(otherRoot + "/work/report.txt")[0].argv, ElementsAre(other.mainExecutable, "--mysql"));
  // Past its claim (it started its job), it waits for its next tick.
  EXPECT_TRUE(WaitForIdle(mysql.pid(), 10s));
  EXPECT_EQ(mysql.waitForExit(0ms), std::nullopt) << mysql.err();
  EXPECT_TRUE(scene.agent->alive());
  EXPECT_THAT(mysql.err(), Not(HasSubstr("error")));  // its start line only
  EXPECT_THAT(scene.lines(), IsEmpty());
}

TEST_F(SoleAgentTest, HelpAndVersionAnswerWithoutATick) {
  Scene scene;
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  ::setenv("HOME", scene.home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", scene.dataHome.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", scene.runtime().c_str(), 1);
  // Even while another agent holds the lock: they never wait for it.
  std::optional<platform::InstanceLock> held(
      platform::InstanceLock::acquire(scene.productFolder() + "/" + kLockName)
          .value());
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    const char* printed;
  } cases[] = {
      {"--version",
       {"--version"},
       "Pendrel " PENDREL_VERSION " (Dorvane for PostgreSQL, com.kelvra.DorvanePG12.Pendrel)\n"},
      {"--help", {"--help"}, "Usage: Pendrel [-h | --help | -V | --version]\n"},
      {"-h", {"-h"}, "Usage: Pendrel [-h | --help | -V | --version]\n"},
      {"-V", {"-V"}, "Pendrel " PENDREL_VERSION " ("},
      {"after an argument passed over", {"-psn_0_42", "--version"}, "Pendrel " PENDREL_VERSION " ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AgentRun run(scene.bundle.agentExecutable, scene.work(), c.arguments);
    EXPECT_TRUE(ExitedWith(run.waitForExit(10s), 0));
    EXPECT_THAT(run.out(), StartsWith(c.printed));
    EXPECT_EQ(run.err(), "");
  }
  // They have left, with nothing on standard error: no launch was tried.
  EXPECT_TRUE(scene.starts().empty()) << "a job started";
  held.reset();

  // Any other argument is passed over: the agent runs as without one.
  AgentRun agent(scene.bundle.agentExecutable, scene.work(), {"--frobnicate", "-v"});
  EXPECT_TRUE(WaitFor([&] { return !scene.starts().empty(); }, 10s)) << agent.err();
  EXPECT_EQ(agent.waitForExit(0ms), std::nullopt);
}

}  // namespace
