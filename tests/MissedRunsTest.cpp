// Minutes that no tick evaluated: one warning per job that was due in them,
// with the right count, first and last minute and reason, and nothing
// started for them. Driven through the real tick on injected clocks.
#include "Pendrel/MissedMinutes.h"
#include "Pendrel/PDAppDelegate.h"
#include "Pendrel/TickTimeFields.h"
#include "Pendrel/TimeExpression.h"
#include "platform/Log.h"
#include "tests/support/LoggedFields.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TickFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;
using F = LogLineField;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace {

/// What a missed-job line says, field by field.
struct Missed {
  std::string job;
  long long count;
  // Both ends are local times as the log writes them, offset included, such as "2026-12-16 02:59
  // +0000". The offset is what tells the two 02:30s of a repeated hour apart.
  std::string first, last, reason;
  bool operator==(const Missed&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed match prints the fields instead
// of raw bytes.
void PrintTo(const Missed& m, std::ostream* out) {
  *out << m.job << ": " << m.count << " from " << m.first << " to " << m.last << " (" << m.reason << ")";
}

class MissedRunsTest : public TickTest {
protected:
  /// One tick of `delegate` at `wall`, with the never-set clocks at
  /// `monotonic` and `boot`.
  void tickWith(PDAppDelegate& delegate, platform::Instant wall, nanoseconds monotonic, nanoseconds boot) {
    // Both clocks are set before the tick runs, because the tick compares them with the previous
    // tick's to find the reason for a gap.
    system.monotonic = monotonic;
    system.bootTime = boot;
    tick(wall, wall, &delegate);
  }

  /// The warnings logged so far, each checked against its message.
  std::vector<Missed> missed() {
    // Every warning is taken for a missed-job line, so an unrelated warning fails the checks below
    // instead of being passed over.
    std::vector<Missed> all;
    for (const platform::LogRecord& r : records) {
      if (r.priority != platform::LogPriority::warning) continue;
      const Missed m{Field(r, F::job), NumberField(r, F::missed), Field(r, F::missedFirst), Field(r, F::missedLast),
                     Field(r, F::reason)};
      // The message is rebuilt from the record's own fields, so text and fields cannot drift
      // apart: a count of 1 must read "due 1 time", 32 must read "due 32 times".
      EXPECT_EQ(r.message, "missed job " + m.job + ": due " + std::to_string(m.count) +
                               (m.count == 1 ? " time" : " times") + " from " + m.first + " to " + m.last +
                               " while no tick ran (" + m.reason + ")");
      EXPECT_EQ(Field(r, F::schedule), ProductDataFolder(home.dataHome()) + "/schedule.plist");
      all.push_back(m);
    }
    return all;
  }

  // Names the jobs launched, in launch order, by their first argument. This works because the
  // schedules here give each job its own name as its only argument, and at(0) throws if a launch
  // has none.
  std::vector<std::string> started() const {
    std::vector<std::string> names;
    for (const platform::LaunchOptions& launch : system.launches) names.push_back(launch.arguments.at(0));
    return names;
  }

  // Changes the zone of the whole process. tzset must follow setenv, since localtime_r need not
  // look at TZ again by itself.
  void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
};

// The name serves as both the job's label and its whole command line, which is what started()
// reads back.
JobEntry Job(const char* name, const char* time) { return {name, time, std::vector<std::string>{name}}; }

TEST_F(MissedRunsTest, EachCauseOfAGapNamesEveryJobDueInItOnceAndStartsNone) {
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     Job("everyMinute", "* * * * *"),
                                     Job("nightly", "0 3 * * *"),
                                     Job("quarterly", "*/15 * * * *"),
                                     Job("now", "31 3 * * *"),
                                     Job("notInTheGap", "0 4 * * *"),
                                     {"noTime", std::nullopt, std::vector<std::string>{"noTime"}},
                                 }));
  // Two minutes before 03:00. Ticks 33 min 1 s later run at 03:31:02, which leaves 02:59 to 03:30
  // unevaluated: 32 minutes.
  const platform::Instant before = UtcInstant(2026, 12, 16, 2, 58, 1);
  const struct {
    const char* why;
    platform::Instant wall;
    // The monotonic clock stands still in a suspend and the boot clock does not. So wall minus
    // boot is how far the clock was set, boot minus monotonic is the sleep, and monotonic is time
    // awake. The expected reason is the largest share: in "set forward by more than a sleep" the
    // clock moved 23 min 1 s against 8 min 59 s asleep, hence "clock-forward".
    nanoseconds monotonic, boot;  // advances since the tick before
    const char* reason;           // nullptr: no minute went by unevaluated
  } cases[] = {
      {"the next minute on time", before + 60s, 60s, 60s, nullptr},
      {"a timer that fires late after a suspend", before + 33min + 1s, 61s, 33min + 1s, "asleep"},
      {"the wall clock set forward", before + 33min + 1s, 61s, 61s, "clock-forward"},
      {"a stopped or starved agent", before + 33min + 1s, 33min + 1s, 33min + 1s, "late"},
      {"set forward by more than a sleep", before + 33min + 1s, 61s, 10min, "clock-forward"},
      {"asleep for longer than stopped", before + 33min + 1s, 10min, 33min + 1s, "asleep"},
      {"the wall clock set back", before - 2h, 61s, 61s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    records.clear();
    system.launches.clear();
    // A new delegate for each case, so that its first tick has no earlier minute to measure a gap
    // from.
    PDAppDelegate delegate(system);
    // The two clocks start 4000 s apart, so a tick that compared their absolute values instead of
    // their advances would see a sleep in every case.
    const nanoseconds m0 = 1000s, b0 = 5000s;
    tickWith(delegate, before, m0, b0);
    EXPECT_THAT(missed(), IsEmpty()) << "the first tick of an agent knows no minute before";
    EXPECT_THAT(started(), ElementsAre("everyMinute"));
    // Drops what the first tick started. The records can stay, as missed() was just found empty.
    system.launches.clear();

    tickWith(delegate, c.wall, m0 + c.monotonic, b0 + c.boot);
    if (c.reason == nullptr) {
      EXPECT_THAT(missed(), IsEmpty());
      continue;
    }
    const std::string day = "2026-12-16 ";
    // The jobs left out matter too: "now" is due at 03:31, the minute of the tick itself,
    // "notInTheGap" only at 04:00, and "noTime" has no time at all. "quarterly" counts 03:00,
    // 03:15 and 03:30.
    EXPECT_THAT(missed(), UnorderedElementsAreArray({
                              Missed{"everyMinute", 32, day + "02:59 +0000", day + "03:30 +0000", c.reason},
                              Missed{"nightly", 1, day + "03:00 +0000", day + "03:00 +0000", c.reason},
                              Missed{"quarterly", 3, day + "03:00 +0000", day + "03:30 +0000", c.reason},
                          }));
    // Only the minute the tick runs in starts anything.
    EXPECT_THAT(started(), UnorderedElementsAreArray({"everyMinute", "now"}));
    // An exception inside the tick would leave its text here.
    EXPECT_THAT(lines, IsEmpty());
  }
}

TEST_F(MissedRunsTest, LocalTimeThatMovesCountsTheMinutesTheClockShowedOrJumpedOver) {
  // The weekday numbers below rely on a locale whose week starts on Monday, which makes Sunday 6
  // and Thursday 3. Were Sunday 0, mondayHalfPastTwo would be reported in place of
  // sundayHalfPastTwo.
  if (!EnsureTestLocales({"en_GB.UTF-8"})) GTEST_SKIP() << "localedef or locale sources missing";
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     Job("halfPastTwo", "30 2 * * *"),
                                     Job("everyTwenty", "*/20 * * * *"),
                                     Job("three", "0 3 * * *"),
                                     // Both nights are Sundays: the last day of the week from Monday.
                                     Job("sundayHalfPastTwo", "30 2 * * 6"),
                                     Job("mondayHalfPastTwo", "30 2 * * 0"),
                                     Job("thursdayMidnight", "0 0 * * 3"),
                                 }));
  ::setenv("LC_TIME", "en_GB.UTF-8", 1);
  // Minutes the clock jumped over are written with the offset from before the jump, hence 02:30
  // +0100 on a night that never showed it. In the repeated hour each showing counts: everyTwenty
  // has three at +0200, three at +0100 and 03:00, which makes 7. Going east it has 23:20 and
  // 23:40, three in each hour from 00 to 06, and 07:00, which makes 24.
  const struct {
    const char* why;
    platform::Instant previous, current;  // ticks in real time, the second a minute or hours on
    nanoseconds slept;
    const char* zoneAfter;  // the zone of the second tick, when it changed
    std::vector<Missed> missed;
    std::vector<std::string> started;
  } cases[] = {
      {"spring forward: 01:59 +0100, then 03:00 +0200 a minute later",
       UtcInstant(2026, 3, 29, 0, 59, 1),
       UtcInstant(2026, 3, 29, 1, 0, 1),
       0s,
       nullptr,
       {{"halfPastTwo", 1, "2026-03-29 02:30 +0100", "2026-03-29 02:30 +0100", "clock-forward"},
        {"everyTwenty", 3, "2026-03-29 02:00 +0100", "2026-03-29 02:40 +0100", "clock-forward"},
        {"sundayHalfPastTwo", 1, "2026-03-29 02:30 +0100", "2026-03-29 02:30 +0100", "clock-forward"}},
       {"everyTwenty", "three"}},
      {"asleep through the repeated hour: 01:50 +0200 to 03:10 +0100",
       UtcInstant(2026, 10, 24, 23, 50, 1),
       UtcInstant(2026, 10, 25, 2, 10, 1),
       2h + 19min,
       nullptr,
       {{"halfPastTwo", 2, "2026-10-25 02:30 +0200", "2026-10-25 02:30 +0100", "asleep"},
        {"everyTwenty", 7, "2026-10-25 02:00 +0200", "2026-10-25 03:00 +0100", "asleep"},
        {"three", 1, "2026-10-25 03:00 +0100", "2026-10-25 03:00 +0100", "asleep"},
        {"sundayHalfPastTwo", 2, "2026-10-25 02:30 +0200", "2026-10-25 02:30 +0100", "asleep"}},
       {}},
      {"the zone changed eastwards over midnight: Wed 23:00 +0100, then Thu 07:01 +0900 a minute later",
       UtcInstant(2026, 12, 16, 22, 0, 1),
       UtcInstant(2026, 12, 16, 22, 1, 1),
       0s,
       "Asia/Tokyo",
       {{"halfPastTwo", 1, "2026-12-17 02:30 +0100", "2026-12-17 02:30 +0100", "clock-forward"},
        {"everyTwenty", 24, "2026-12-16 23:20 +0100", "2026-12-17 07:00 +0100", "clock-forward"},
        {"three", 1, "2026-12-17 03:00 +0100", "2026-12-17 03:00 +0100", "clock-forward"},
        {"thursdayMidnight", 1, "2026-12-17 00:00 +0100", "2026-12-17 00:00 +0100", "clock-forward"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    records.clear();
    system.launches.clear();
    // Set again for each case, before the first tick, because a case may leave another zone
    // behind.
    useZone("Europe/Berlin");
    PDAppDelegate delegate(system);
    const nanoseconds m0 = 1000s, b0 = 5000s;
    tickWith(delegate, c.previous, m0, b0);
    system.launches.clear();
    // The zone has to change between the two ticks, so that the first is on Berlin time and the
    // second is not.
    if (c.zoneAfter != nullptr) useZone(c.zoneAfter);
    const nanoseconds real = c.current - c.previous;
    // Wall and boot clock advance alike, so nobody set the clock here: "clock-forward" can come
    // only from the jump in local time. For the repeated hour, 2 h 20 min pass with 2 h 19 min
    // asleep, and the monotonic clock gains one minute.
    tickWith(delegate, c.current, m0 + real - c.slept, b0 + real);
    EXPECT_THAT(missed(), UnorderedElementsAreArray(c.missed));
    EXPECT_THAT(started(), UnorderedElementsAreArray(c.started));
  }
}

// The second tick is at 10:00 on 17 December, so the seven days run from 10:00 on the 10th to
// 09:59 on the 17th. atTen gains the 10th and loses the 17th, justBeforeTen the reverse, and both
// come to 7. onlyEarlier was due on the 8th, inside the gap but before those days, and gets no
// warning.
TEST_F(MissedRunsTest, AGapOfTenDaysReportsTheLastSevenDaysOfMinutes) {
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     Job("everyMinute", "* * * * *"),
                                     Job("atTen", "0 10 * * *"),
                                     Job("justBeforeTen", "59 9 * * *"),
                                     Job("onlyEarlier", "0 10 8 12 *"),
                                 }));
  PDAppDelegate delegate(system);
  const platform::Instant before = UtcInstant(2026, 12, 7, 10, 0, 1);
  tickWith(delegate, before, 100s, 100s);
  records.clear();
  // One minute awake against ten days on the boot clock makes the reason "asleep".
  tickWith(delegate, before + 10 * 24h, 160s, 100s + 10 * 24h);
  EXPECT_THAT(missed(),
              UnorderedElementsAreArray({
                  Missed{"everyMinute", 7 * 24 * 60, "2026-12-10 10:00 +0000", "2026-12-17 09:59 +0000", "asleep"},
                  Missed{"atTen", 7, "2026-12-10 10:00 +0000", "2026-12-16 10:00 +0000", "asleep"},
                  Missed{"justBeforeTen", 7, "2026-12-11 09:59 +0000", "2026-12-17 09:59 +0000", "asleep"},
              }));
}

