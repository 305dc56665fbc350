// The minute tick, driven at chosen instants through a scripted system.
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TickFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Drives the minute tick at chosen instants and checks what it starts, what it logs and how long
// it arms the next timer for. A test usually writes a schedule under the fixture's data home, runs
// one tick, then reads the launches, log lines and armed intervals that the scripted system and
// fixture collected. Those collections grow from tick to tick within a test, so a loop over cases
// clears the ones it compares as a whole, or looks only at the last entry. Even a tick that starts
// nothing must arm the next one.
TEST_F(TickTest, StartsDueJobsWithTheirArgumentsAndInheritedEnvironment) {
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     {"every", "* * * * *", std::vector<std::string>{"--backup", "a b", ""}},
                                     {"notNow", "0 0 1 1 *", std::vector<std::string>{"x"}},
                                     {"noTime", std::nullopt, std::vector<std::string>{"y"}},
                                 }));
  tickAt(kWednesday);
  ASSERT_EQ(system.launches.size(), 1u);
  EXPECT_EQ(system.launches[0].path, kMainExecutable);
  // The space inside "a b" and the empty last argument must survive: the arguments travel as a
  // list, not as one line to be split again.
  EXPECT_THAT(system.launches[0].arguments, ElementsAre("--backup", "a b", ""));
  // An environment without a value means the job inherits the agent's. A set but empty one would
  // mean no variables, a difference EntriesOfUnexpectedTypes checks.
  EXPECT_FALSE(system.launches[0].environment.has_value());
  EXPECT_THAT(lines, IsEmpty());
  // The tick runs at second 30 and the next is due at second 1 of the following minute: 61 - 30 =
  // 31.
  EXPECT_THAT(system.armedIntervals, ElementsAre(31.0));
}

TEST_F(TickTest, MatchesEveryFieldOfTheCurrentTime) {
  // 10:00 on Wednesday 16 December; the week counts from Sunday here.
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     {"exact", "0 10 16 12 3", std::vector<std::string>{"exact"}},
                                     {"otherMinute", "1 10 16 12 3", std::vector<std::string>{"m"}},
                                     {"otherHour", "0 11 16 12 3", std::vector<std::string>{"h"}},
                                     {"otherDay", "0 10 15 12 3", std::vector<std::string>{"d"}},
                                     {"otherMonth", "0 10 16 11 3", std::vector<std::string>{"M"}},
                                     {"otherWeekday", "0 10 16 12 2", std::vector<std::string>{"w"}},
                                     {"fourFields", "0 10 16 12", std::vector<std::string>{"4"}},
                                     {"steps", "*/10 */5 * 12 1-5", std::vector<std::string>{"steps"}},
                                 }));
  tickAt(kWednesday);
  std::vector<std::string> started;
  for (const auto& launch : system.launches) started.push_back(launch.arguments.at(0));
  // Sorted so that the check does not depend on the order in which the tick goes through the jobs.
  std::sort(started.begin(), started.end());
  EXPECT_THAT(started, ElementsAre("exact", "steps"));
}

// The timer aims at second 1 of the minute after the one in which the tick started, counted from
// the moment the tick ended. From 10:00:01 to 10:00:45 that leaves 10:01:01 - 10:00:45 = 16. A
// tick from 10:00:59 to 10:01:00 still aims at 10:01:01 and gets 1; counting from the end's own
// minute would give 61 and skip 10:01.
TEST_F(TickTest, NextTimerInterval) {
  const struct {
    const char* why;
    platform::Instant start, end;
    double interval;
  } cases[] = {
      {"started at second 30 of the minute", UtcInstant(2026, 12, 16, 10, 0, 30), UtcInstant(2026, 12, 16, 10, 0, 30),
       31},
      {"second 0 gives 61", UtcInstant(2026, 12, 16, 10, 0, 0), UtcInstant(2026, 12, 16, 10, 0, 0), 61},
      {"second 59 gives 2", UtcInstant(2026, 12, 16, 10, 0, 59), UtcInstant(2026, 12, 16, 10, 0, 59), 2},
      {"the tick ran into the next minute", UtcInstant(2026, 12, 16, 10, 0, 59), UtcInstant(2026, 12, 16, 10, 1, 0), 1},
      {"the tick ended later in its minute", UtcInstant(2026, 12, 16, 10, 0, 1), UtcInstant(2026, 12, 16, 10, 0, 45),
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    system.armedIntervals.clear();
    // No schedule is written here, so the interval is shown to depend on the two clock readings
    // alone.
    tick(c.start, c.end);
    EXPECT_THAT(system.armedIntervals, ElementsAre(c.interval));
  }
}

TEST_F(TickTest, TheArmedTimerRunsTheNextTick) {
  WriteSchedule(home.dataHome(), ScheduleXml({{"every", "* * * * *", std::vector<std::string>{"go"}}}));
  // The first tick takes the first two readings, its start and its end. The third, 10:01:01, is
  // when the armed timer would fire, and from there to 10:02:01 is the 60 expected below.
  system.nows = {kWednesday, kWednesday, kWednesday + std::chrono::seconds(31)};
  PDAppDelegate delegate(system);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(system.armedCallback);
  // Moved out before it is called, because the tick it runs arms a new callback in the same member
  // and would otherwise replace the function while it is running.
  auto next = std::move(system.armedCallback);
  next();
  EXPECT_EQ(system.launches.size(), 2u);
  EXPECT_THAT(system.armedIntervals, ElementsAre(31.0, 60.0));
}

// The weekday field counts from the locale's first day of the week. A Sunday is therefore day 0
// where weeks start on Sunday, and day 6 under en_GB, where they start on Monday. The two jobs
// differ only in that field, so exactly one is due in each locale.
TEST_F(TickTest, DayOfWeekFollowsTheLocalesFirstWeekday) {
  if (!EnsureTestLocales({"en_US.UTF-8", "en_GB.UTF-8"})) GTEST_SKIP() << "localedef or locale sources missing";
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     {"zero", "* * * * 0", std::vector<std::string>{"zero"}},
                                     {"six", "* * * * 6", std::vector<std::string>{"six"}},
                                 }));
  const platform::Instant sunday = UtcInstant(2026, 12, 20, 9, 0, 5);
  const struct {
    const char* locale;
    const char* started;
  } cases[] = {{"C", "zero"}, {"en_US.UTF-8", "zero"}, {"en_GB.UTF-8", "six"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    ::setenv("LC_TIME", c.locale, 1);
    system.launches.clear();
    tickAt(sunday);
    ASSERT_EQ(system.launches.size(), 1u);
    EXPECT_EQ(system.launches[0].arguments.at(0), c.started);
  }
}

