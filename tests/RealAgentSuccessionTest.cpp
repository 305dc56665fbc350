// Real agents that follow one another on one schedule, at real minute turns:
// a restart before or after the tick, a takeover before the holder's tick, a
// restart inside a long tick, a lock file removed while held. In every case
// each due minute starts its jobs once or names them missed, never twice.
// Each test waits for a real minute turn (label "slow"); the same rules with
// injected clocks, and the rows that need hours, are in AgentSuccessionTest.
#include "tests/support/AgentScene.h"
#include "tests/support/ScheduleFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

const std::string kLockName = "com.kelvra.DorvanePG12.Pendrel.lock";

/// Sleeps until `second` (fractional) of the next minute.
void SleepUntilNextMinuteAt(std::chrono::milliseconds second) {
  const auto next = std::chrono::ceil<std::chrono::minutes>(std::chrono::system_clock::now() + 1ms);
  std::this_thread::sleep_until(next + second);
}

bool HasLineWith(const AgentProcess& agent, const std::string& text) {
  const std::vector<std::string> lines = agent.allLogLines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

/// Whether nobody holds the lock at `path` (none there counts as free).
bool LockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // and with it the lock just taken
  return free;
}

/// Ends `agent` with `signal` and waits until its lock is free: a job it was
/// starting holds a copy of the lock's descriptor between its fork and its
/// exec, for a moment after the agent has gone.
void Kill(AgentBeside& agent, const Scene& scene, int signal) {
  ::kill(agent.pid(), signal);
  ASSERT_TRUE(WaitFor([&] { return agent.agent->exitStatus().has_value(); }, 30s));
  ASSERT_TRUE(WaitFor([&] { return LockIsFree(scene.productFolder() + "/" + kLockName); }, 10s));
}

class RealAgentSuccessionTest : public SceneTest {
protected:
  void SetUp() override {
    SceneTest::SetUp();
    ::setenv("HOME", scene.home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", scene.dataHome.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", scene.runtime().c_str(), 1);
  }
  Scene scene;
};

// Rows: the first agent ends (SIGTERM or SIGKILL) in the minute of its tick,
// after it, or in the next minute before any tick; the next agent, started
// at once, starts the job of the minute the first evaluated never again, and
// of a minute the first did not evaluate once.
TEST_F(RealAgentSuccessionTest, ARestartBeforeOrAfterTheTickStartsEachMinuteOnce) {
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  const struct {
    const char* why;
    int signal;
    bool beforeNextTick;  // ended at second 0.3 of the next minute
    std::size_t startsOfTheNext;
  } cases[] = {
      {"stopped after its tick", SIGTERM, false, 0},
      {"killed after its tick", SIGKILL, false, 0},
      {"killed before the next minute's tick", SIGKILL, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ForgetLastAgent(scene.dataHome);
    const auto minute = WaitForTimeLeftInMinute(20s);
    AgentBeside first(scene, std::string("first-") + c.why);
    ASSERT_TRUE(WaitFor([&] { return first.starts().size() == 1; }, 30s));
    if (c.beforeNextTick) SleepUntilNextMinuteAt(300ms);
    Kill(first, scene, c.signal);
    AgentBeside next(scene, std::string("next-") + c.why);
    EXPECT_TRUE(WaitForIdle(next.pid(), 30s));
    // A started job reports itself a moment after the agent's tick.
    EXPECT_EQ(WaitFor([&] { return next.starts().size() == c.startsOfTheNext; }, 2s), true);
    if (c.startsOfTheNext == 0) std::this_thread::sleep_for(500ms);
    if (!c.beforeNextTick) ExpectSameMinute(minute);
    EXPECT_EQ(first.starts().size(), 1u);
    EXPECT_EQ(next.starts().size(), c.startsOfTheNext);
    EXPECT_THAT(next.agent->allLogLines(), Not(Contains(HasSubstr("missed job"))));
    EXPECT_THAT(next.agent->logLines(), IsEmpty());
  }
}

// A second agent beside the first waits; the first killed before its tick
// of the next minute, the waiting one's tick of that minute takes over and
// starts its job once; a waiting agent still ends at once on SIGTERM.
TEST_F(RealAgentSuccessionTest, AWaitingAgentTakesOverAtItsNextTickAndMissesNothing) {
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  WaitForTimeLeftInMinute(20s);
  AgentBeside first(scene, "first");
  ASSERT_TRUE(WaitFor([&] { return first.starts().size() == 1; }, 30s));
  AgentBeside next(scene, "next"), terminated(scene, "term");
  for (const AgentBeside* waiting : {&next, &terminated}) {
    EXPECT_TRUE(WaitFor([&] { return HasLineWith(*waiting->agent, "this one waits for it to end"); }, 30s));
    EXPECT_TRUE(WaitForIdle(waiting->pid(), 30s));
  }
  ::kill(terminated.pid(), SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return terminated.agent->exitStatus().has_value(); }, 30s));
  EXPECT_TRUE(WIFSIGNALED(*terminated.agent->exitStatus()));

  SleepUntilNextMinuteAt(300ms);
  // Not waited for past its end: the waiting agent's tick is what takes the lock.
  ::kill(first.pid(), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return first.agent->exitStatus().has_value(); }, 30s));
  ASSERT_TRUE(WaitFor([&] { return next.starts().size() == 1; }, 30s))
      << ::testing::PrintToString(next.agent->allLogLines());
  EXPECT_TRUE(HasLineWith(*next.agent, "the other agent has ended; this one runs for schedule " + scene.schedulePath()));
  EXPECT_TRUE(WaitForIdle(next.pid(), 30s));
  EXPECT_EQ(first.starts().size(), 1u);
  EXPECT_EQ(next.starts().size(), 1u);
  EXPECT_THAT(next.agent->allLogLines(), Not(Contains(HasSubstr("missed job"))));
  EXPECT_THAT(terminated.starts(), IsEmpty());
}

