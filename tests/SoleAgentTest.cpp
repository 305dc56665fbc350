// The real agent binary: one agent per user and product, and the command
// line that answers without starting the agent.
#include "Pendrel/PDAppDelegate.h"

#include "platform/Log.h"
#include "tests/support/AgentScene.h"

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
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

const std::string kAgentID = "com.kelvra.DorvanePG12.Pendrel";

std::string EveryMinute(const std::string& argument) {
  return ScheduleXml({{"every", "* * * * *", std::vector<std::string>{argument}}});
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

// In this process: where the lock lies, and what a claim says.
TEST(SoleAgentClaimTest, TheLockLiesInTheRuntimeFolderElseInTheProductDataFolder) {
  TempHome home;
  EXPECT_EQ(InstanceLockPath(), ProductDataFolder(home.dataHome()) + "/" + kAgentID + ".lock");
  EXPECT_TRUE(fs::is_directory(ProductDataFolder(home.dataHome())));
  const std::string runtime = home.root() + "/run";
  fs::create_directory(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(InstanceLockPath(), runtime + "/" + kAgentID + ".lock");
}

TEST(SoleAgentClaimTest, ASecondClaimIsRefusedWithOneLineAndAnUnusableFolderRunsUnguarded) {
  TempHome home;
  std::vector<std::string> lines;
  platform::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
  std::optional<platform::InstanceLock> first, second;
  EXPECT_TRUE(ClaimSoleAgent(first));
  EXPECT_TRUE(first.has_value());
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_FALSE(ClaimSoleAgent(second));
  EXPECT_FALSE(second.has_value());
  EXPECT_THAT(lines, ElementsAre("error: another agent runs for " + kAgentID + " (pid " + std::to_string(::getpid()) +
                                 "); this one ends"));
  first.reset();
  EXPECT_TRUE(ClaimSoleAgent(second));

  // No runtime folder and a file where the data folder would be: the agent
  // says so once and runs, since no lock is better than no agent. The tick
  // reports the folder itself; this line adds only that the guard is off.
  TempHome broken;
  fs::create_directories(broken.home() + "/.local");
  std::ofstream(broken.dataHome()) << "in the way";
  lines.clear();
  std::optional<platform::InstanceLock> unguarded;
  EXPECT_TRUE(ClaimSoleAgent(unguarded));
  EXPECT_FALSE(unguarded.has_value());
  EXPECT_THAT(lines, ElementsAre("error: no folder for the lock of " + kAgentID + "; running without it"));
}

TEST_F(SoleAgentTest, ASecondAgentOfTheUserAndProductLeavesHavingStartedNothing) {
  Scene scene;
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  scene.start();
  ASSERT_TRUE(WaitFor([&] { return scene.starts().size() == 1; }, std::chrono::seconds(10)));

  // The same user and product (HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR as
  // the first one's), a working folder of its own to tell its starts apart.
  const std::string secondWork = scene.root() + "/second";
  fs::create_directories(secondWork);
  AgentRun second(scene.bundle.agentExecutable, secondWork, {});
  EXPECT_TRUE(ExitedWith(second.waitForExit(std::chrono::seconds(10)), 0));
  const std::string said = second.err();
  EXPECT_THAT(said, HasSubstr("error: another agent runs for " + kAgentID + " (pid " +
                              std::to_string(scene.agent->pid()) + ")"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // Every launch is logged, started or failed: its one line says the second
  // agent tried none.
  EXPECT_FALSE(fs::exists(secondWork + "/report.txt")) << "the second agent started a job";
  EXPECT_EQ(scene.starts().size(), 1u);
  EXPECT_TRUE(scene.agent->alive());
  EXPECT_THAT(scene.lines(), IsEmpty());
  EXPECT_TRUE(fs::exists(scene.runtime() + "/" + kAgentID + ".lock"));

  // Once the first has gone, the next agent takes over and starts the
  // minute's jobs again, as a restart does.
  scene.agent.reset();
  AgentRun third(scene.bundle.agentExecutable, secondWork, {});
  EXPECT_TRUE(
      WaitFor([&] { return ReadReportedStarts(secondWork + "/report.txt").size() == 1; }, std::chrono::seconds(10)))
      << third.err();
  EXPECT_EQ(third.waitForExit(std::chrono::milliseconds(0)), std::nullopt);
}

TEST_F(SoleAgentTest, AgentsStartedTogetherStartTheMinutesJobsOnce) {
  Scene scene;
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  scene.start();  // sets the scene's environment for the others too
  std::vector<std::unique_ptr<AgentRun>> others;
  for (int i = 0; i < 3; ++i) {
    const std::string work = scene.root() + "/other" + std::to_string(i);
    fs::create_directories(work);
    others.push_back(std::make_unique<AgentRun>(scene.bundle.agentExecutable, work, std::vector<std::string>{}));
  }
  const auto starts = [&] {
    std::size_t count = scene.starts().size();
    for (int i = 0; i < 3; ++i)
      count += ReadReportedStarts(scene.root() + "/other" + std::to_string(i) + "/report.txt").size();
    return count;
  };
  const auto running = [&] {
    std::size_t count = scene.agent->alive() ? 1 : 0;
    for (const auto& other : others) count += other->waitForExit(std::chrono::milliseconds(0)) ? 0 : 1;
    return count;
  };
  // Until one runs and its start is there; the ones that left tried no
  // launch (each would log a line of it), so no start comes later.
  EXPECT_TRUE(WaitFor([&] { return running() == 1 && starts() >= 1; }, std::chrono::seconds(10)));
  for (int i = 0; i < 3; ++i) {
    const std::optional<int> status = others[i]->waitForExit(std::chrono::milliseconds(0));
    if (!status) continue;
    EXPECT_TRUE(ExitedWith(status, 0));
    const std::string said = others[i]->err();
    EXPECT_THAT(said, HasSubstr("error: another agent runs for " + kAgentID));
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(running(), 1u);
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
      [&] { return scene.starts().size() == 1 && ReadReportedStarts(otherRoot + "/work/report.txt").size() == 1; },
      std::chrono::seconds(10)))
      << mysql.err();
  EXPECT_THAT(ReadReportedStarts(otherRoot + "/work/report.txt")[0].argv, ElementsAre(other.mainExecutable, "--mysql"));
  // Past its claim (it started its job), it waits for its next tick.
  EXPECT_TRUE(WaitForIdle(mysql.pid(), std::chrono::seconds(10)));
  EXPECT_EQ(mysql.waitForExit(std::chrono::milliseconds(0)), std::nullopt) << mysql.err();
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
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    const char* printed;
  } cases[] = {
      {"--version",
       {"--version"},
       "Pendrel " PENDREL_VERSION " (Dorvane for PostgreSQL, com.kelvra.DorvanePG12.Pendrel)\n"},
      {"--help", {"--help"}, "Usage: Pendrel [--help | --version]\n"},
      {"after an argument passed over", {"-psn_0_42", "--version"}, "Pendrel " PENDREL_VERSION " ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AgentRun run(scene.bundle.agentExecutable, scene.work(), c.arguments);
    EXPECT_TRUE(ExitedWith(run.waitForExit(std::chrono::seconds(10)), 0));
    EXPECT_THAT(run.out(), StartsWith(c.printed));
    EXPECT_EQ(run.err(), "");
  }
  // They have left, with nothing on standard error: no launch was tried.
  EXPECT_TRUE(scene.starts().empty()) << "a job started";
  EXPECT_FALSE(fs::exists(scene.runtime() + "/" + kAgentID + ".lock")) << "the agent ran";

  // Any other argument is passed over: the agent runs as without one.
  AgentRun agent(scene.bundle.agentExecutable, scene.work(), {"--frobnicate", "-v"});
  EXPECT_TRUE(WaitFor([&] { return scene.starts().size() == 1; }, std::chrono::seconds(10))) << agent.err();
  EXPECT_EQ(agent.waitForExit(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
