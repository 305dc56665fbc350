// The minute tick, driven at chosen instants through a scripted system.
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestLocales.h"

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

const std::string kMainExecutable = "/P/Contents/MacOS/Dorvane for PostgreSQL";

class TickTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    UseCTimeLocale();
  }

  /// Runs one tick that starts at `start` and ends at `end`, with a new
  /// delegate or `delegate`.
  void tick(platform::Instant start, platform::Instant end, PDAppDelegate* delegate = nullptr) {
    system.nows = {start, end};
    system.nowCalls = 0;
    if (delegate != nullptr) return delegate->loadSchedule();
    PDAppDelegate(system).loadSchedule();
  }
  void tickAt(platform::Instant at) { tick(at, at); }

  TempHome home;
  FakeSystem system;
  std::vector<std::string> lines;            // the error lines' messages
  std::vector<platform::LogRecord> records;  // every line, with priority and fields
  platform::LogCapture capture{[this](const platform::LogRecord& record) {
    records.push_back(record);
    if (record.priority == platform::LogPriority::error) lines.push_back(record.message);
  }};
};

// Wednesday 16 December 2026, 10:00:30 UTC.
const platform::Instant kWednesday = UtcInstant(2026, 12, 16, 10, 0, 30);

TEST_F(TickTest, StartsDueJobsWithTheirArgumentsAndInheritedEnvironment) {
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     {"every", "* * * * *", std::vector<std::string>{"--backup", "a b", ""}},
                                     {"notNow", "0 0 1 1 *", std::vector<std::string>{"x"}},
                                     {"noTime", std::nullopt, std::vector<std::string>{"y"}},
                                 }));
  tickAt(kWednesday);
  ASSERT_EQ(system.launches.size(), 1u);
  EXPECT_EQ(system.launches[0].path, kMainExecutable);
  EXPECT_THAT(system.launches[0].arguments, ElementsAre("--backup", "a b", ""));
  EXPECT_FALSE(system.launches[0].environment.has_value());
  EXPECT_THAT(lines, IsEmpty());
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
  std::sort(started.begin(), started.end());
  EXPECT_THAT(started, ElementsAre("exact", "steps"));
}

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
    tick(c.start, c.end);
    EXPECT_THAT(system.armedIntervals, ElementsAre(c.interval));
  }
}

TEST_F(TickTest, TheArmedTimerRunsTheNextTick) {
  WriteSchedule(home.dataHome(), ScheduleXml({{"every", "* * * * *", std::vector<std::string>{"go"}}}));
  system.nows = {kWednesday, kWednesday, kWednesday + std::chrono::seconds(31)};
  PDAppDelegate delegate(system);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(system.armedCallback);
  auto next = std::move(system.armedCallback);
  next();
  EXPECT_EQ(system.launches.size(), 2u);
  EXPECT_THAT(system.armedIntervals, ElementsAre(31.0, 60.0));
}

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

TEST_F(TickTest, EntriesOfUnexpectedTypes) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const std::string every = "<key>time</key><string>* * * * *</string>";
  const std::string run = "<key>command</key><array><string>run</string></array>";
  const struct {
    const char* why;
    std::string root;  // the root dictionary's content
    int launches;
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
    ASSERT_EQ(static_cast<int>(system.launches.size()), c.launches);
    if (c.launches == 1) {
      EXPECT_EQ(system.launches[0].environment, c.environment);
    }
    EXPECT_EQ(lines, c.log);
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

TEST_F(TickTest, ALaunchThatFailsIsLoggedAndTheTickGoesOn) {
  WriteSchedule(home.dataHome(),
                ScheduleXml({{"a", "* * * * *", std::vector<std::string>{"x"}},
                             {"b", "* * * * *", std::vector<std::string>{"y"}}},
                            std::vector<std::pair<std::string, std::string>>{{"PASSWORD", "s3cret-value"}}));
  system.failLaunchWith = "No such file or directory";
  tickAt(kWednesday);
  EXPECT_EQ(system.launches.size(), 2u);
  // The path once, the reason without it, and the job named.
  EXPECT_THAT(lines, ElementsAre("error when launching " + kMainExecutable + ": No such file or directory (job a)",
                                 "error when launching " + kMainExecutable + ": No such file or directory (job b)"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].job, "a");
  EXPECT_EQ(records[1].job, "b");
  for (const platform::LogRecord& record : records) {
    EXPECT_EQ(record.priority, platform::LogPriority::error);
    EXPECT_EQ(record.schedule, ProductDataFolder(home.dataHome()) + "/schedule.plist");
    EXPECT_EQ(record.pid, 0);
    EXPECT_EQ(record.message.find("s3cret-value"), std::string::npos);
  }
  EXPECT_THAT(system.armedIntervals, ElementsAre(31.0));
}

TEST_F(TickTest, EachStartIsLoggedAtInfoWithTheJobScheduleAndPid) {
  WriteSchedule(home.dataHome(), ScheduleXml({
                                     {"backup", "* * * * *", std::vector<std::string>{"--backup"}},
                                     {"never", "0 0 1 1 *", std::vector<std::string>{"x"}},
                                     {"report", "* * * * *", std::vector<std::string>{"--report"}},
                                 }));
  tickAt(kWednesday);
  ASSERT_EQ(system.launches.size(), 2u);
  EXPECT_THAT(lines, IsEmpty());  // a start is never an error
  ASSERT_EQ(records.size(), 2u);
  const std::string schedule = ProductDataFolder(home.dataHome()) + "/schedule.plist";
  const struct {
    const char* job;
    pid_t pid;
  } expected[] = {{"backup", 1001}, {"report", 1002}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].job);
    EXPECT_EQ(records[i].priority, platform::LogPriority::info);
    EXPECT_EQ(records[i].message,
              "started job " + std::string(expected[i].job) + " (pid " + std::to_string(expected[i].pid) + ")");
    EXPECT_EQ(records[i].job, expected[i].job);
    EXPECT_EQ(records[i].schedule, schedule);
    EXPECT_EQ(records[i].pid, expected[i].pid);
  }
}

