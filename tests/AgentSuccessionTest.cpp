// An agent that follows another one never evaluates a minute twice and
// names every minute that none evaluated: after a restart before, during or
// after a tick, a takeover, an upgrade and across boots, everything derives
// from the one record of the last evaluated minute. Driven through the
// scripted system, whose store keeps the record in memory; the record file
// itself and real agents are in SoleAgentTest and RealAgentSuccessionTest.
#include "Pendrel/EvaluatedRecord.h"
#include "Pendrel/PDAppDelegate.h"
#include "tests/support/LoggedFields.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TickFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

using namespace testing_support;
using namespace std::chrono_literals;
using F = LogLineField;
using ::testing::ElementsAre;
using OnDisk = platform::ExecutableOnDisk;

namespace {

std::int64_t MinuteOf(platform::Instant at) {
  return std::chrono::floor<std::chrono::minutes>(at.time_since_epoch()).count();
}

const std::string kBoot = "0123456789abcdef0123456789abcdef";

/// A record written at `at` by `agent`, in boot `boot`, with clocks that ran
/// with the wall clock (`slept`: the boot-time clock ran that much ahead of
/// the monotonic one since).
RecordOnDisk Recorded(platform::Instant at, bool startsDone, pid_t agent, const std::string& boot = kBoot) {
  EvaluatedRecord record;
  record.minute = MinuteOf(at);
  record.startsDone = startsDone;
  record.agent = agent;
  record.boot = boot;
  record.clocks.wall = at;
  record.clocks.monotonic = at.time_since_epoch();
  record.clocks.bootTime = at.time_since_epoch();
  record.clocks.local = platform::localTimeFields(at);
  return {.state = RecordOnDisk::State::read, .record = record, .why = {}};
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
      if (record.priority == platform::LogPriority::info && !record.message.starts_with("started job ") &&
          !record.message.starts_with("agent started"))
        out.push_back(record.message);
    return out;
  }
  /// The missed lines' reasons and counts, "REASON xN".
  std::vector<std::string> missed() const {
    std::vector<std::string> out;
    for (const platform::LogRecord& record : records)
      if (NumberField(record, F::missed) > 0) out.push_back(Field(record, F::reason) + " x" + Field(record, F::missed));
    return out;
  }
};