TEST_F(MissedRunsTest, TheMinuteOfATickThatFailedCountsAsEvaluated) {
  // Throws from the first launch only. The test drives the delegate directly, because tickWith
  // sets the clocks of the fixture's own system and not of this one.
  class FailingOnceSystem final : public FakeSystem {
  public:
    bool fail = true;
    platform::Result<pid_t> launch(const platform::LaunchOptions& options) override {
      // The flag is cleared before the throw, so the next launch goes through.
      if (std::exchange(fail, false)) throw std::bad_alloc();
      return FakeSystem::launch(options);
    }
  };
  WriteSchedule(home.dataHome(), ScheduleXml({Job("everyMinute", "* * * * *")}));
  FailingOnceSystem failing;
  PDAppDelegate delegate(failing);
  const platform::Instant before = UtcInstant(2026, 12, 16, 10, 0, 1);
  failing.nows = {before};
  failing.nowCalls = 0;
  delegate.loadSchedule();
  // The exception ends as a logged line and does not leave loadSchedule.
  EXPECT_THAT(lines, ElementsAre("error in the minute tick: std::bad_alloc"));
  failing.nows = {before + 2min};
  failing.nowCalls = 0;
  delegate.loadSchedule();
  // Only 10:01 is missed. Had the failed tick not counted, 10:00 would be reported as well, or
  // nothing at all for want of an earlier minute.
  EXPECT_THAT(missed(),
              ElementsAre(Missed{"everyMinute", 1, "2026-12-16 10:01 +0000", "2026-12-16 10:01 +0000", "late"}));
}

