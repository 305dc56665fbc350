// An agent that follows another one never evaluates a minute twice and
// names every minute that none evaluated: after a restart before, during or
// after a tick, a takeover, an upgrade and across boots, everything derives
// from the one record of the last evaluated minute. Driven through the
// scripted system, whose store keeps the record in memory; the record file
// itself and real agents are in SoleAgentTest and RealAgentSuccessionTest.
#include "Pendrel/EvaluatedRecord.h"
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/LoggedFields.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TickFixture.h"
#include "tests/support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;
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
  record.clocks.boot = boot;
  record.clocks.wall = at;
  record.clocks.monotonic = at.time_since_epoch();
  record.clocks.bootTime = at.time_since_epoch();
  record.clocks.local = platform::localTimeFields(at);
  return {.state = RecordOnDisk::State::read, .record = record, .why = {}};
}

/// `disk` still owing the minute that `before` and `after` leave between
/// them (09:57 for the two below), for `reason`.
RecordOnDisk Owing(RecordOnDisk disk, platform::Instant before, platform::Instant after,
                   MissReason reason = MissReason::noAgent) {
  disk.record.owed.push_back({.reason = reason,
                              .from = Recorded(before, true, 1).record.clocks,
                              .to = Recorded(after, true, 1).record.clocks});
  return disk;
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
      {"a record that still owes a minute: named once, the minute's jobs started",
       Owing(Recorded(now - 60s, true, other), now - 240s, now - 120s),
       1,
       {"no-agent x1"}},
      {"the record of this minute, done, still owing: its agent ended while naming",
       Owing(Recorded(now - 29s, true, other), now - 240s, now - 120s),
       0,
       {"no-agent x1"}},
      {"interrupted, still owing: both named, the older first",
       Owing(Recorded(now - 29s, false, other), now - 240s, now - 120s),
       0,
       {"no-agent x1", "interrupted x1"}},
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
    EXPECT_THAT(system.onDiskRecord.record.owed, ::testing::IsEmpty()) << "all named";
    for (const EvaluatedRecord& record : system.stored) {
      EXPECT_EQ(record.agent, self);
      EXPECT_EQ(record.clocks.boot, kBoot);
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

// The record names what is still to be named from before the starts until
// after the names: an agent that ends anywhere in between leaves them to the
// next one. The first write comes before any start or name, the second after
// them all.
TEST_F(AgentSuccessionTest, WhatIsOwedStaysInTheRecordUntilItIsNamed) {
  const platform::Instant now = kWednesday;
  struct Write {
    bool startsDone;
    std::size_t owed, missedLines, launches;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
  system.onDiskRecord = Owing(Recorded(now - 240s, false, ::getpid() + 1), now - 600s, now - 480s);
  system.onStore = [&](const EvaluatedRecord& r) {
    writes.push_back({r.startsDone, r.owed.size(), missed().size(), system.launches.size()});
  };
  tickAt(now);
  EXPECT_EQ(writes, (std::vector<Write>{{false, 3, 0, 0}, {true, 0, 3, 1}}));
  EXPECT_EQ(missed(), (std::vector<std::string>{"no-agent x1", "interrupted x1", "no-agent x3"}));
}

// A record that cannot be written would let the next agent start the
// minute's jobs again: none starts, each due one is named missed
// (unrecorded), the error is said once for each reason, and what was owed is
// named all the same. A restart in the same minute reads the record as it
// was and starts nothing either; once the record can be written, the next
// minute's jobs start.
TEST_F(AgentSuccessionTest, ARecordThatCannotBeWrittenStartsNothingTwice) {
  const platform::Instant now = kWednesday;
  const std::string error =
      "error when writing the record of evaluated minutes: write /r: No space left on device; until it can be "
      "written no job starts, and the jobs due are named missed (unrecorded)";
  system.onDiskRecord = Owing(Recorded(now - 60s, true, ::getpid() + 1), now - 240s, now - 120s);
  system.failWrites = platform::Error{"write /r: No space left on device", ENOSPC};
  PDAppDelegate first(system);
  tick(now, now, &first);
  EXPECT_THAT(system.launches, ::testing::IsEmpty());
  EXPECT_EQ(missed(), (std::vector<std::string>{"unrecorded x1", "no-agent x1"}));
  EXPECT_THAT(lines, ElementsAre(error));
  tick(now + 60s, now + 60s, &first);
  EXPECT_THAT(system.launches, ::testing::IsEmpty());
  EXPECT_EQ(missed(), (std::vector<std::string>{"unrecorded x1", "no-agent x1", "unrecorded x1"}));
  EXPECT_THAT(lines, ElementsAre(error)) << "once for each reason";

  // Restarted in that minute: the record still says 09:59.
  records.clear();
  lines.clear();
  system.retake = true;
  PDAppDelegate second(system);
  tick(now + 80s, now + 80s, &second);
  EXPECT_THAT(system.launches, ::testing::IsEmpty());
  EXPECT_EQ(missed(), (std::vector<std::string>{"unrecorded x1", "no-agent x1", "no-agent x1"}));
  EXPECT_THAT(lines, ElementsAre(error));

  system.failWrites.reset();
  records.clear();
  tick(now + 120s, now + 120s, &second);
  EXPECT_EQ(system.launches.size(), 1u);
  EXPECT_THAT(missed(), ::testing::IsEmpty());
  EXPECT_EQ(system.onDiskRecord.record.minute, MinuteOf(now + 120s));
}

// A record that cannot be read (the store failed, not bytes that hold no
// record) may be intact: it is never written over. Until a read works, each
// tick starts nothing and names its due jobs (unknown); then the record read
// decides, and what it owed is named.
TEST_F(AgentSuccessionTest, ARecordThatCannotBeReadIsNeverWrittenOver) {
  const platform::Instant now = kWednesday;
  const RecordOnDisk intact = Owing(Recorded(now - 120s, true, ::getpid() + 1), now - 600s, now - 480s);
  system.onDiskRecord = intact;
  system.failReads = platform::Error{"open /r: Too many open files", EMFILE};
  PDAppDelegate delegate(system);
  tick(now, now, &delegate);
  tick(now + 60s, now + 60s, &delegate);
  EXPECT_THAT(system.launches, ::testing::IsEmpty());
  EXPECT_THAT(system.stored, ::testing::IsEmpty());
  EXPECT_EQ(missed(), (std::vector<std::string>{"unknown x1", "unknown x1"}));
  EXPECT_THAT(lines, ElementsAre("error when reading the record of evaluated minutes: open /r: Too many open files; "
                                 "until it can be read no job starts, and the jobs due are named missed (unknown)"));
  records.clear();
  system.failReads.reset();
  tick(now + 120s, now + 120s, &delegate);
  EXPECT_EQ(system.launches.size(), 1u);
  EXPECT_EQ(missed(), (std::vector<std::string>{"no-agent x1", "no-agent x3"}))
      << "what the record owed, and the minutes since it (two of them named unknown already), named at last";
  EXPECT_EQ(system.onDiskRecord.record.minute, MinuteOf(now + 120s));
}

// An agent killed (played: from then on nothing it does reaches the world)
// among the names of a gap of 20,000 jobs: the record it wrote before the
// names still owes the gap, and the next agent, started in that minute, names
// every job.
TEST_F(AgentSuccessionTest, AnAgentKilledWhileNamingAGapLeavesTheRestToTheNext) {
  constexpr int kJobs = 20'000;
  std::vector<JobEntry> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back({"j" + std::to_string(i), "1 10 * * *", std::vector<std::string>{"x"}});
  WriteSchedule(home.dataHome(), ScheduleXml(jobs));
  std::map<std::string, int> named;
  platform::LogCapture alive([&](const platform::LogRecord& r) {
    if (system.dead || NumberField(r, F::missed) == 0) return;
    EXPECT_EQ(Field(r, F::missedFirst), "2026-12-16 10:01 +0000");
    if (++named[Field(r, F::job)] == 1 && named.size() == kJobs / 2) system.dead = true;
  });
  system.onDiskRecord = Recorded(kWednesday, true, ::getpid() + 1);
  tickAt(kWednesday + 4min);
  EXPECT_EQ(named.size(), std::size_t{kJobs / 2});
  system.dead = false;
  system.retake = true;
  tickAt(kWednesday + 4min + 5s);
  EXPECT_EQ(named.size(), std::size_t{kJobs});
  EXPECT_THAT(system.launches, ::testing::IsEmpty());
  EXPECT_EQ(system.onDiskRecord.record.minute, MinuteOf(kWednesday + 4min));
  EXPECT_THAT(system.onDiskRecord.record.owed, ::testing::IsEmpty());
}

// Six agents in a row, each killed (played) at its first record of a minute
// starting or done, alternately, and started again five seconds later; a
// seventh runs on. Every job's every minute is started once, or named.
TEST_F(AgentSuccessionTest, ACrashLoopStartsEveryJobMinuteOnceOrNamesIt) {
  constexpr int kJobs = 50;
  std::vector<JobEntry> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back({"j" + std::to_string(i), "* * * * *", std::vector<std::string>{"j" + std::to_string(i)}});
  WriteSchedule(home.dataHome(), ScheduleXml(jobs));
  const platform::Instant first = UtcInstant(2026, 12, 16, 10, 0, 50);
  const auto label = [](platform::Instant t) { return LoggedLocalTime(platform::localTimeFields(t)); };
  const std::vector<std::string> minutes = {label(first), label(first + 1min), label(first + 2min)};
  std::map<std::pair<std::string, std::string>, int> started, named;  // (job, minute)
  platform::LogCapture alive([&](const platform::LogRecord& r) {
    if (system.dead || NumberField(r, F::missed) == 0) return;
    long long covered = 0;
    for (const std::string& m : minutes)
      if (m >= Field(r, F::missedFirst) && m <= Field(r, F::missedLast)) ++named[{Field(r, F::job), m}], ++covered;
    EXPECT_EQ(covered, NumberField(r, F::missed)) << r.message;
  });
  std::size_t seen = 0;
  const auto tickOf = [&](platform::Instant t, const std::function<void()>& run) {
    system.nows = {t, t};
    system.nowCalls = 0;
    run();
    for (; seen < system.launches.size(); ++seen) ++started[{system.launches[seen].arguments.at(0), label(t)}];
  };
  platform::Instant t = first;
  for (int k = 0; k < 6; ++k, t += 5s) {
    SCOPED_TRACE(k);
    const bool killedStarting = k % 2 == 0;
    system.dead = false;
    system.retake = true;
    system.onStore = [&, killedStarting](const EvaluatedRecord& r) {
      if (r.startsDone != killedStarting) system.dead = true;
    };
    PDAppDelegate agent(system);
    tickOf(t, [&] { agent.applicationDidFinishLaunching(); });
  }
  system.dead = false;
  system.retake = true;
  system.onStore = nullptr;
  PDAppDelegate last(system);
  tickOf(t, [&] { last.applicationDidFinishLaunching(); });
  tickOf(first + 71s, [&] { system.armedCallback(); });
  for (int i = 0; i < kJobs; ++i)
    for (const std::string& m : minutes) {
      const std::pair<std::string, std::string> key{"j" + std::to_string(i), m};
      SCOPED_TRACE(key.first + " at " + m);
      EXPECT_LE(started[key], 1);
      EXPECT_GE(started[key] + named[key], 1);
    }
  const std::pair<std::string, std::string> lastMinute{"j0", minutes[2]};
  EXPECT_EQ(started[lastMinute], 1) << "the seventh agent runs on";
}

// Spans owed past what the block holds (a long crash loop) are named, oldest
// first, before the record that forgets them is written; each one once.
TEST_F(AgentSuccessionTest, SpansPastTheBlockAreNamedBeforeTheRecordForgetsThem) {
  const platform::Instant now = kWednesday;
  RecordOnDisk disk = Recorded(now - 60s, true, ::getpid() + 1);
  for (int i = 0; i < 40; ++i)
    disk.record.owed.push_back(
        {.reason = MissReason::interrupted, .from = Recorded(now - 100min + i * 1min, false, 1).record.clocks, .to = {}});
  ASSERT_GT(RecordText(disk.record).size(), kRecordBlockSize);
  system.onDiskRecord = disk;
  std::vector<std::size_t> namedAtWrite;
  system.onStore = [&](const EvaluatedRecord& r) {
    EXPECT_LE(RecordText(r).size(), kRecordBlockSize);
    EXPECT_EQ(r.owed.empty() ? 40 : 40 - r.owed.size(), missed().size()) << "named before they are dropped";
    namedAtWrite.push_back(missed().size());
  };
  tickAt(now);
  EXPECT_EQ(missed(), std::vector<std::string>(40, "interrupted x1"));
  ASSERT_EQ(namedAtWrite.size(), 2u);
  EXPECT_GT(namedAtWrite[0], 0u);
  std::set<std::string> firsts;
  for (const platform::LogRecord& r : records) {
    if (NumberField(r, F::missed) == 0) continue;
    EXPECT_TRUE(firsts.insert(Field(r, F::missedFirst)).second) << Field(r, F::missedFirst) << " twice";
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
    // Replaced again while it is asked: the newer file is asked in its stead.
    system.version->size += 1000;
    tick(kWednesday + 240s, kWednesday + 240s, &delegate);
    EXPECT_EQ(system.checks, 3) << "a newer file waited for an older one's answer";
  }
}

TEST(EvaluatedRecordTest, ARecordReadsBackAsWritten) {
  ::setenv("TZ", "Europe/Berlin", 1);
  RecordOnDisk written = Recorded(kWednesday, false, 4242);
  written.record.clocks.monotonic = 123456789ns;
  written.record.clocks.bootTime = 987654321ns;
  const std::string line = "evaluated " + std::to_string(MinuteOf(kWednesday)) + " starting agent=4242 boot=" + kBoot +
                           " wall=" + std::to_string(std::chrono::nanoseconds(kWednesday.time_since_epoch()).count()) +
                           " monotonic=123456789 boottime=987654321 local=2026-12-16T11:00:30 weekday=" +
                           std::to_string(written.record.clocks.local.weekday) + " offset=3600\n";
  const std::string text = RecordText(written.record);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), line);
  EXPECT_THAT(text.substr(line.size()), ::testing::MatchesRegex("check [0-9a-f]{16}\n"));
  EXPECT_EQ(ParseRecord(text), written.record);
  EXPECT_EQ(ParseRecord(text + std::string(kRecordBlockSize - text.size(), '\0')), written.record)
      << "as the block on disk holds it";
  EXPECT_EQ(ParseRecord(line), written.record) << "as the agent before this form wrote it";
  written.record.clocks.boot.clear();
  written.record.startsDone = true;
  EXPECT_EQ(ParseRecord(RecordText(written.record)), written.record) << "without a boot identity";
  // What is still to be named: a minute alone and a gap, which come back
  // without the boot that only the first line carries.
  TickClocks before = Recorded(kWednesday - 10min, true, 1).record.clocks, after = written.record.clocks;
  before.boot.clear();
  after.boot.clear();
  written.record.owed = {{.reason = MissReason::interrupted, .from = before, .to = {}},
                         {.reason = MissReason::anotherBoot, .from = before, .to = after}};
  EXPECT_EQ(ParseRecord(RecordText(written.record)), written.record) << "with spans owed";
}

// A block that a crash tore, or garbled in any way, is no record: never an
// older minute.
TEST(EvaluatedRecordTest, ATornOrGarbledBlockIsNoRecord) {
  ::setenv("TZ", "UTC", 1);
  EvaluatedRecord record = Recorded(kWednesday, false, 4242).record;
  record.owed.push_back({.reason = MissReason::interrupted, .from = record.clocks, .to = {}});
  record.owed.back().from.boot.clear();
  const std::string text = RecordText(record);
  std::string older = RecordText(Recorded(kWednesday - 5min, true, 4242).record);
  older.resize(kRecordBlockSize, '\0');
  ASSERT_EQ(ParseRecord(text), record);
  const auto changed = [&](std::size_t at, char to) {
    std::string t = text;
    t[at] = to;
    return t;
  };
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"the new block's start over the older one's rest", text.substr(0, 150) + older.substr(150)},
      {"cut short in the owed line", text.substr(0, text.find("owed") + 20)},
      {"one digit of the minute changed", changed(text.find("agent=") + 6, '9')},
      {"one digit of the checksum changed", changed(text.size() - 2, text[text.size() - 2] == '0' ? '1' : '0')},
      {"no checksum", text.substr(0, text.find("check "))},
      {"something after the zeros", text + std::string(10, '\0') + "x"},
      {"an older block after the text", text + older.substr(0, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseRecord(c.bytes), std::nullopt);
    EXPECT_EQ(RecordOfBytes(c.bytes).state, RecordOnDisk::State::unreadable);
  }
}