// Rows: where the last agent left the record (or none) when this one starts
// at kWednesday (10:00:30): how many jobs start in that minute, which
// minutes are named missed and why, and that the next minute runs in every
// case.
TEST_F(AgentSuccessionTest, EveryMinuteStartsOnceOrIsNamed) {
  const pid_t other = ::getpid() + 1, self = ::getpid();
  const platform::Instant now = kWednesday;
  const struct {
    const char* why;
    RecordOnDisk onDisk;
    std::size_t atStart;
    std::vector<std::string> missed;
  } cases[] = {
      {"the schedule's first agent", {}, 1, {}},
      {"restart after the tick of this minute", Recorded(now - 29s, true, other), 0, {}},
      {"restart during the tick of this minute: its jobs are named, never started again",
       Recorded(now - 29s, false, other),
       0,
       {"interrupted x1"}},
      {"restart before the tick: the minute before was the last", Recorded(now - 60s, true, other), 1, {}},
      {"takeover from an agent hung or stopped for three minutes", Recorded(now - 240s, true, other), 1,
       {"no-agent x3"}},
      {"the same agent, late by three minutes (a re-exec'd one too)", Recorded(now - 240s, true, self), 1,
       {"late x3"}},
      {"the last tick was in another boot", Recorded(now - 240s, true, other, std::string(32, 'f')), 1,
       {"another-boot x3"}},
      {"the last tick's boot is unknown", Recorded(now - 240s, true, other, ""), 1, {"another-boot x3"}},
      {"interrupted three minutes ago, then nothing", Recorded(now - 240s, false, other), 1,
       {"interrupted x1", "no-agent x3"}},
      {"a record from the future (the clock went back)", Recorded(now + 3600s, true, other), 1, {}},
      {"an unreadable record: this minute may have run",
       {.state = RecordOnDisk::State::unreadable, .record = {}, .why = "it holds no record"},
       0,
       {"unknown x1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    system = FakeSystem();
    system.boot = kBoot;
    system.onDiskRecord = c.onDisk;
    system.nows = {now, now, now + 31s, now + 31s};
    records.clear();
    PDAppDelegate delegate(system);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(system.launches.size(), c.atStart);
    EXPECT_EQ(missed(), c.missed);
    // The record now says this minute was evaluated, and its starts done.
    ASSERT_EQ(system.onDiskRecord.state, RecordOnDisk::State::read);
    EXPECT_EQ(system.onDiskRecord.record.minute, MinuteOf(now));
    EXPECT_TRUE(system.onDiskRecord.record.startsDone);
    for (const EvaluatedRecord& record : system.stored) {
      EXPECT_EQ(record.agent, self);
      EXPECT_EQ(record.boot, kBoot);
    }
    ASSERT_THAT(system.armedIntervals, ElementsAre(31.0));
    auto next = std::move(system.armedCallback);
    next();
    EXPECT_EQ(system.launches.size(), c.atStart + 1) << "the next minute runs in every case";
    EXPECT_EQ(missed(), c.missed) << "and nothing more is named";
  }
}

// The record is written before the starts, marked so, and once they are
// made: an agent that ends among them leaves "starting" behind, which the
// next one reports and never starts again. A minute with nothing due is
// written once.
TEST_F(AgentSuccessionTest, TheRecordIsWrittenBeforeTheStartsAndOnceTheyAreMade) {
  const struct {
    const char* why;
    const char* time;
    std::vector<bool> writes;  // startsDone of each write
  } cases[] = {
      {"a job due", "* * * * *", {false, true}},
      {"nothing due", "59 23 * * *", {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteSchedule(home.dataHome(), ScheduleXml({{"job", c.time, std::vector<std::string>{"go"}}}));
    system = FakeSystem();
    std::vector<std::size_t> launchesAtWrite;
    tickAt(kWednesday);
    std::vector<bool> writes;
    for (const EvaluatedRecord& record : system.stored) writes.push_back(record.startsDone);
    EXPECT_EQ(writes, c.writes);
  }
}

TEST_F(AgentSuccessionTest, EachTickLooksAtTheExecutableOnDisk) {
  const std::string replaced = "the agent's executable was replaced (an upgrade); this agent goes on in the new one";
  const std::string missing =
      "the agent's executable is missing; this tick starts nothing, and this agent ends if it is still missing at "
      "the next tick";
  const struct {
    const char* why;
    std::vector<OnDisk> onDisk;  // at each of two ticks
    std::size_t launches;
    int restarts;
    bool ended;
    std::vector<std::string> notes, errors;
  } cases[] = {
      {"the same file: ordinary ticks", {OnDisk::same, OnDisk::same}, 2, 0, false, {}, {}},
      {"cannot be told: ordinary ticks", {OnDisk::unknown, OnDisk::unknown}, 2, 0, false, {}, {}},
      // The scripted restart returns, as a failed one does: the agent runs on.
      {"replaced: the minute's jobs, then a restart, said once",
       {OnDisk::replaced, OnDisk::replaced},
       2,
       1,
       false,
       {replaced},
       {"error: cannot go on in the replaced executable: execv: Exec format error; this agent runs on as it is until "
        "another file replaces it"}},
      // An upgrade that unlinks, then writes the new file.
      {"missing for a moment: that tick starts nothing, the agent goes on",
       {OnDisk::removed, OnDisk::same},
       1,
       0,
       false,
       {missing},
       {}},
      {"missing at two ticks in a row: the agent ends",
       {OnDisk::removed, OnDisk::removed},
       0,
       0,
       true,
       {missing, "the agent's executable was removed; this agent ends"},
       {}},
      {"gone with its folder: the package was removed, the agent ends at once",
       {OnDisk::uninstalled, OnDisk::same},
       0,
       0,
       true,
       {"the agent's executable was removed; this agent ends"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    system = FakeSystem();
    records.clear();
    lines.clear();
    PDAppDelegate delegate(system);
    system.onDisk = c.onDisk[0];
    tick(kWednesday, kWednesday, &delegate);
    system.onDisk = c.onDisk[1];
    if (!system.ended) tick(kWednesday + 60s, kWednesday + 60s, &delegate);
    EXPECT_EQ(system.launches.size(), c.launches);
    EXPECT_EQ(system.restarts, c.restarts);
    EXPECT_EQ(system.armedIntervals.size(), c.ended ? (c.onDisk[0] == OnDisk::removed ? 1u : 0u) : 2u);
    EXPECT_EQ(system.ended, c.ended);
    EXPECT_EQ(notes(), c.notes);
    EXPECT_EQ(lines, c.errors);
  }
}

// A replacement that cannot be gone on in (half written, not runnable) is
// said once; another file put in its place is tried again.
TEST_F(AgentSuccessionTest, AFailedUpgradeIsTriedAgainWhenAnotherFileReplacesIt) {
  system.onDisk = OnDisk::replaced;
  PDAppDelegate delegate(system);
  tick(kWednesday, kWednesday, &delegate);
  tick(kWednesday + 60s, kWednesday + 60s, &delegate);
  EXPECT_EQ(system.restarts, 1);
  system.version->size += 1000;  // the rest of the file written
  tick(kWednesday + 120s, kWednesday + 120s, &delegate);
  EXPECT_EQ(system.restarts, 2);
  EXPECT_EQ(system.launches.size(), 3u) << "every minute ran meanwhile";
  EXPECT_EQ(lines.size(), 2u);
}

// The replacement's --version answers after ticks have gone on: each of
// them ran as any other, none asked again, and the answer, restart or
// refusal, came once; a refused file is tried again only when another one
// replaces it.
TEST_F(AgentSuccessionTest, TicksGoOnWhileAReplacementsCheckAwaitsItsAnswer) {
  const struct {
    const char* why;
    std::optional<platform::Error> refusal;
    int restarts;
    std::string error;
  } cases[] = {
      {"an agent's answer: the restart", std::nullopt, 1, "execv: Exec format error"},
      {"no answer within its time", platform::Error{"it does not run: X: no answer within 5000 ms", ETIMEDOUT}, 0,
       "it does not run: X: no answer within 5000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    system = FakeSystem();
    records.clear();
    lines.clear();
    system.onDisk = OnDisk::replaced;
    system.answerLater = true;
    PDAppDelegate delegate(system);
    tick(kWednesday, kWednesday, &delegate);
    tick(kWednesday + 60s, kWednesday + 60s, &delegate);
    EXPECT_EQ(system.checks, 1);
    EXPECT_EQ(system.launches.size(), 2u) << "a tick during the check starts its jobs";
    EXPECT_EQ(system.armedIntervals.size(), 2u);
    EXPECT_EQ(notes().size(), 1u) << "the replacement is said once";
    EXPECT_TRUE(lines.empty());
    ASSERT_TRUE(system.pendingCheck);
    std::exchange(system.pendingCheck, nullptr)(c.refusal);
    EXPECT_EQ(system.restarts, c.restarts);
    EXPECT_EQ(lines, std::vector<std::string>{"error: cannot go on in the replaced executable: " + c.error +
                                              "; this agent runs on as it is until another file replaces it"});
    tick(kWednesday + 120s, kWednesday + 120s, &delegate);
    EXPECT_EQ(system.checks, 1) << "the same file asked again";
    system.version->size += 1000;
    tick(kWednesday + 180s, kWednesday + 180s, &delegate);
    EXPECT_EQ(system.checks, 2) << "another file not asked";
    EXPECT_EQ(system.launches.size(), 4u);
  }
}

TEST(EvaluatedRecordTest, ARecordReadsBackAsWritten) {
  ::setenv("TZ", "Europe/Berlin", 1);
  RecordOnDisk written = Recorded(kWednesday, false, 4242);
  written.record.clocks.monotonic = 123456789ns;
  written.record.clocks.bootTime = 987654321ns;
  const std::string text = RecordText(written.record);
  EXPECT_EQ(text,
            "evaluated " + std::to_string(MinuteOf(kWednesday)) + " starting agent=4242 boot=" + kBoot +
                " wall=" + std::to_string(std::chrono::nanoseconds(kWednesday.time_since_epoch()).count()) +
                " monotonic=123456789 boottime=987654321 local=2026-12-16T11:00:30 weekday=" +
                std::to_string(written.record.clocks.local.weekday) + " offset=3600\n");
  EXPECT_EQ(ParseRecord(text), written.record);
  written.record.boot.clear();
  written.record.startsDone = true;
  EXPECT_EQ(ParseRecord(RecordText(written.record)), written.record) << "without a boot identity";
}

TEST(EvaluatedRecordTest, AnythingElseIsNoRecord) {
  ::setenv("TZ", "UTC", 1);
  const std::string good = RecordText(Recorded(kWednesday, true, 4242).record);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"Empty", ""},
      {"CutShort", good.substr(0, good.size() / 2)},
      {"NoLineEnd", good.substr(0, good.size() - 1)},
      {"TextAfter", good + "evaluated 1 done\n"},
      {"AnotherState", replaced(" done ", " ran ")},
      {"MinuteNotTheWallClocks", replaced("evaluated 2", "evaluated 3")},
      {"AgentZero", replaced("agent=4242", "agent=0")},
      {"BootNotHex", replaced("boot=0123", "boot=x123")},
      {"MonotonicNegative", replaced("monotonic=", "monotonic=-")},
      {"WeekdayEight", replaced("weekday=", "weekday=8")},
      {"OffsetPastADay", replaced("offset=0", "offset=90000")},
      {"HourPast23", replaced("T10:", "T25:")},
      {"GarbageBytes", std::string("\x00\xff evaluated", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseRecord(c.text), std::nullopt) << c.text;
  }
}

}  // namespace