TEST_F(MissedRunsTest, MinutesThatAnotherAgentEvaluatedMeanwhileAreNotMissed) {
  // The lock was taken from under this agent; half an hour later it has the
  // lock again, and the record that the other agent left.
  WriteSchedule(home.dataHome(), ScheduleXml({Job("everyMinute", "* * * * *")}));
  PDAppDelegate delegate(system);
  const platform::Instant before = UtcInstant(2026, 12, 16, 10, 0, 1);
  system.nows = {before};
  delegate.applicationDidFinishLaunching();
  // Starts from the record this agent stored at 10:00, so the other agent's differs only in what
  // is changed below.
  EvaluatedRecord theirs = system.stored.back();
  theirs.agent += 1;
  // The clocks, the local time and the minute number all move by the same 29 minutes, so the
  // record is consistent with a tick at 10:29.
  theirs.clocks.wall += 29min;
  theirs.clocks.monotonic += 29min;
  theirs.clocks.bootTime += 29min;
  theirs.clocks.local = platform::localTimeFields(theirs.clocks.wall);
  theirs.minute += 29;
  system.onDiskRecord = {.state = RecordOnDisk::State::read, .record = theirs, .why = {}};
  system.retake = true;
  // 10:30 directly follows the other agent's 10:29. Measured from this agent's own last tick,
  // 10:01 to 10:29 would be reported as missed.
  system.nows = {before + 30min};
  system.nowCalls = 0;
  delegate.loadSchedule();
  EXPECT_THAT(missed(), IsEmpty());
  // One launch at 10:00 and one at 10:30: the minute of the tick still runs normally after the
  // lock is retaken.
  EXPECT_EQ(system.launches.size(), 2u);
}

