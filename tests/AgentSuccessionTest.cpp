// An agent that follows another one never evaluates a minute twice: after an
// upgrade (the agent follows its executable on disk, which an upgrade
// replaces and a removal takes away), after a takeover from an agent that
// ended and after a restart (the lock file's record of the last minute). Driven through the scripted system; the
// restart itself, in a real process, is platform_restart_test's.
#include "Pendrel/CommandLine.h"
#include "Pendrel/PDAppDelegate.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TickFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

using namespace testing_support;
using ::testing::ElementsAre;
using OnDisk = platform::ExecutableOnDisk;

namespace {

std::int64_t MinuteOf(platform::Instant at) {
  return std::chrono::floor<std::chrono::minutes>(at.time_since_epoch()).count();
}

class AgentSuccessionTest : public TickTest {
protected:
  void SetUp() override {
    TickTest::SetUp();
    WriteSchedule(home.dataHome(), ScheduleXml({{"every", "* * * * *", std::vector<std::string>{"go"}}}));
  }
  /// The informational lines other than job starts.
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const platform::LogRecord& record : records)
      if (record.priority == platform::LogPriority::info && !record.message.starts_with("started job "))
        out.push_back(record.message);
    return out;
  }
};

TEST_F(AgentSuccessionTest, EachTickLooksAtTheExecutableOnDisk) {
  const std::string replaced = "the agent's executable was replaced (an upgrade); this agent goes on in the new one";
  const struct {
    const char* why;
    OnDisk onDisk;
    std::size_t launches;
    std::vector<std::int64_t> restarts;  // the minutes handed on
    bool armed, ended;
    std::vector<std::string> notes, errors;
  } cases[] = {
      {"the same file: an ordinary tick", OnDisk::same, 1, {}, true, false, {}, {}},
      {"cannot be told: an ordinary tick", OnDisk::unknown, 1, {}, true, false, {}, {}},
      // The scripted restart returns, as a failed one does: the agent runs on.
      {"replaced: the minute's jobs, then a restart that hands the minute on",
       OnDisk::replaced,
       1,
       {MinuteOf(kWednesday)},
       true,
       false,
       {replaced},
       {"error: cannot go on in the replaced executable: execv: Exec format error; this agent runs on as it is"}},
      {"removed: nothing starts, no further tick",
       OnDisk::removed,
       0,
       {},
       false,
       true,
       {"the agent's executable was removed; this agent ends"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    system = FakeSystem();
    system.onDisk = c.onDisk;
    records.clear();
    lines.clear();
    tickAt(kWednesday);
    EXPECT_EQ(system.launches.size(), c.launches);
    EXPECT_EQ(system.restarts, c.restarts);
    EXPECT_EQ(!system.armedIntervals.empty(), c.armed);
    EXPECT_EQ(system.ended, c.ended);
    EXPECT_EQ(notes(), c.notes);
    EXPECT_EQ(lines, c.errors);
  }
}

TEST_F(AgentSuccessionTest, ARestartThatFailsIsSaidOnceAndTheAgentTicksOn) {
  system.onDisk = OnDisk::replaced;
  PDAppDelegate delegate(system);
  tick(kWednesday, kWednesday, &delegate);
  tick(kWednesday + std::chrono::seconds(31), kWednesday + std::chrono::seconds(31), &delegate);
  EXPECT_EQ(system.launches.size(), 2u);
  EXPECT_THAT(system.restarts, ElementsAre(MinuteOf(kWednesday)));
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_THAT(system.armedIntervals, ElementsAre(31.0, 60.0));
}

// The agent that an upgrade restarted evaluates none of the minute that the
// one before it evaluated, nor does one that took over from an agent that
// ended, nor one started after an agent that recorded this minute in the lock
// file (a restart by hand, a crash and its restart); all evaluate every
// minute after, and record each minute for the next agent.
TEST_F(AgentSuccessionTest, AnAgentThatFollowsAnotherSkipsOnlyTheMinuteEvaluatedBefore) {
  const platform::Instant nextMinute = kWednesday + std::chrono::seconds(31);
  const std::int64_t minute = MinuteOf(kWednesday);
  const struct {
    const char* why;
    std::optional<std::int64_t> evaluated;  // handed on by an upgrade's restart
    bool tookOver;
    std::optional<std::int64_t> lastHolder;  // recorded in the lock file
    std::size_t atStart;
  } cases[] = {
      {"started afresh", std::nullopt, false, std::nullopt, 1},
      {"restarted: this minute was evaluated", minute, false, std::nullopt, 0},
      {"restarted: the minute before was", minute - 1, false, std::nullopt, 1},
      {"took over from an agent that ended", std::nullopt, true, std::nullopt, 0},
      {"the last agent recorded this minute", std::nullopt, false, minute, 0},
      {"the last agent recorded the minute before", std::nullopt, false, minute - 1, 1},
      {"the last agent recorded a later minute (the clock went back)", std::nullopt, false, minute + 60, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    system = FakeSystem();
    system.evaluatedBeforeStart = c.evaluated;
    system.tookOver = c.tookOver;
    system.lastHolderMinute = c.lastHolder;
    system.nows = {kWednesday, kWednesday, nextMinute, nextMinute};
    PDAppDelegate delegate(system);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(system.launches.size(), c.atStart);
    ASSERT_THAT(system.armedIntervals, ElementsAre(31.0));
    auto next = std::move(system.armedCallback);
    next();
    EXPECT_EQ(system.launches.size(), c.atStart + 1) << "the next minute runs in every case";
    EXPECT_THAT(system.recordedMinutes, ElementsAre(minute, minute + 1));
  }
}

TEST(EvaluatedMinuteNoteTest, OnlyTheNoteAsRecordedNamesAMinute) {
  const struct {
    std::string_view note;
    std::optional<std::int64_t> minute;
  } cases[] = {
      {"evaluated 29613680", 29613680}, {"", std::nullopt},
      {"evaluated ", std::nullopt},     {"evaluated 12x", std::nullopt},
      {"evaluated  12", std::nullopt},  {"started 29613680", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EvaluatedMinuteOfNote(c.note), c.minute) << c.note;
}

TEST(CommandLineTest, TheEvaluatedMinuteHandedOnToTheRestartedAgent) {
  using Args = std::vector<std::string>;
  const struct {
    const char* why;
    Args arguments;
    std::optional<std::int64_t> minute;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"one", {"--evaluated-minute=29613680"}, 29613680},
      {"the last one counts", {"--evaluated-minute=1", "-x", "--evaluated-minute=2"}, 2},
      {"not a number", {"--evaluated-minute=12x"}, std::nullopt},
      {"empty", {"--evaluated-minute="}, std::nullopt},
      {"too big", {"--evaluated-minute=99999999999999999999"}, std::nullopt},
      {"a later bad one hides an earlier one", {"--evaluated-minute=5", "--evaluated-minute=x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(EvaluatedMinuteOption(c.arguments), c.minute);
  }
  // Each upgrade replaces the option: the command line never grows.
  EXPECT_THAT(WithEvaluatedMinute({"-psn_0_1", "--evaluated-minute=7"}, 8),
              ElementsAre("-psn_0_1", "--evaluated-minute=8"));
  EXPECT_THAT(WithEvaluatedMinute({}, 9), ElementsAre("--evaluated-minute=9"));
}

}  // namespace