// A value of the wrong type counts as absent and does not end the tick. A job without a usable
// time is passed over silently, while a due job without a usable command gets a log line. One
// element that is not a string spoils a whole command, but in oci only that entry is dropped.
TEST_F(TickTest, EntriesOfUnexpectedTypes) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::string every = "<key>time</key><string>* * * * *</string>";
  const std::string run = "<key>command</key><array><string>run</string></array>";
  const struct {
    const char* why;
    std::string root;  // the root dictionary's content
    int launches;
    // Compared only when a job starts. Here nullopt stands for the inherited environment and Env{}
    // for an empty one.
    std::optional<Env> environment;
    std::vector<std::string> log;
  } cases[] = {
      {"Jobs is an array", "<key>Jobs</key><array><dict>" + every + run + "</dict></array>", 0, {}, {}},
      {"a job is a string", "<key>Jobs</key><dict><key>a</key><string>x</string></dict>", 0, {}, {}},
      {"time is a number",
       "<key>Jobs</key><dict><key>a</key><dict><key>time</key><integer>5</integer>" + run + "</dict></dict>",
       0,
       {},
       {}},
      {"command is missing",
       "<key>Jobs</key><dict><key>a</key><dict>" + every + "</dict></dict>",
       0,
       {},
       {"error in job a: no command"}},
      {"command is a string",
       "<key>Jobs</key><dict><key>a</key><dict>" + every + "<key>command</key><string>run</string></dict></dict>",
       0,
       {},
       {"error in job a: no command"}},
      {"command holds a number",
       "<key>Jobs</key><dict><key>a</key><dict>" + every +
           "<key>command</key><array><string>x</string><integer>1</integer></array>"
           "</dict></dict>",
       0,
       {},
       {"error in job a: no command"}},
      {"oci is an array",
       "<key>Jobs</key><dict><key>a</key><dict>" + every + run +
           "</dict></dict><key>oci</key><array><string>A=1</string></array>",
       1,
       std::nullopt,
       {}},
      {"oci values that are not strings are left out",
       "<key>Jobs</key><dict><key>a</key><dict>" + every + run +
           "</dict></dict><key>oci</key><dict><key>A</key><string>1</string><key>B</key><integer>2</integer></dict>",
       1,
       Env{{"A", "1"}},
       {}},
      {"an empty oci is an empty environment",
       "<key>Jobs</key><dict><key>a</key><dict>" + every + run + "</dict></dict><key>oci</key><dict/>",
       1,
       Env{},
       {}},
      {"a job without a time expression next to one that is due",
       "<key>Jobs</key><dict><key>a</key><dict>" + run + "</dict><key>b</key><dict>" + every + run + "</dict></dict>",
       1,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    system.launches.clear();
    lines.clear();
    WriteSchedule(home.dataHome(), PlistXml("<dict>" + c.root + "</dict>"));
    tickAt(kWednesday);
    // An assertion rather than an expectation, since the check below reads the first launch.
    ASSERT_EQ(static_cast<int>(system.launches.size()), c.launches);
    if (c.launches == 1) {
      EXPECT_EQ(system.launches[0].environment, c.environment);
    }
    EXPECT_EQ(lines, c.log);
    // The intervals are not cleared between cases, so only the one armed by this case's tick is
    // looked at.
    EXPECT_EQ(system.armedIntervals.back(), 31.0);
  }
}