// The tick's count of a job's due minutes in a gap matches the whole
// expression against each minute, as the tick would have; the count splits
// the match into the minute field and the other four, which must come to
// the same for texts that read oddly.
TEST(MissedRunsOfTest, AgreesWithMatchingEveryMinuteWhole) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  UseCTimeLocale();
  // Only the wall clock and local time are filled in. The other clocks would bear on the reason,
  // which this test does not check.
  const auto at = [](platform::Instant instant) {
    TickClocks clocks;
    clocks.wall = instant;
    clocks.local = platform::localTimeFields(instant);
    return clocks;
  };
  // Three days over the spring-forward night.
  const UnevaluatedMinutes gap = MinutesBetweenTicks(at(UtcInstant(2026, 3, 27, 22, 17, 4)),
                                                     at(UtcInstant(2026, 3, 30, 22, 17, 4)), platform::localTimeFields);
  // Repeats, zero steps, a number too long for an int, missing and extra fields, an open range and
  // an empty text. The test does not settle what each means, only that both ways of counting
  // agree; "1,1,1", for one, must not count a minute three times.
  const char* const times[] = {
      "* * * * *",  "30 2 * * *",       "*/7 2 * * *",          "1,1,1 * * * *",  "5 4",        "*/0 */0 * * *",
      " 5 * * * *", "* * * * 0",        "0-9999999999 2 * * 6", "30 */6 * * 1-5", "5- * * * *", "*/5-10 1-3 * * *",
      "",           "0,30 * 29-30 3 *", "* * * * * extra",
  };
  for (const char* time : times) {
    SCOPED_TRACE(std::string("\"") + time + "\"");
    const TimeFieldTexts fields = SplitTimeExpression(std::string_view(time));
    long long count = 0;
    std::string first, last;
    for (const UnevaluatedHour& hour : gap.hours) {
      for (int m = 0; m < 60; ++m) {
        // Bit m of the mask stands for minute m of that hour. The first hour here, 23:00 with the
        // tick at 23:17, has bits 18 to 59.
        if (((hour.minutes >> m) & 1u) == 0) continue;
        platform::LocalTimeFields minute = hour.hour;
        minute.minute = m;
        if (!TimeExpressionMatches(fields, TickTimeFields(minute).view())) continue;
        // The first match sets first and each match overwrites last, so this relies on the hours
        // being in time order.
        if (count++ == 0) first = LoggedLocalTime(minute);
        last = LoggedLocalTime(minute);
      }
    }
    const std::optional<MissedSpan> runs = MissedRunsOf(fields, gap);
    // No due minute must give no span rather than a span with count 0. It is an ASSERT because the
    // lines below dereference the result.
    ASSERT_EQ(runs.has_value(), count > 0);
    if (!runs) continue;
    EXPECT_EQ(runs->count, count);
    EXPECT_EQ(LoggedLocalTime(runs->first), first);
    EXPECT_EQ(LoggedLocalTime(runs->last), last);
  }
  // The minute instants between the two ticks, and the hour the clock
  // jumped over.
  long long minutes = 0;
  for (const UnevaluatedHour& hour : gap.hours) minutes += std::popcount(hour.minutes);
  // 4320 minutes lie from tick to tick, less one because neither tick's own minute belongs to the
  // gap, plus the 60 from 02:00 to 02:59 that were jumped over: 4379.
  EXPECT_EQ(minutes, 3 * 24 * 60 - 1 + 60);
}

}  // namespace
