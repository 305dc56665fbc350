// A year of minute ticks, simulated: the real delegate and the real schedule
// file, on a simulated clock and run loop that jump from timer to timer.
//
// What the tick evaluates is compared with what walking the zone's UTC minutes
// through localtime_r says exists: a different road from the tick's interval
// arithmetic, so a drift, a skipped or a doubled minute shows up here.
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/LoggedFields.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/SimulatedSystem.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestLocales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace testing_support;
using F = LogLineField;

namespace {

// The sanitizers slow the tick down manifold; there the simulation keeps to
// the days around the clock changes.
constexpr bool kShortSpans = kAddressSanitizer;

struct Job {
  const char* label;  // the job's name and its one argument
  const char* time;
};

constexpr Job kJobs[] = {
    {"everyMinute", "* * * * *"},    {"weekdaysEverySixHours", "30 */6 * * 1-5"},
    {"mondayThe15th", "0 0 15 * 1"}, {"twoOClock", "*/7 2 * * *"},
    {"leapDay", "0,30 * 29 2 *"},
};
constexpr int kJobCount = static_cast<int>(std::size(kJobs));

/// A simulated system that tells the jobs above apart.
void LabelJobs(SimulatedSystem& system) {
  for (const Job& job : kJobs) system.labels.emplace_back(job.label);
}

/// A slow, obvious reading of the forms these expressions use: "*", "*/n",
/// "a-b" and "a", joined by ",".
bool ReferenceFieldHolds(std::string_view field, int value, int first) {
  if (field == "*") return true;
  auto number = [](std::string_view text) {
    int n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
  };
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    const std::string_view element = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    if (element.starts_with("*/")) {
      if (value >= first && (value - first) % number(element.substr(2)) == 0) return true;
    } else if (const std::size_t dash = element.find('-'); dash != std::string_view::npos) {
      if (number(element.substr(0, dash)) <= value && value <= number(element.substr(dash + 1))) return true;
    } else if (number(element) == value) {
      return true;
    }
  }
  return false;
}