// A missing file, or one without jobs, is quiet; a file that is there but
// cannot be used says why.
TEST_F(TickTest, SchedulesThatGiveNothingToDoStartNothing) {
  const struct {
    const char* why;
    std::optional<std::string> content;
    std::string reason;  // of the one line logged; none when empty
  } cases[] = {
      {"no schedule file", std::nullopt, ""},
      {"not a property list", std::string("this is not a schedule {{{"), "text line 1: expected \"=\""},
      {"truncated XML", ScheduleXml({{"a", "* * * * *", std::vector<std::string>{"x"}}}).substr(0, 120),
       "XML line 2, column 54: unclosed token"},
      {"root is an array", PlistXml("<array><string>x</string></array>"), "the root is not a dictionary"},
      {"no Jobs entry", PlistXml("<dict><key>oci</key><dict/></dict>"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Removes the folders as well as the last case's schedule, so that with no schedule written,
    // the folder check at the end can pass only if the tick made them.
    std::filesystem::remove_all(home.dataHome());
    if (c.content) WriteSchedule(home.dataHome(), *c.content);
    system.launches.clear();
    system.armedIntervals.clear();
    lines.clear();
    tickAt(kWednesday);
    EXPECT_THAT(system.launches, IsEmpty());
    if (c.reason.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      const std::string path = ProductDataFolder(home.dataHome()) + "/schedule.plist";
      EXPECT_THAT(lines, ElementsAre("error reading schedule " + path + ": " + c.reason));
    }
    EXPECT_THAT(system.armedIntervals, ElementsAre(31.0));
    // The tick looks the folders up, and so makes them when they are missing.
    EXPECT_TRUE(std::filesystem::is_directory(ProductDataFolder(home.dataHome())));
  }
}

// Three components come off the end of the bundle's path and the main executable's place is
// appended: "/a/b/c/d/e/" becomes "/a/b", the trailing slash not counting as a component. "/x/y/z"
// is the shortest that works, leaving the root; "/x/y" has too few, so the launch is refused and
// logged.
TEST_F(TickTest, TheLaunchPathDropsExactlyThreeComponentsOfTheBundle) {
  WriteSchedule(home.dataHome(), ScheduleXml({{"a", "* * * * *", std::vector<std::string>{"x"}}}));
  const struct {
    const char* why;
    std::string bundle;
    std::string launchPath;  // empty: nothing is started
  } cases[] = {
      {"installed layout", "/opt/Dorvane.app/Contents/Library/LoginItems/Pendrel.app",
       "/opt/Dorvane.app/Contents/MacOS/Dorvane for PostgreSQL"},
      {"a trailing slash", "/a/b/c/d/e/", "/a/b/MacOS/Dorvane for PostgreSQL"},
      {"just deep enough", "/x/y/z", "/MacOS/Dorvane for PostgreSQL"},
      {"too shallow: no relative path is started", "/x/y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    system.bundle = c.bundle;
    system.launches.clear();
    lines.clear();
    tickAt(kWednesday);
    if (c.launchPath.empty()) {
      // The agent's own bundle stands where the main application's path
      // would, never the application's bare name.
      EXPECT_THAT(system.launches, IsEmpty());
      EXPECT_THAT(lines, ElementsAre("error when launching " + c.bundle +
                                     ": the agent's bundle lies in no product bundle (job a)"));
    } else {
      ASSERT_EQ(system.launches.size(), 1u);
      EXPECT_EQ(system.launches[0].path, c.launchPath);
    }
  }
}

TEST_F(TickTest, NothingIsResolvedAgainstTheWorkingFolderWithoutADataFolder) {
  // A plain file where the data folder belongs: no company folder can exist.
  TempFolder work;
  std::filesystem::create_directories(home.home());
  ::setenv("XDG_DATA_HOME", (home.root() + "/blocked/share").c_str(), 1);
  std::ofstream(home.root() + "/blocked") << "x";
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  // A decoy: a due job at the path that a lookup relative to the working folder would find. If an
  // unavailable data folder were treated as an empty path, this job would start.
  std::filesystem::create_directories(work.path() + "/Dorvane CC/Dorvane for PostgreSQL");
  std::ofstream(work.path() + "/Dorvane CC/Dorvane for PostgreSQL/schedule.plist")
      << ScheduleXml({{"a", "* * * * *", std::vector<std::string>{"x"}}});
  tickAt(kWednesday);
  // The working folder belongs to the whole process, so it is put back before the temporary folder
  // goes out of scope and other tests run.
  std::filesystem::current_path(old);
  EXPECT_THAT(system.launches, IsEmpty());
  EXPECT_THAT(system.armedIntervals, ElementsAre(31.0));
}

}  // namespace