TEST(EvaluatedRecordTest, AnythingElseIsNoRecord) {
  ::setenv("TZ", "UTC", 1);
  // The line alone, as the agent before the block wrote it: each field is
  // checked there as in a block.
  std::string good = RecordText(Recorded(kWednesday, true, 4242).record);
  good.resize(good.find('\n') + 1);
  ASSERT_TRUE(ParseRecord(good));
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
      {"OldLineWithZerosAfter", good + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseRecord(c.text), std::nullopt) << c.text;
  }
}

// The record file itself, beside the lock: written in place, read back at a
// claim; garbled on disk it reads as no record, and the tick then skips the
// current minute and names it; the form of the agent before is read too.
TEST(RecordFileTest, WhatTheFileHoldsIsWhatTheNextClaimDecidesFrom) {
  TempHome home;
  ::setenv("TZ", "UTC", 1);
  ASSERT_TRUE(DorvaneApplicationSupportFolder());
  const std::string path = *EvaluatedRecordPath();
  const TickClocks clocks = Recorded(kWednesday, true, 1).record.clocks;
  RecordFile file;
  MinuteRecord writer(file);
  writer.reread();
  EXPECT_EQ(writer.known().state, RecordOnDisk::State::none) << "a new file";
  ASSERT_TRUE(writer.begin(clocks, 4242, false, {}, [](const OwedSpan&) {}));
  EXPECT_EQ(fs::file_size(path), kRecordBlockSize);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  const std::string block = ReadWholeFile(path);

  const auto tickAfter = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    RecordFile again;
    MinuteRecord reader(again);
    reader.reread();
    return reader.decide(Recorded(kWednesday + 5s, true, 1).record.clocks, 4242, platform::localTimeFields);
  };
  std::string oldLine = RecordText(Recorded(kWednesday, false, 1).record);
  oldLine.resize(oldLine.find('\n') + 1);
  std::string garbled = block;
  garbled[block.find("agent=") + 6] = '7';
  const struct {
    const char* why;
    std::string bytes;
    bool evaluate;
    std::vector<MissReason> missed;
  } cases[] = {
      {"as written: this minute ran", block, false, {}},
      {"garbled: this minute may have run", garbled, false, {MissReason::unknown}},
      {"cut short", block.substr(0, 100), false, {MissReason::unknown}},
      {"longer than a block", block + "x", false, {MissReason::unknown}},
      {"the line of the agent before, starting", oldLine, false, {MissReason::interrupted}},
      {"empty: the first agent", "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const MinuteDecision decision = tickAfter(c.bytes);
    {
      // Whatever the next agent found, its write leaves one block.
      RecordFile next;
      MinuteRecord writes(next);
      writes.reread();
      EXPECT_TRUE(writes.begin(clocks, 4242, false, {}, [](const OwedSpan&) {}));
      EXPECT_EQ(ReadWholeFile(path), block);
    }
    EXPECT_EQ(decision.evaluate, c.evaluate);
    std::vector<MissReason> reasons;
    for (const OwedSpan& span : decision.missed) reasons.push_back(span.reason);
    EXPECT_EQ(reasons, c.missed);
  }
}