/// True when `text` holds a C0 control character or DEL.
bool HoldsControlCharacters(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

TEST_F(TickTest, JobNamesReachTheLogEscapedAndCut) {
  // The old text form, whose escapes can write any character into a name.
  const struct {
    const char* why;
    std::string quotedName;  // as written in the schedule
    std::string logged;      // as the log shows it
  } cases[] = {
      {"terminal title and clear screen", R"("x\033]0;TITLE\007\033[2J")", R"(x\x1b]0;TITLE\x07\x1b[2J)"},
      {"DEL and a C1 control", R"("a\177b\U009bc")", R"(a\x7fb\xc2\x9bc)"},
      {"a line break", R"("two\nlines")", R"(two\x0alines)"},
      {"plain UTF-8 stays", R"("caf\U00e9")", "caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteSchedule(home.dataHome(), "{ Jobs = { " + c.quotedName + " = { time = \"* * * * *\"; }; }; }");
    lines.clear();
    records.clear();
    tickAt(kWednesday);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "error in job " + c.logged + ": no command");
    EXPECT_EQ(records[0].job, c.logged);
    EXPECT_FALSE(HoldsControlCharacters(records[0].message));
  }

  // A name of 5 MB: its line stays short, and says how much was cut.
  WriteSchedule(home.dataHome(), "{ Jobs = { " + std::string(5u << 20, 'n') + " = { time = \"* * * * *\"; }; }; }");
  records.clear();
  tickAt(kWednesday);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_LT(records[0].message.size(), 400u);
  EXPECT_THAT(records[0].message, ::testing::HasSubstr("...[" + std::to_string((5u << 20) - 256) + " bytes cut]..."));
  EXPECT_LT(records[0].job.size(), 400u);
}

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
  std::filesystem::create_directories(work.path() + "/Dorvane CC/Dorvane for PostgreSQL");
  std::ofstream(work.path() + "/Dorvane CC/Dorvane for PostgreSQL/schedule.plist")
      << ScheduleXml({{"a", "* * * * *", std::vector<std::string>{"x"}}});
  tickAt(kWednesday);
  std::filesystem::current_path(old);
  EXPECT_THAT(system.launches, IsEmpty());
  EXPECT_THAT(system.armedIntervals, ElementsAre(31.0));
}

// A broken schedule is logged once, not every minute; a new version of it
// (another size, time or file) is logged again, and so is a file that breaks
// again after it was fine. A file that goes missing stays quiet.
TEST_F(TickTest, AnUnusableScheduleIsLoggedOncePerVersion) {
  PDAppDelegate delegate(system);
  const std::string path = ProductDataFolder(home.dataHome()) + "/schedule.plist";
  const std::string fine = ScheduleXml({{"a", "1 1 1 1 1", std::vector<std::string>{"x"}}});
  const struct {
    const char* why;
    std::optional<std::string> content;  // nullopt: no file
    std::vector<std::string> reasons;    // logged by this tick
  } steps[] = {
      {"broken", std::string("{ a"), {"text line 1: expected \"=\""}},
      {"the same file again", std::string("{ a"), {}},
      {"the same file a third time", std::string("{ a"), {}},
      {"broken otherwise", std::string("<plist>"), {"XML line 1, column 8: no element found"}},
      {"gone", std::nullopt, {}},
      {"broken as before, once more", std::string("<plist>"), {"XML line 1, column 8: no element found"}},
      {"fine", fine, {}},
      {"broken again", std::string("<plist>"), {"XML line 1, column 8: no element found"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    lines.clear();
    std::error_code ignored;
    // Rewriting the same bytes leaves the same version only when nothing is
    // written: each real change below makes a new file.
    if (!step.content) {
      std::filesystem::remove(path, ignored);
    } else if (!std::filesystem::exists(path) || ReadWholeFile(path) != *step.content) {
      std::filesystem::remove(path, ignored);
      WriteSchedule(home.dataHome(), *step.content);
    }
    tick(kWednesday, kWednesday, &delegate);
    std::vector<std::string> expected;
    for (const std::string& reason : step.reasons) expected.push_back("error reading schedule " + path + ": " + reason);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(system.armedIntervals.back(), 31.0);
  }
}

// Whatever escapes a tick, no memory included, ends that tick only: one
// line, and the next tick is armed all the same.
TEST_F(TickTest, WhatEscapesATickIsLoggedAndTheNextTickArmed) {
  class ThrowingSystem final : public FakeSystem {
  public:
    bool outOfMemory = true;
    platform::Result<pid_t> launch(const platform::LaunchOptions&) override {
      if (outOfMemory) throw std::bad_alloc();
      throw std::runtime_error("launcher gone");
    }
  };
  WriteSchedule(home.dataHome(), ScheduleXml({{"a", "* * * * *", std::vector<std::string>{"x"}}}));
  const struct {
    const char* why;
    bool outOfMemory;
    std::string line;
  } cases[] = {
      {"no memory", true, "error in the minute tick: std::bad_alloc"},
      {"anything else", false, "error in the minute tick: launcher gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ThrowingSystem throwing;
    throwing.outOfMemory = c.outOfMemory;
    throwing.nows = {kWednesday};
    lines.clear();
    PDAppDelegate(throwing).loadSchedule();
    EXPECT_THAT(lines, ElementsAre(c.line));
    EXPECT_THAT(throwing.armedIntervals, ElementsAre(31.0));
  }
}

}  // namespace
