// What the minute tick logs: starts, failed launches, unusable schedules and
// whatever escapes a tick, with outside text escaped and cut.
#include "Pendrel/LogLines.h"
#include "Pendrel/PDAppDelegate.h"
#include "platform/Log.h"
#include "tests/support/LoggedFields.h"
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
using F = LogLineField;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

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
  EXPECT_EQ(Field(records[0], F::job), "a");
  EXPECT_EQ(Field(records[1], F::job), "b");
  for (const platform::LogRecord& record : records) {
    EXPECT_EQ(record.priority, platform::LogPriority::error);
    EXPECT_EQ(Field(record, F::schedule), ProductDataFolder(home.dataHome()) + "/schedule.plist");
    EXPECT_EQ(Field(record, F::pid), "");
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
    EXPECT_EQ(Field(records[i], F::job), expected[i].job);
    EXPECT_EQ(Field(records[i], F::schedule), schedule);
    EXPECT_EQ(NumberField(records[i], F::pid), expected[i].pid);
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
      {"a backslash, told from the escape it spells", R"("a\\x1b")", R"(a\\x1b)"},
      {"a bidi override and a zero-width space", R"("gpj\U202eexe\U200b")", R"(gpj\u202eexe\u200b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteSchedule(home.dataHome(), "{ Jobs = { " + c.quotedName + " = { time = \"* * * * *\"; }; }; }");
    lines.clear();
    records.clear();
    tickAt(kWednesday);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "error in job " + c.logged + ": no command");
    EXPECT_EQ(Field(records[0], F::job), c.logged);
    EXPECT_FALSE(HoldsControlCharacters(records[0].message));
  }

  // A name of 5 MB: its line stays short, and says how much was cut and the
  // whole name's digest.
  WriteSchedule(home.dataHome(), "{ Jobs = { " + std::string(5u << 20, 'n') + " = { time = \"* * * * *\"; }; }; }");
  records.clear();
  tickAt(kWednesday);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_LT(records[0].message.size(), 400u);
  EXPECT_THAT(records[0].message, ::testing::HasSubstr("...[" + std::to_string((5u << 20) - 256) +
                                                       " bytes cut, FNV-1a f85b3654ad622325]..."));
  EXPECT_LT(Field(records[0], F::job).size(), 400u);
}

// A broken schedule is logged once, not every minute; a new version of it
// (another size, time or file) is logged again, and so is a file that breaks
// again after it was fine. A file that goes missing stays quiet.
TEST_F(TickTest, AnUnusableScheduleIsLoggedOncePerVersion) {
  PDAppDelegate delegate(system);
  const std::string path = ProductDataFolder(home.dataHome()) + "/schedule.plist";
  const std::string fine = ScheduleXml({{"a", "1 1 1 1 1", std::vector<std::string>{"x"}}});
  // The same file (one version) set aside and put back, to tell what is
  // forgotten from a new version.
  enum class Aside { no, setAside, putBack };
  const struct {
    const char* why;
    std::optional<std::string> content;  // nullopt: no file
    std::vector<std::string> reasons;    // logged by this tick
    Aside aside = Aside::no;             // before the content is written
  } steps[] = {
      {"broken", std::string("{ a"), {"text line 1: expected \"=\""}},
      {"the same file again", std::string("{ a"), {}},
      {"the same file a third time", std::string("{ a"), {}},
      {"broken otherwise", std::string("<plist>"), {"XML line 1, column 8: no element found"}},
      {"gone", std::nullopt, {}},
      {"broken as before, once more", std::string("<plist>"), {"XML line 1, column 8: no element found"}},
      {"fine", fine, {}},
      {"broken again", std::string("<plist>"), {"XML line 1, column 8: no element found"}},
      {"set aside, a fine one in its place", fine, {}, Aside::setAside},
      {"the same broken file back after a good read",
       std::nullopt,
       {"XML line 1, column 8: no element found"},
       Aside::putBack},
      {"set aside, none in its place", std::nullopt, {}, Aside::setAside},
      {"the same broken file back after none",
       std::nullopt,
       {"XML line 1, column 8: no element found"},
       Aside::putBack},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    lines.clear();
    std::error_code ignored;
    if (step.aside == Aside::setAside) std::filesystem::rename(path, path + ".aside");
    // Rewriting the same bytes leaves the same version only when nothing is
    // written: each real change below makes a new file.
    if (step.aside == Aside::putBack) {
      std::filesystem::rename(path + ".aside", path);
    } else if (!step.content) {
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

// The jobs that a new version of the schedule adds and removes are said
// once, with their names in fields; a version that changes no name, and the
// agent's first read, say nothing.
TEST_F(TickTest, AChangedScheduleSaysOnceWhichJobsItAddedAndRemoved) {
  PDAppDelegate delegate(system);
  const std::string path = ProductDataFolder(home.dataHome()) + "/schedule.plist";
  const auto job = [](const char* name, const char* time) {
    return JobEntry{name, time, std::vector<std::string>{"x"}};
  };
  const struct {
    const char* why;
    std::optional<std::vector<JobEntry>> jobs;  // nullopt: no file
    std::string added, removed;                 // the fields; "-": no line
  } steps[] = {
      {"the first read", std::vector<JobEntry>{job("a", "0 0 1 1 *")}, "-", "-"},
      {"the same jobs", std::vector<JobEntry>{job("a", "0 0 1 1 *")}, "-", "-"},
      {"a time changed", std::vector<JobEntry>{job("a", "0 0 2 1 *")}, "-", "-"},
      {"two added", std::vector<JobEntry>{job("a", "0 0 2 1 *"), job("c\nd", "0 0 1 1 *"), job("b", "0 0 1 1 *")},
       "b\nc\\x0ad", ""},
      {"one removed", std::vector<JobEntry>{job("a", "0 0 2 1 *"), job("b", "0 0 1 1 *")}, "", "c\\x0ad"},
      {"the file gone", std::nullopt, "", "a\nb"},
      {"back", std::vector<JobEntry>{job("a", "0 0 2 1 *")}, "a", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    records.clear();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (step.jobs) WriteSchedule(home.dataHome(), ScheduleXml(*step.jobs));
    tick(kWednesday, kWednesday, &delegate);
    std::vector<platform::LogRecord> changes;
    for (const platform::LogRecord& record : records)
      if (Field(record, LogLineField::messageId) == LogLineId(LogLineKind::scheduleChanged)) changes.push_back(record);
    if (step.added == "-") {
      EXPECT_THAT(changes, IsEmpty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].priority, platform::LogPriority::info);
    EXPECT_EQ(Field(changes[0], LogLineField::schedule), path);
    EXPECT_EQ(Field(changes[0], LogLineField::jobsAdded), step.added);
    EXPECT_EQ(Field(changes[0], LogLineField::jobsRemoved), step.removed);
  }
}

TEST_F(TickTest, AnAgentSaysOnceThatItStartedWithItsVersionAndSchedule) {
  WriteSchedule(home.dataHome(), EveryMinute("x"));
  system.nows = {kWednesday};
  PDAppDelegate delegate(system);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(system.armedCallback);
  system.armedCallback();
  const std::string schedule = ProductDataFolder(home.dataHome()) + "/schedule.plist";
  std::vector<std::string> startLines;
  for (const platform::LogRecord& record : records) {
    if (!record.message.starts_with("agent started")) continue;
    startLines.push_back(record.message);
    EXPECT_EQ(record.priority, platform::LogPriority::info);
    EXPECT_EQ(Field(record, F::schedule), schedule);
  }
  ASSERT_EQ(startLines.size(), 1u);
  EXPECT_THAT(startLines[0],
              ::testing::MatchesRegex("agent started \\(version [0-9]+\\.[0-9]+\\.[0-9]+\\) for schedule .*"));
  EXPECT_TRUE(startLines[0].ends_with(" for schedule " + schedule));
  EXPECT_EQ(records.front().message, startLines[0]) << "before the first tick's lines";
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