// A record file removed from outside while its agent holds it is made again
// at the next write: a later claim finds the record, not nothing.
TEST(RecordFileTest, ARecordFileRemovedIsWrittenAgain) {
  TempHome home;
  ::setenv("TZ", "UTC", 1);
  ASSERT_TRUE(DorvaneApplicationSupportFolder());
  const std::string path = *EvaluatedRecordPath();
  RecordFile file;
  MinuteRecord record(file);
  record.reread();
  ASSERT_TRUE(record.begin(Recorded(kWednesday, true, 1).record.clocks, 4242, false, {}, [](const OwedSpan&) {}));
  fs::remove(path);
  ASSERT_TRUE(record.begin(Recorded(kWednesday + 1min, true, 1).record.clocks, 4242, false, {}, [](const OwedSpan&) {}));
  RecordFile again;
  MinuteRecord next(again);
  next.reread();
  ASSERT_EQ(next.known().state, RecordOnDisk::State::read);
  EXPECT_EQ(next.known().record.minute, MinuteOf(kWednesday + 1min));
}

// Whatever stands at the record's path but a file of the user's own is named
// and left in place, and never blocks: every write fails for it. Nothing at
// the old temporary path is looked at.
TEST(RecordFileTest, WhatIsNoRecordFileIsRefusedWithoutWaiting) {
  Watchdog watchdog(30);
  const struct {
    const char* why;
    const char* suffix;  // where the FIFO or folder goes
    bool folder;
    const char* refusal;  // nullptr: the record works
  } cases[] = {
      {"a FIFO at the record's path", "", false, "a FIFO"},
      {"a folder at the record's path", "", true, "a folder"},
      {"a FIFO at the old temporary path", ".new", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempHome home;
    ASSERT_TRUE(DorvaneApplicationSupportFolder());
    const std::string path = *EvaluatedRecordPath();
    const std::string planted = path + c.suffix;
    if (c.folder)
      fs::create_directory(planted);
    else
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    RecordFile file;
    platform::Result<std::string> read = file.read();
    platform::Result<void> written = file.write(std::string(kRecordBlockSize, '\0'));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(read);
      EXPECT_TRUE(written);
      EXPECT_EQ(fs::file_size(path), kRecordBlockSize);
    } else {
      const std::string refusal = std::string(c.refusal) + " stands where a record goes: remove it (rm -r -- '" + path + "')";
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, refusal);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message, refusal);
    }
    EXPECT_EQ(fs::status(planted).type(), c.folder ? fs::file_type::directory : fs::file_type::fifo) << "left in place";
  }
}

}  // namespace