bool ReferenceDue(std::string_view time, const LocalMinute& m) {
  const int values[] = {m.minute, m.hour, m.day, m.month, m.weekday};
  const int firsts[] = {0, 0, 1, 1, 0};
  for (int i = 0; i < 5; ++i) {
    const std::size_t space = time.find(' ');
    if (!ReferenceFieldHolds(time.substr(0, space), values[i], firsts[i])) return false;
    time = space == std::string_view::npos ? std::string_view() : time.substr(space + 1);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Checks shared by the simulations
// ---------------------------------------------------------------------------

/// Reports at most a handful of differences, so that a broken year does not
/// print half a million lines.
class FailureBudget {
public:
  void report(const std::string& message) {
    if (++count_ <= 10) ADD_FAILURE() << message;
  }
  ~FailureBudget() {
    if (count_ > 10) ADD_FAILURE() << "... and " << (count_ - 10) << " more";
  }

private:
  int count_ = 0;
};

std::vector<LocalMinute> EvaluatedMinutes(const SimulatedSystem& system) {
  std::vector<LocalMinute> minutes;
  minutes.reserve(system.evaluated.size());
  for (Instant at : system.evaluated) minutes.push_back(LocalMinuteOf(at));
  return minutes;
}

/// Compares as multisets; reports the minutes that one holds more often.
void ExpectSameMinutes(std::vector<LocalMinute> expected, std::vector<LocalMinute> actual) {
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual.size(), expected.size());
  FailureBudget budget;
  std::size_t i = 0, j = 0;
  while (i < expected.size() || j < actual.size()) {
    if (j == actual.size() || (i < expected.size() && expected[i] < actual[j])) {
      budget.report("never evaluated: " + Describe(expected[i++]));
    } else if (i == expected.size() || actual[j] < expected[i]) {
      budget.report("evaluated once too often: " + Describe(actual[j++]));
    } else {
      ++i, ++j;
    }
  }
}

/// Every tick started exactly the jobs that the reference finds due in the
/// minute in which the tick took the time, each once.
void ExpectLaunchesMatchReference(const SimulatedSystem& system) {
  std::vector<std::uint32_t> started(system.evaluated.size(), 0);
  FailureBudget budget;
  for (const SimulatedSystem::Launch& launch : system.launches) {
    if (launch.job < 0) {
      budget.report("a process that is no job's started at " + Describe(LocalMinuteOf(system.evaluated[launch.tick])));
      continue;
    }
    const std::uint32_t bit = 1u << launch.job;
    if (started[launch.tick] & bit)
      budget.report(std::string(kJobs[launch.job].label) + " started twice at " +
                    Describe(LocalMinuteOf(system.evaluated[launch.tick])));
    started[launch.tick] |= bit;
  }
  for (std::size_t tick = 0; tick < system.evaluated.size(); ++tick) {
    const LocalMinute minute = LocalMinuteOf(system.evaluated[tick]);
    for (int job = 0; job < kJobCount; ++job) {
      const bool due = ReferenceDue(kJobs[job].time, minute);
      if (due != ((started[tick] >> job) & 1u))
        budget.report(std::string(kJobs[job].label) + (due ? " not started at " : " started at ") + Describe(minute));
    }
  }
}

/// The local minutes from that of `first` to that of `last`, as the clock
/// showed them (a repeated hour twice) or jumped over them (a skipped hour
/// once): the minutes whose due jobs the agent either starts or reports.
std::vector<LocalMinute> LocalMinutesShownOrJumpedOver(Instant first, Instant last) {
  const auto calendarMinute = [](const LocalMinute& m) {
    std::tm tm{};
    tm.tm_year = m.year - 1900;
    tm.tm_mon = m.month - 1;
    tm.tm_mday = m.day;
    tm.tm_hour = m.hour;
    tm.tm_min = m.minute;
    return static_cast<std::int64_t>(::timegm(&tm)) / 60;
  };
  std::vector<LocalMinute> minutes;
  for (std::time_t t = SecondsOf(first) - SecondsOf(first) % 60; t <= SecondsOf(last); t += 60) {
    const LocalMinute shown = LocalMinuteOf(t);
    if (!minutes.empty()) {
      for (std::int64_t m = calendarMinute(minutes.back()) + 1; m < calendarMinute(shown); ++m) {
        const std::time_t asIfUtc = static_cast<std::time_t>(m * 60);
        std::tm tm{};
        ::gmtime_r(&asIfUtc, &tm);
        minutes.push_back({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_wday});
      }
    }
    minutes.push_back(shown);
  }
  return minutes;
}

/// Every due minute of every job between the first and the last tick is
/// accounted for once: started by its tick, or counted in a "missed job"
/// line of the tick after it, for one of `reasons`.
void ExpectEveryDueMinuteAccountedFor(const SimulatedSystem& system, const std::vector<platform::LogRecord>& warnings,
                                      const std::set<std::string>& reasons) {
  ASSERT_FALSE(system.evaluated.empty());
  std::vector<long long> accounted(kJobCount, 0);
  for (const SimulatedSystem::Launch& launch : system.launches)
    if (launch.job >= 0) ++accounted[launch.job];
  for (const platform::LogRecord& warning : warnings) {
    EXPECT_TRUE(reasons.contains(Field(warning, F::reason))) << warning.message;
    int job = 0;
    while (job < kJobCount && Field(warning, F::job) != kJobs[job].label) ++job;
    ASSERT_LT(job, kJobCount) << warning.message;
    accounted[job] += NumberField(warning, F::missed);
  }
  std::vector<long long> due(kJobCount, 0);
  for (const LocalMinute& minute : LocalMinutesShownOrJumpedOver(system.evaluated.front(), system.evaluated.back()))
    for (int job = 0; job < kJobCount; ++job) due[job] += ReferenceDue(kJobs[job].time, minute) ? 1 : 0;
  for (int job = 0; job < kJobCount; ++job) EXPECT_EQ(accounted[job], due[job]) << kJobs[job].label;
}

/// The environment of every simulation: a schedule of the jobs above in a
/// temporary home, the C locale (weeks from Sunday) and a log that must stay
/// empty.
class SimulationTest : public ::testing::Test {
protected:
  void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  void SetUp() override {
    UseCTimeLocale();
    std::vector<JobEntry> jobs;
    for (const Job& job : kJobs) jobs.push_back({job.label, job.time, std::vector<std::string>{job.label}});
    WriteSchedule(home.dataHome(), ScheduleXml(jobs));
    LabelJobs(system);
  }
  void TearDown() override { EXPECT_TRUE(lines.empty()) << "first log line: " << lines.front(); }

  TempHome home;
  SimulatedSystem system;
  std::vector<std::string> lines;
  std::vector<platform::LogRecord> warnings;
  platform::LogCapture capture{[this](const platform::LogRecord& record) {
    if (record.priority == platform::LogPriority::error) lines.push_back(record.message);
    if (record.priority == platform::LogPriority::warning) warnings.push_back(record);
  }};
};

// ---------------------------------------------------------------------------
// A year in each zone
// ---------------------------------------------------------------------------

struct ClockChange {
  int month, day;
  int twoOClockStarts;  // "*/7 2 * * *" on that day: 9 on any ordinary day
};

struct Zone {
  const char* name;
  int repeatedMinutes;  // in the whole of 2026
  int skippedMinutes;
  std::vector<ClockChange> changes;
};

/// One month of 2026 in one zone. A tick costs some 45 us (it makes its
/// folders, reads and parses the schedule), so a year is some 25 s; cut into
/// months, the year spreads over the cores under ctest.
struct ZoneMonth {
  Zone zone;
  int month;        // 1 to 12
  bool firstOfZone;  // the zone's first month here: its whole year is walked

  bool holds(int m) const { return m == month; }
};

void PrintTo(const ZoneMonth& p, std::ostream* out) { *out << p.zone.name << " month " << p.month; }

class YearSimulationTest : public SimulationTest, public ::testing::WithParamInterface<ZoneMonth> {};

/// The month whole; under the sanitizers only the days around the month's
/// clock changes, or three days of June when the zone has none.
std::vector<std::pair<Instant, Instant>> Spans(const ZoneMonth& p) {
  std::vector<std::pair<Instant, Instant>> spans;
  if (!kShortSpans) {
    spans.emplace_back(LocalMidnight(2026, p.month, 1),
                       p.month == 12 ? LocalMidnight(2027, 1, 1) : LocalMidnight(2026, p.month + 1, 1));
  } else if (p.zone.changes.empty()) {
    if (p.holds(6)) spans.emplace_back(LocalMidnight(2026, 6, 14), LocalMidnight(2026, 6, 17));
  } else {
    for (const ClockChange& change : p.zone.changes)
      if (p.holds(change.month))
        spans.emplace_back(LocalMidnight(2026, change.month, change.day - 1),
                           LocalMidnight(2026, change.month, change.day + 2));
  }
  return spans;
}

TEST_P(YearSimulationTest, EveryLocalMinuteOnceAndEveryJobAtItsDueMinutes) {
  const Zone& zone = GetParam().zone;
  useZone(zone.name);

  // The walk itself must show the zone's clock changes, or it proves nothing;
  // once a zone is enough.
  if (GetParam().firstOfZone) {
    std::vector<LocalMinute> year = LocalMinutesBetween(LocalMidnight(2026, 1, 1), LocalMidnight(2027, 1, 1));
    std::sort(year.begin(), year.end());
    const auto shown = static_cast<int>(year.size());
    const auto distinct = static_cast<int>(std::unique(year.begin(), year.end()) - year.begin());
    EXPECT_EQ(shown - distinct, zone.repeatedMinutes);
    EXPECT_EQ(365 * 24 * 60 - distinct, zone.skippedMinutes);
  }

  std::map<std::pair<int, int>, int> twoOClockStarts;
  std::vector<int> starts(kJobCount, 0);
  int minutesShown = 0, mondayThe15thShown = 0;
  for (const auto& [from, to] : Spans(GetParam())) {
    SCOPED_TRACE(Describe(LocalMinuteOf(from)) + " to " + Describe(LocalMinuteOf(to)));
    SimulatedSystem span;
    LabelJobs(span);
    span.longTickOneIn = 500;
    // The agent comes up a little after midnight, as a login would start it.
    warnings.clear();
    span.run(from + 300ms, to);
    const std::vector<LocalMinute> expected = LocalMinutesBetween(from, to);
    ExpectSameMinutes(expected, EvaluatedMinutes(span));
    ExpectLaunchesMatchReference(span);
    // No tick is ever late here; only a skipped hour goes unevaluated.
    ExpectEveryDueMinuteAccountedFor(span, warnings, {"clock-forward"});

    minutesShown += static_cast<int>(expected.size());
    if (from <= LocalMidnight(2026, 6, 15) && LocalMidnight(2026, 6, 15) < to) ++mondayThe15thShown;
    for (const SimulatedSystem::Launch& launch : span.launches) {
      if (launch.job < 0) continue;
      ++starts[launch.job];
      const LocalMinute m = LocalMinuteOf(span.evaluated[launch.tick]);
      if (kJobs[launch.job].time == std::string_view("*/7 2 * * *")) ++twoOClockStarts[std::make_pair(m.month, m.day)];
    }
  }
  // Counted by hand from the zones' rules and the calendar, apart from the
  // reference matcher.
  for (const ClockChange& change : zone.changes) {
    if (!GetParam().holds(change.month)) continue;
    SCOPED_TRACE("clock change on " + std::to_string(change.month) + "/" + std::to_string(change.day));
    EXPECT_EQ(twoOClockStarts[std::make_pair(change.month, change.day)], change.twoOClockStarts);
  }
  EXPECT_EQ(starts[0], minutesShown) << "* * * * *";
  EXPECT_EQ(starts[2], mondayThe15thShown) << "2026 has one Monday the 15th, in June";
  EXPECT_EQ(starts[4], 0) << "2026 has no 29 February";
}

std::vector<ZoneMonth> ZoneMonths() {
  const Zone zones[] = {
      {"UTC", 0, 0, {}},
      // Clocks go forward from 2:00 to 3:00 and back from 3:00 to 2:00.
      {"Europe/Berlin", 60, 60, {{3, 29, 0}, {10, 25, 18}}},
      // Forward from 2:00 to 3:00; back from 2:00 to 1:00, so 2 o'clock comes once.
      {"America/New_York", 60, 60, {{3, 8, 0}, {11, 1, 9}}},
      // Half an hour: back from 2:00 to 1:30, forward from 2:00 to 2:30.
      {"Australia/Lord_Howe", 30, 30, {{4, 5, 9}, {10, 4, 4}}},
  };
  // Every month in UTC; elsewhere the months that hold a clock change, since
  // a month between changes goes as in UTC at a fixed offset.
  std::vector<ZoneMonth> all;
  for (const Zone& zone : zones) {
    for (int month = 1; month <= 12; ++month) {
      const bool changes = std::any_of(zone.changes.begin(), zone.changes.end(),
                                       [&](const ClockChange& change) { return change.month == month; });
      if (zone.changes.empty() || changes) all.push_back({zone, month, all.empty() || std::string_view(all.back().zone.name) != zone.name});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Zones, YearSimulationTest, ::testing::ValuesIn(ZoneMonths()),
                         [](const ::testing::TestParamInfo<ZoneMonth>& info) {
                           std::string name = info.param.zone.name;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name + (info.param.month < 10 ? "_M0" : "_M") + std::to_string(info.param.month);
                         });

// ---------------------------------------------------------------------------
// Slow ticks and a sleeping machine
// ---------------------------------------------------------------------------

class SlowTickAndSleepTest : public SimulationTest {
protected:
  void SetUp() override {
    SimulationTest::SetUp();
    useZone("Europe/Berlin");
  }
};

TEST_F(SlowTickAndSleepTest, TicksLongerThanAMinuteEvaluateOnlyTheMinuteTheyStartIn) {
  // Each tick ends in a later minute than it began, so each arms one second
  // and the next tick takes the time 71 s after the last one did.
  system.tickDurationLeast = system.tickDurationMost = 70s;
  system.latencyMost = 0ns;
  const Instant start = LocalMidnight(2026, 3, 29) + 1s;
  system.run(start, start + 6h);

  FailureBudget budget;
  for (double interval : system.intervals)
    if (interval != 1.0) budget.report("armed " + std::to_string(interval) + " s after a 70 s tick");
  ASSERT_GT(system.evaluated.size(), 250u);
  for (std::size_t k = 0; k < system.evaluated.size(); ++k)
    if (system.evaluated[k] != start + k * 71s) budget.report("tick " + std::to_string(k) + " took the time late");
  // 00:00:01, 00:01:12, 00:02:23, 00:03:34, 00:04:45, 00:05:56, 00:07:07:
  // 00:06 is never evaluated, and no job due in it starts.
  std::vector<int> firstMinutes;
  for (std::size_t k = 0; k < 7; ++k) firstMinutes.push_back(LocalMinuteOf(system.evaluated[k]).minute);
  EXPECT_EQ(firstMinutes, (std::vector<int>{0, 1, 2, 3, 4, 5, 7}));
  // Across the jump from 2:00 to 3:00 the ticks simply go on.
  ExpectLaunchesMatchReference(system);
  // Each skipped minute's jobs are reported by the tick after it.
  ExpectEveryDueMinuteAccountedFor(system, warnings, {"late", "clock-forward"});
  EXPECT_FALSE(warnings.empty());
  const std::vector<LocalMinute> evaluated = EvaluatedMinutes(system);
  EXPECT_TRUE(std::is_sorted(evaluated.begin(), evaluated.end()));
  EXPECT_EQ(std::adjacent_find(evaluated.begin(), evaluated.end()), evaluated.end()) << "a minute evaluated twice";
}

TEST_F(SlowTickAndSleepTest, AfterHoursAsleepOnlyTheMinuteOfTheLateTickIsEvaluated) {
  const Instant start = LocalMidnight(2026, 6, 10) + 10h + 400ms;
  system.sleepBeforeTick = 100;
  system.sleepFor = 5h + 23400ms;
  system.run(start, start + 12h);

  // Ticks 0 to 99 evaluate 10:00 to 11:39; the one due at 11:40:01 runs at
  // about 16:40:24 and evaluates 16:40 alone.
  ASSERT_GT(system.evaluated.size(), 102u);
  const Instant late = system.evaluated[100];
  const LocalMinute lateMinute = LocalMinuteOf(late);
  EXPECT_EQ(std::make_pair(lateMinute.hour, lateMinute.minute), std::make_pair(16, 40));
  std::vector<LocalMinute> expected = LocalMinutesBetween(start, start + 100min);
  const std::vector<LocalMinute> after = LocalMinutesBetween(late, start + 12h);
  expected.insert(expected.end(), after.begin(), after.end());
  ExpectSameMinutes(expected, EvaluatedMinutes(system));
  ExpectLaunchesMatchReference(system);
  // The late tick reports 11:40 to 16:39, and no other tick reports anything.
  ExpectEveryDueMinuteAccountedFor(system, warnings, {"asleep"});
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0].message,
            "missed job everyMinute: due 300 times from 2026-06-10 11:40 +0200 to 2026-06-10 16:39 +0200 while no tick "
            "ran (asleep)");

  // From the tick after the late one on, every tick comes one second after
  // the turn of the minute, give or take the tick and wake-up times.
  EXPECT_EQ(SecondsOf(system.evaluated[101]) % 60, 1);
  for (std::size_t k = 101; k < system.evaluated.size(); ++k) {
    const auto second = SecondsOf(system.evaluated[k]) % 60;
    if (second != 1 && second != 2) {
      ADD_FAILURE() << "tick " << k << " ran at second " << second;
      break;
    }
  }
}

}  // namespace