// The first agent killed among the starts of a long tick: the next one,
// started at once in that minute, starts none of its jobs again and names
// each of them missed ("interrupted"); no job ever starts twice.
TEST_F(RealAgentSuccessionTest, AnAgentKilledInsideItsTickLeavesNoJobToStartTwice) {
  std::vector<JobEntry> jobs;
  for (int i = 0; i < 400; ++i)
    jobs.push_back({"job" + std::to_string(i), "* * * * *", std::vector<std::string>{"--job" + std::to_string(i)}});
  WriteSchedule(scene.dataHome, ScheduleXml(jobs));
  const auto minute = WaitForTimeLeftInMinute(30s);
  AgentBeside first(scene, "first");
  ASSERT_TRUE(WaitFor([&] { return first.starts().size() >= 20; }, 20s));
  Kill(first, scene, SIGKILL);
  AgentBeside next(scene, "next");
  ASSERT_TRUE(WaitFor([&] { return HasLineWith(*next.agent, "missed job job399"); }, 20s))
      << ::testing::PrintToString(next.agent->allLogLines());
  ExpectSameMinute(minute);
  EXPECT_THAT(next.starts(), IsEmpty());
  std::map<std::string, int> started;
  for (const ReportedStart& start : first.starts()) ++started[start.argv.back()];
  for (const auto& [argument, count] : started) EXPECT_EQ(count, 1) << argument;
  EXPECT_LT(started.size(), jobs.size());
  EXPECT_TRUE(HasLineWith(*next.agent, "(interrupted)"));
}

// The lock file removed while its holder runs, and a second agent started in
// that minute: the second takes a new lock file and starts nothing of the
// minute the record names; the holder sees its file gone before its next
// tick and waits; the second starts the next minute's job once.
TEST_F(RealAgentSuccessionTest, ALockFileRemovedWhileHeldStartsNoMinuteTwice) {
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  const auto minute = WaitForTimeLeftInMinute(20s);
  AgentBeside first(scene, "first");
  ASSERT_TRUE(WaitFor([&] { return first.starts().size() == 1; }, 30s));
  fs::remove(scene.productFolder() + "/" + kLockName);
  AgentBeside second(scene, "second");
  EXPECT_TRUE(WaitForIdle(second.pid(), 30s));
  std::this_thread::sleep_for(500ms);  // as long as a started job takes to report itself
  ExpectSameMinute(minute);
  EXPECT_THAT(second.starts(), IsEmpty());

  ASSERT_TRUE(WaitFor([&] { return second.starts().size() == 1; }, 75s));
  EXPECT_TRUE(WaitFor([&] { return HasLineWith(*first.agent, "this one waits for it to end"); }, 30s));
  EXPECT_EQ(first.starts().size(), 1u);
  EXPECT_THAT(first.agent->logLines(), IsEmpty());
  EXPECT_THAT(second.agent->logLines(), IsEmpty());
}

// An upgrade that leaves a cut file where the agent's executable was (a
// copy half written, a disk that filled): the agent does not go on in it,
// says so once, and starts the next minute's job itself.
TEST_F(RealAgentSuccessionTest, AReplacementThatDoesNotRunIsNotGoneOnIn) {
  WriteSchedule(scene.dataHome, EveryMinute("--due"));
  WaitForTimeLeftInMinute(20s);
  AgentBeside agent(scene, "agent");
  ASSERT_TRUE(WaitFor([&] { return agent.starts().size() == 1; }, 30s));
  const std::string executable = scene.bundle.agentExecutable;
  const std::string whole = ReadWholeFile(executable);
  {
    std::ofstream(executable + ".new", std::ios::binary) << whole.substr(0, whole.size() / 3);
    fs::permissions(executable + ".new", fs::perms(0755));
    fs::rename(executable + ".new", executable);
  }
  ASSERT_TRUE(WaitFor([&] { return agent.starts().size() == 2; }, 75s));
  EXPECT_TRUE(WaitForIdle(agent.pid(), 30s));
  EXPECT_TRUE(agent.agent->alive());
  const std::vector<std::string> errors = agent.agent->logLines();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(agent.agent->allLogLines());
  EXPECT_THAT(errors[0], HasSubstr(" is cut short: its headers lie past its end; this agent runs on as it is until another file replaces it"));
}

}  // namespace
