// The schedule inspector: what it says about expressions and schedules, that
// its due times are the tick's, and that its JSON parses.
#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Explain.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"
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
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace testing_support;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

namespace {

// Wednesday 16 December 2026, 10:00:30 UTC.
const platform::Instant kWednesday = UtcInstant(2026, 12, 16, 10, 0, 30);
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

std::vector<std::string> codes(const std::vector<inspector::Warning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.code);
  return out;
}

/// "2026-12-16 12:30 -05:00"
std::vector<std::string> localTimes(const std::vector<inspector::DueTime>& due) {
  std::vector<std::string> out;
  for (const auto& d : due)
    out.push_back(inspector::detail::FormatDate(d.local) + " " +
                  inspector::detail::FormatClock(d.local.hour, d.local.minute) + " " +
                  inspector::detail::FormatOffset(d.utcOffset));
  return out;
}

class InspectorTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    UseCTimeLocale();
  }
  TempHome home;
};

TEST_F(InspectorTest, ExpressionsGiveTheirWarningsAndNextDueTimes) {
  const struct {
    const char* why;
    std::optional<const char*> time;
    std::vector<std::string> warnings;
    std::vector<std::string> next;
  } cases[] = {
      {"StepsOnWeekdays",
       "30 */6 * * 1-5",
       {"locale-weekday"},
       {"2026-12-16 12:30 +00:00", "2026-12-16 18:30 +00:00", "2026-12-17 00:30 +00:00"}},
      {"EveryMinuteFromTheNextWholeMinute",
       "* * * * *",
       {},
       {"2026-12-16 10:01 +00:00", "2026-12-16 10:02 +00:00", "2026-12-16 10:03 +00:00"}},
      {"LeapDayOnlyInLeapYears",
       "0 0 29 2 *",
       {},
       {"2028-02-29 00:00 +00:00", "2032-02-29 00:00 +00:00", "2036-02-29 00:00 +00:00"}},
      {"February30IsNeverDue", "0 0 30 2 *", {"never-due"}, {}},
      {"April31IsNeverDue", "0 0 31 4 *", {"never-due"}, {}},
      {"MinutesPast59NeverMatch",
       "50-70 10 * * *",
       {"out-of-range"},
       {"2026-12-16 10:50 +00:00", "2026-12-16 10:51 +00:00", "2026-12-16 10:52 +00:00"}},
      {"NoValueCanMatch", "0 24 * * *", {"out-of-range", "never-due"}, {}},
      {"StepZeroListsItsFirstValue",
       "*/0 10 * * *",
       {"step-zero"},
       {"2026-12-17 10:00 +00:00", "2026-12-18 10:00 +00:00", "2026-12-19 10:00 +00:00"}},
      {"RangeWithStepZero",
       "5-9/0 10 * * *",
       {"step-zero"},
       {"2026-12-16 10:05 +00:00", "2026-12-17 10:05 +00:00", "2026-12-18 10:05 +00:00"}},
      {"StarInAListIsNotTheWildcard",
       "*,5 10 * * *",
       {"star-in-list"},
       {"2026-12-16 10:05 +00:00", "2026-12-17 10:00 +00:00", "2026-12-17 10:05 +00:00"}},
      {"FourFieldsAreNeverDue", "0 10 16 12", {"missing-fields", "never-due"}, {}},
      {"TwoSpacesShiftTheFields",
       "0  10 * *",
       {"empty-field"},
       {"2027-01-10 00:00 +00:00", "2027-02-10 00:00 +00:00", "2027-03-10 00:00 +00:00"}},
      {"ExtraFieldsAreIgnored",
       "0 12 * * * /usr/bin/backup",
       {"extra-fields"},
       {"2026-12-16 12:00 +00:00", "2026-12-17 12:00 +00:00", "2026-12-18 12:00 +00:00"}},
      {"DayOfMonthAndWeekdayBothHold",
       "0 0 15 * 1",
       {"day-and-weekday", "locale-weekday"},
       {"2027-02-15 00:00 +00:00", "2027-03-15 00:00 +00:00", "2027-11-15 00:00 +00:00"}},
      {"NoTimeIsNeverDue", std::nullopt, {"no-time"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const inspector::JobReport job = inspector::InspectExpression(c.time, {.from = kWednesday, .count = 3});
    EXPECT_THAT(codes(job.warnings), UnorderedElementsAreArray(c.warnings));
    EXPECT_THAT(localTimes(job.next), ElementsAreArray(c.next));
    EXPECT_EQ(job.neverDue, c.next.empty());
  }
}

// What cron users write, and the warning each gets: the old ones stay, and
// the new one names the difference.
TEST_F(InspectorTest, CronHabitsAreWarnedAbout) {
  const struct {
    const char* time;
    std::vector<std::string> warnings;
    const char* says;  // in the message of the first warning
  } cases[] = {
      {"0 9 * * MON",
       {"not-a-number", "locale-weekday"},
       "day of week \"MON\" is not a number: \"MON\" is ignored, so it reads as 0 (Sun here)"},
      {"0 9 * * mon-fri", {"not-a-number", "locale-weekday"}, "\"mon\" and \"fri\" are ignored, so it reads as 0-0"},
      {"x 9 * * *", {"not-a-number"}, "minute \"x\" is not a number: \"x\" is ignored, so it reads as 0"},
      {"0 9am * * *", {"not-a-number"}, "hour \"9am\" is not a number: \"am\" is ignored, so it reads as 9"},
      {"0 9 * * 1.5", {"not-a-number", "locale-weekday"}, "\".5\" is ignored, so it reads as 1 (Mon here)"},
      {"*/5x 9 * * *", {"not-a-number"}, "\"x\" is ignored, so it reads as */5"},
      {"1-2-3x 9 * * *", {"not-a-number"}, "\"-3x\" is ignored, so it reads as 1-2"},
      {"5-1 * * * *",
       {"reversed-range", "never-due"},
       "minute \"5-1\" lists nothing: a range runs upward only and does not wrap; for 5 through 1 write \"5-59,0-1\""},
      {"0 22-2 * * *", {"reversed-range", "never-due"}, "write \"22-23,0-2\""},
      {"@daily",
       {"macro", "missing-fields", "never-due"},
       "\"@daily\" is a cron macro, and there are none here: write \"0 0 * * *\""},
      {"@weekly", {"macro", "missing-fields", "never-due"}, "write \"0 0 * * 0\""},
      {"@reboot", {"macro", "missing-fields", "never-due"}, "there are none here"},
      {"0 0 * * 7", {"out-of-range", "sunday-is-not-7", "locale-weekday", "never-due"}, "day of week lists 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    const inspector::JobReport job = inspector::InspectExpression(c.time, {.from = kWednesday, .count = 1});
    EXPECT_THAT(codes(job.warnings), ElementsAreArray(c.warnings));
    ASSERT_FALSE(job.warnings.empty());
    EXPECT_THAT(job.warnings[0].message, HasSubstr(c.says));
  }
  // Seven is Sunday in cron; here Sunday is whichever number the locale's
  // week gives it.
  const inspector::JobReport seven = inspector::InspectExpression("0 0 * * 7", {.from = kWednesday, .count = 1});
  EXPECT_THAT(seven.warnings[1].message,
              HasSubstr("7 is not Sunday here: days run 0 to 6 from the locale's first weekday "
                        "(0 is Sun), so Sunday is 0"));
  // What only looks odd but reads as written is not warned about.
  for (const char* plain : {"*/15 9-17 * * *", "0,30 */2 1-31/2 1-12 *", "5-5 * * * *"}) {
    SCOPED_TRACE(plain);
    EXPECT_THAT(codes(inspector::InspectExpression(plain, {.from = kWednesday, .count = 1}).warnings),
                ::testing::IsEmpty());
  }
}

TEST_F(InspectorTest, SundayIsCountedFromTheLocalesWeek) {
  if (!EnsureTestLocales({"en_GB.UTF-8"})) GTEST_SKIP() << "localedef or locale sources missing";
  ::setenv("LC_TIME", "en_GB.UTF-8", 1);
  const inspector::JobReport job = inspector::InspectExpression("0 0 * * 7", {.from = kWednesday, .count = 1});
  ASSERT_THAT(codes(job.warnings), ::testing::Contains("sunday-is-not-7"));
  EXPECT_THAT(job.warnings[1].message, HasSubstr("(0 is Mon), so Sunday is 6"));
  EXPECT_THAT(inspector::InspectExpression("0 9 * * MON", {.from = kWednesday}).warnings[0].message,
              HasSubstr("reads as 0 (Mon here)"));
}

TEST_F(InspectorTest, LeapDayIsFoundFourYearsAhead) {
  // Just past a leap day the next one is as far as it ever gets.
  const inspector::JobReport job =
      inspector::InspectExpression("0 0 29 2 *", {.from = UtcInstant(2028, 2, 29, 0, 0, 1), .count = 1});
  EXPECT_THAT(localTimes(job.next), ElementsAreArray({"2032-02-29 00:00 +00:00"}));
}

TEST_F(InspectorTest, RepeatedAndSkippedClockHoursAreNamedAndCounted) {
  ::setenv("TZ", kEastern, 1);
  const struct {
    const char* why;
    const char* time;
    platform::Instant from;
    std::vector<std::string> next;
    const char* warning;
    const char* mentions;
  } cases[] = {
      {"RepeatedHourStartsTwice",
       "30 1 * * *",
       UtcInstant(2027, 11, 6, 12, 0, 0),
       {"2027-11-07 01:30 -04:00", "2027-11-07 01:30 -05:00", "2027-11-08 01:30 -05:00"},
       "clock-repeats",
       "2027-11-07"},
      {"SkippedHourDoesNotStart",
       "30 2 * * *",
       UtcInstant(2027, 3, 13, 12, 0, 0),
       {"2027-03-15 02:30 -04:00", "2027-03-16 02:30 -04:00", "2027-03-17 02:30 -04:00"},
       "clock-skips",
       "2027-03-14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const inspector::JobReport job = inspector::InspectExpression(c.time, {.from = c.from, .count = 3});
    EXPECT_THAT(localTimes(job.next), ElementsAreArray(c.next));
    // The year ahead holds the next such change too.
    ASSERT_THAT(codes(job.warnings), ::testing::AllOf(::testing::SizeIs(2), ::testing::Each(c.warning)));
    EXPECT_THAT(job.warnings[0].message, HasSubstr(c.mentions));
  }
  // A job outside the changed hours hears nothing of them.
  EXPECT_THAT(codes(inspector::InspectExpression("30 4 * * *", {.from = kWednesday}).warnings), ::testing::IsEmpty());
}

// The skipping search must find exactly the minutes that a tick at every
// minute would start, across clock changes too.
TEST_F(InspectorTest, DueTimesAgreeWithAMinuteByMinuteTick) {
  const struct {
    const char* why;
    const char* zone;
    platform::Instant from;
  } spans[] = {
      {"SpringForward", kEastern, UtcInstant(2027, 3, 12, 0, 0, 0)},
      {"FallBack", kEastern, UtcInstant(2027, 11, 5, 0, 0, 0)},
      {"HalfHourChange", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", UtcInstant(2027, 4, 2, 0, 0, 0)},
  };
  const char* expressions[] = {"30 1 * * *",  "*/20 2 * * *",       "0 0 * * 0",
                               "59 23 * * *", "15,45 */3 7,14 * *", "0-5 1-3 * * *"};
  for (const auto& span : spans) {
    ::setenv("TZ", span.zone, 1);
    const platform::Instant until = span.from + std::chrono::days(5);
    for (const char* expression : expressions) {
      SCOPED_TRACE(std::string(span.why) + " " + expression);
      const TimeFieldTexts fields = SplitTimeExpression(expression);
      std::vector<platform::Instant> expected;
      for (platform::Instant t = span.from; t < until; t += std::chrono::minutes(1))
        if (TimeExpressionMatches(fields, TickTimeFields(platform::localTimeFields(t)).view())) expected.push_back(t);
      std::vector<platform::Instant> found;
      for (const auto& due : inspector::NextDueTimes(fields, span.from, until, 100000)) found.push_back(due.instant);
      EXPECT_EQ(found, expected);
    }
  }
}

TEST_F(InspectorTest, DayOfWeekCountsFromTheLocalesFirstWeekday) {
  if (!EnsureTestLocales({"en_GB.UTF-8"})) GTEST_SKIP() << "localedef or locale sources missing";
  ::setenv("LC_TIME", "en_GB.UTF-8", 1);
  // Day 0 is Monday where the week starts on Monday.
  const inspector::JobReport job = inspector::InspectExpression("0 12 * * 0", {.from = kWednesday, .count = 1});
  EXPECT_THAT(localTimes(job.next), ElementsAreArray({"2026-12-21 12:00 +00:00"}));
  std::ostringstream text;
  inspector::FormatText(text, job);
  EXPECT_THAT(text.str(), HasSubstr("day of week   0 (Mon)"));
}

TEST(InspectorQuoting, QuotesOnlyWhatAShellWouldSplit) {
  const struct {
    const char* why;
    const char* argument;
    const char* shown;
  } cases[] = {
      {"Plain", "--backup=/tmp/x.sql", "--backup=/tmp/x.sql"},
      {"Space", "a b", "'a b'"},
      {"SingleQuote", "it's", "'it'\\''s'"},
      {"Empty", "", "''"},
      {"Dollar", "$HOME", "'$HOME'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(inspector::QuoteForDisplay(c.argument), c.shown);
  }
}

// --- The program -------------------------------------------------------------

class InspectorProgramTest : public InspectorTest {
protected:
  int run(std::vector<std::string> arguments) {
    out.str("");
    err.str("");
    return inspector::RunInspector(arguments, out, err, kWednesday);
  }
  std::string writeFile(const std::string& content) {
    const std::string path = dir.path() + "/schedule.plist";
    std::ofstream(path) << content;
    return path;
  }
  TempFolder dir;
  std::ostringstream out, err;
};

TEST_F(InspectorProgramTest, ShowsCommandsAndEnvironmentNamesButNeverValues) {
  const std::string path = writeFile(ScheduleXml(
      {{"backup", "30 2 * * *", std::vector<std::string>{"--backup", "a b"}}, {"broken", "* * * * *", std::nullopt}},
      std::vector<std::pair<std::string, std::string>>{{"PGPASSWORD", "hunter2"}, {"LANG", "C.UTF-8"}}));
  EXPECT_EQ(run({"--file", path}), inspector::kExitOk);
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("'Dorvane for PostgreSQL' --backup 'a b'"));
  EXPECT_THAT(text, HasSubstr("replaced by \"oci\": LANG, PGPASSWORD"));
  EXPECT_THAT(text, HasSubstr("[environment-incomplete]"));
  EXPECT_THAT(text, HasSubstr("error in job broken: no command"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, Not(HasSubstr("C.UTF-8")));
}

TEST_F(InspectorProgramTest, ExitStatusTellsUnreadableAndNeverDue) {
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    std::optional<std::string> file;  // written first when given
    int status;
  } cases[] = {
      {"Fine", {"--explain", "0 0 29 2 *"}, std::nullopt, inspector::kExitOk},
      {"ExplainNeverDue", {"--explain", "0 0 30 2 *"}, std::nullopt, inspector::kExitNeverDue},
      {"JobNeverDue",
       {},
       ScheduleXml({{"never", "0 0 31 4 *", std::vector<std::string>{"x"}}}),
       inspector::kExitNeverDue},
      {"NotAPropertyList", {}, std::string("<plist><dict>"), inspector::kExitUnreadable},
      {"RootNotADictionary", {}, PlistXml("<array/>"), inspector::kExitUnreadable},
      {"BadCount", {"--count", "-1", "--explain", "* * * * *"}, std::nullopt, inspector::kExitUsage},
      {"UnknownOption", {"--run"}, std::nullopt, inspector::kExitUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> arguments = c.arguments;
    if (c.file) arguments.insert(arguments.begin(), {"--file", writeFile(*c.file)});
    EXPECT_EQ(run(arguments), c.status);
  }
}

TEST_F(InspectorProgramTest, AnUnusableFileSaysWhy) {
  const struct {
    const char* why;
    std::string content;
    const char* says;
  } cases[] = {
      {"MalformedXml", "<?xml version=\"1.0\"?><plist><dict>", "XML line 1, column 35: no element found"},
      {"MalformedBinary", "bplist00\x01\x02", "binary: shorter than a header and a trailer"},
      {"MalformedText", "hello = ", "text line 1: unexpected end"},
      {"RootNotADictionary", PlistXml("<array/>"), "the root is not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = writeFile(c.content);
    EXPECT_EQ(run({"--file", path}), inspector::kExitUnreadable);
    EXPECT_THAT(err.str(), HasSubstr("cannot read the schedule: " + path + ": "));
    EXPECT_THAT(err.str(), HasSubstr(c.says));
    // Standard input is read by the same reader and says the same.
    std::istringstream input(c.content);
    err.str("");
    EXPECT_EQ(
        inspector::RunInspector({"--file", "-"}, inspector::Console{.in = input, .out = out, .err = err}, kWednesday),
        inspector::kExitUnreadable);
    EXPECT_THAT(err.str(), HasSubstr("(standard input): " + std::string(c.says)));
  }
}

TEST_F(InspectorProgramTest, AMissingFileIsUnreadableAndNoFolderIsMade) {
  const std::string folder = dir.path() + "/not/there";
  EXPECT_EQ(run({"--file", folder + "/schedule.plist"}), inspector::kExitUnreadable);
  EXPECT_THAT(err.str(), HasSubstr(folder));
  EXPECT_FALSE(platform::exists(dir.path() + "/not"));
}

TEST_F(InspectorProgramTest, WithoutAPathReadsTheProductDataFolder) {
  WriteSchedule(home.dataHome(), ScheduleXml({{"nightly", "0 3 * * *", std::vector<std::string>{"--vacuum"}}}));
  EXPECT_EQ(run({}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr(ProductDataFolder(home.dataHome()) + "/schedule.plist"));
  EXPECT_THAT(out.str(), HasSubstr("2026-12-17 03:00 Thu (UTC+00:00)"));
}

// The options as getopt_long users expect them. "@FILE" in an argument
// stands for a schedule written for the test.
TEST_F(InspectorProgramTest, OptionsBehaveAsGetoptLongUsersExpect) {
  const std::string schedule =
      writeFile(ScheduleXml({{"nightly", "30 2 * * *", std::vector<std::string>{"--vacuum"}}}));
  const std::string xml = ReadWholeFile(schedule);
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    std::string input;  // standard input
    int status;
    std::vector<std::string> out;  // each somewhere in standard output
    const char* err;               // a usage error's one line holds it
  } cases[] = {
      {"EqualsForm",
       {"--file=@FILE", "--count=2"},
       "",
       inspector::kExitOk,
       {"job \"nightly\"", "2026-12-17 02:30", "2026-12-18 02:30"},
       nullptr},
      {"SeparateValues", {"--file", "@FILE", "--count", "1"}, "", inspector::kExitOk, {"2026-12-17 02:30"}, nullptr},
      {"ShortForms", {"-f", "@FILE", "-n", "1", "-j"}, "", inspector::kExitOk, {"\"name\":\"nightly\""}, nullptr},
      {"ShortFormsJoined", {"-jn1", "-f@FILE"}, "", inspector::kExitOk, {"\"name\":\"nightly\""}, nullptr},
      {"UnambiguousPrefix", {"--fi=@FILE", "--js"}, "", inspector::kExitOk, {"\"name\":\"nightly\""}, nullptr},
      {"OptionsAfterOthersInAnyOrder",
       {"-n", "1", "--json", "--file", "@FILE"},
       "",
       inspector::kExitOk,
       {"\"next\":[{"},
       nullptr},
      {"DashReadsStandardInput",
       {"--file", "-", "-n1"},
       xml,
       inspector::kExitOk,
       {"schedule file  (standard input)", "job \"nightly\""},
       nullptr},
      {"DashEqualsForm", {"--file=-", "-n1"}, xml, inspector::kExitOk, {"job \"nightly\""}, nullptr},
      {"DoubleDashEndsOptions",
       {"--file=@FILE", "--", "--json"},
       "",
       inspector::kExitUsage,
       {},
       "unexpected argument \"--json\""},
      {"Version", {"--version"}, "", inspector::kExitOk, {"pendrel-schedule "}, nullptr},
      {"VersionShort", {"-V"}, "", inspector::kExitOk, {"pendrel-schedule "}, nullptr},
      {"Help", {"-h"}, "", inspector::kExitOk, {"--file=PATH", "--count=N", "--strict", "Exit status"}, nullptr},
      {"UnknownLongOption", {"--run"}, "", inspector::kExitUsage, {}, "unknown option --run"},
      {"UnknownShortOption", {"-jx"}, "", inspector::kExitUsage, {}, "unknown option -x"},
      {"AmbiguousPrefix", {"--f=x"}, "", inspector::kExitUsage, {}, "ambiguous option --f"},
      {"BadInstant", {"--at", "24.12.2026 09:00"}, "", inspector::kExitUsage, {}, "--at takes a local time"},
      {"OverviewAndVerbose", {"-o", "-v"}, "", inspector::kExitUsage, {}, "exclude each other"},
      {"MissingValue", {"--count"}, "", inspector::kExitUsage, {}, "option --count needs a value"},
      {"MissingShortValue", {"-f"}, "", inspector::kExitUsage, {}, "option -f needs a value"},
      {"NoValueAllowed", {"--json=yes"}, "", inspector::kExitUsage, {}, "option --json takes no value"},
      {"CountNotANumber", {"--count=3x", "-e", "* * * * *"}, "", inspector::kExitUsage, {}, "--count takes a number"},
      {"CountNegative", {"-n", "-1", "-e", "* * * * *"}, "", inspector::kExitUsage, {}, "--count takes a number"},
      {"EmptyPath", {"--file="}, "", inspector::kExitUsage, {}, "--file needs a path"},
      {"FileAndExpression", {"-f", "@FILE", "-e", "* * * * *"}, "", inspector::kExitUsage, {}, "exclude each other"},
      {"StrayArgument", {"schedule.plist"}, "", inspector::kExitUsage, {}, "unexpected argument \"schedule.plist\""},
      {"StrictWithoutWarnings", {"--strict", "-e", "30 2 * * *"}, "", inspector::kExitOk, {}, nullptr},
      {"StrictWithAWarning", {"--strict", "-e", "*/0 2 * * *"}, "", inspector::kExitWarnings, {"[step-zero]"}, nullptr},
      {"StrictOverNeverDue", {"--strict", "-e", "0 0 30 2 *"}, "", inspector::kExitWarnings, {"[never-due]"}, nullptr},
      {"NeverDueWithoutStrict", {"-e", "0 0 30 2 *"}, "", inspector::kExitNeverDue, {"[never-due]"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments)
      if (const std::size_t at = argument.find("@FILE"); at != std::string::npos) argument.replace(at, 5, schedule);
    out.str("");
    err.str("");
    std::istringstream input(c.input);
    const int status =
        inspector::RunInspector(arguments, inspector::Console{.in = input, .out = out, .err = err}, kWednesday);
    EXPECT_EQ(status, c.status) << err.str();
    for (const std::string& expected : c.out) EXPECT_THAT(out.str(), HasSubstr(expected));
    if (c.status == inspector::kExitUsage) {
      // One line that names the problem and points to --help; no usage text.
      const std::string problem = err.str();
      EXPECT_EQ(std::count(problem.begin(), problem.end(), '\n'), 1) << problem;
      EXPECT_THAT(err.str(), HasSubstr("try 'pendrel-schedule --help'"));
      EXPECT_THAT(err.str(), HasSubstr(c.err ? c.err : ""));
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST_F(InspectorProgramTest, StandardInputIsBoundedLikeAFile) {
  std::istringstream huge(std::string(platform::plist::kMaxFileSize + 1, ' '));
  EXPECT_EQ(
      inspector::RunInspector({"--file", "-"}, inspector::Console{.in = huge, .out = out, .err = err}, kWednesday),
      inspector::kExitUnreadable);
  EXPECT_THAT(err.str(), HasSubstr("standard input: more than"));
}

// Every run leaves the home folder as it found it: no product data folder is
// made on the way to the schedule, whatever is asked.
TEST_F(InspectorProgramTest, NoRunCreatesAnything) {
  ASSERT_TRUE(platform::createFolders(home.home()));
  const std::vector<std::vector<std::string>> runs = {
      {}, {"--json"}, {"-n", "0"}, {"--strict"}, {"-e", "* * * * *"}, {"--file", home.home() + "/none.plist"},
  };
  for (const auto& arguments : runs) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(run(arguments), inspector::kExitUnreadable * (arguments.size() != 2 || arguments[0] != "-e"));
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(home.home(), error)) << "something was created";
  }
  // A missing product data folder reads as a missing file, naming the path.
  run({});
  EXPECT_THAT(err.str(), HasSubstr(ProductDataFolder(home.dataHome()) + "/schedule.plist: No such file"));
}

TEST_F(InspectorProgramTest, NamesCommandsAndTimesReachTheTerminalEscaped) {
  // The old text form carries any character; XML cannot hold controls.
  const std::string path = writeFile(
      "{ Jobs = { \"red\\033[31m\\U009b\" = { time = \"* * * * *\\007\"; command = (\"x\\033]0;owned\\007\", \"a b\"); "
      "}; }; "
      "oci = { \"PA\\033TH\" = x; }; }");
  EXPECT_EQ(run({"--file", path, "-n", "1"}), inspector::kExitOk) << err.str();
  const std::string text = out.str();
  for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  EXPECT_THAT(text, Not(HasSubstr("\xc2\x9b")));
  EXPECT_THAT(text, HasSubstr("job \"red\\x1b[31m\\xc2\\x9b\""));
  EXPECT_THAT(text, HasSubstr("$'x\\x1b]0;owned\\x07' 'a b'"));
  EXPECT_THAT(text, HasSubstr("\"* * * * *\\x07\""));
  EXPECT_THAT(text, HasSubstr("PA\\x1bTH"));
}

// The week is the locale's: the inspector names the one it counts from and
// warns when a systemd user manager would give the agent another.
TEST_F(InspectorProgramTest, NamesTheLocaleAndWarnsWhenTheManagersDiffers) {
  const std::string path = writeFile(ScheduleXml({{"weekly", "0 9 * * 1", std::vector<std::string>{"--x"}}}));
  const struct {
    const char* why;
    std::optional<std::string> manager;  // show-environment output; nullopt: no manager
    bool warned;
    const char* shows;
  } cases[] = {
      {"NoManager", std::nullopt, false, "week           0 is Sun: locale \"C\" (LC_TIME)\n"},
      {"ManagerAgrees", "HOME=/h\nLC_TIME=C\n", false, "(LC_TIME), as the systemd user manager gives the agent\n"},
      {"ManagerDiffers", "LANG=en_GB.UTF-8\nPATH=/usr/bin\n", true,
       "[agent-locale] the systemd user manager gives the agent the locale \"en_GB.UTF-8\" (LANG; day of week 0 is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    out.str("");
    std::istringstream none;
    const inspector::Console console{
        .in = none, .out = out, .err = err, .managerEnvironment = [&] { return c.manager; }};
    // [locale-weekday] is given either way.
    EXPECT_EQ(inspector::RunInspector({"--file", path, "--strict"}, console, kWednesday), inspector::kExitWarnings);
    EXPECT_THAT(out.str(), HasSubstr(c.shows));
    EXPECT_EQ(out.str().find("[agent-locale]") != std::string::npos, c.warned);
  }
  // Through PATH and the process launch, as a user's run finds systemctl.
  {
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", PENDREL_STAND_IN_BIN, 1);
    ::setenv("STAND_IN_MANAGER_ENVIRONMENT", "HOME=/h;LANG=en_GB.UTF-8;XDG_RUNTIME_DIR=/run/user/1", 1);
    EXPECT_EQ(run({"--file", path}), inspector::kExitOk);
    EXPECT_THAT(out.str(),
                HasSubstr("[agent-locale] the systemd user manager gives the agent the locale \"en_GB.UTF-8\""));
    ::unsetenv("STAND_IN_MANAGER_ENVIRONMENT");
    EXPECT_EQ(inspector::QueryManagerEnvironment(), std::nullopt);
    EXPECT_EQ(run({"--file", path}), inspector::kExitOk);
    EXPECT_THAT(out.str(), Not(HasSubstr("[agent-locale]")));
    ::setenv("PATH", oldPath.c_str(), 1);
  }
  // The real systemctl: where no user manager answers, no warning.
  if (inspector::QueryManagerEnvironment()) return;
  std::istringstream none;
  out.str("");
  EXPECT_EQ(
      inspector::RunInspector({"--file", path}, inspector::Console{.in = none, .out = out, .err = err}, kWednesday),
      inspector::kExitOk);
  EXPECT_THAT(out.str(), Not(HasSubstr("[agent-locale]")));
}

/// Runs python3 on a JSON file with a check script; its exit status.
int checkWithPython(const std::string& jsonPath, const std::string& script) {
  const char* argv[] = {"python3", "-c", script.c_str(), jsonPath.c_str(), nullptr};
  pid_t pid = 0;
  // The system's own interpreter when there is one: version-manager shims
  // on PATH take a second to start.
  const char* program = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (::posix_spawnp(&pid, program, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InspectorProgramTest, JsonParsesWhateverTheScheduleHolds) {
  const std::string name = "say \"hi\" \\ back\nslash";
  const std::string path = writeFile(ScheduleXml({{name, "*/15 9-17 * * 1-5", std::vector<std::string>{"--x", "\t"}},
                                                  {"never", "0 0 30 2 *", std::vector<std::string>{}}}));
  ASSERT_EQ(run({"--file", path, "--json", "--count", "2"}), inspector::kExitNeverDue);
  const std::string schedule = dir.path() + "/schedule.json";
  std::ofstream(schedule) << out.str();
  EXPECT_EQ(checkWithPython(schedule, R"(import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
jobs = {j["name"]: j for j in d["jobs"]}
assert d["program"] == "Dorvane for PostgreSQL"
assert d["environment"]["mode"] == "inherited"
j = jobs['say "hi" \\ back\nslash']
assert j["fields"][0]["values"] == [0, 15, 30, 45], j["fields"][0]
assert j["next"][0]["local"] == "2026-12-16T10:15:00+00:00", j["next"]
assert len(j["next"]) == 2 and j["command"] == ["--x", "\t"]
assert jobs["never"]["neverDue"] and jobs["never"]["next"] == []
assert [w["code"] for w in jobs["never"]["warnings"]] == ["never-due"]
)"),
            0);

  // Bytes that are no UTF-8 and control characters in an expression.
  ASSERT_EQ(run({"--json", "--explain", "\x01\xff 1 * * *"}), inspector::kExitOk);
  const std::string expression = dir.path() + "/expression.json";
  std::ofstream(expression) << out.str();
  EXPECT_EQ(checkWithPython(expression, R"(import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
assert d["time"] == "\x01\ufffd 1 * * *", d["time"]
assert d["fields"][0]["values"] == [0]
)"),
            0);

  // A surrogate, overlong forms, a code point past U+10FFFF, a cut sequence,
  // DEL and a C1 control: each becomes U+FFFD or an escape, never raw bytes
  // that a strict decoder refuses.
  ASSERT_EQ(
      run({"--json", "--explain", "\xed\xa0\x80 \xc0\xaf\xe0\x80\xaf \xf4\x90\x80\x80 \xe2\x82 \x7f\xc2\x9b\xc3\xa9"}),
      inspector::kExitNeverDue);
  std::ofstream(expression, std::ios::trunc) << out.str();
  EXPECT_EQ(checkWithPython(expression, R"(import json, sys
raw = open(sys.argv[1], "rb").read()
d = json.loads(raw.decode("utf-8", errors="strict"))
assert all(ord(c) < 0xD800 or ord(c) > 0xDFFF for c in d["time"]), ascii(d["time"])
assert d["time"] == "\ufffd" * 3 + " " + "\ufffd" * 5 + " " + "\ufffd" * 4 + " " + "\ufffd" * 2 + " \x7f\x9b\u00e9", ascii(d["time"])
assert b"\x7f" not in raw and b"\xc2\x9b" not in raw
)"),
            0);
}

// No reader hands out text that is not UTF-8, but a tree built otherwise
// may hold any bytes: names and arguments that are no UTF-8 still make JSON
// that parses, and text that reaches the terminal escaped.
TEST_F(InspectorProgramTest, InvalidUtf8NamesGiveValidJsonAndEscapedText) {
  using platform::plist::Array;
  using platform::plist::Dictionary;
  using platform::plist::Value;
  const std::vector<std::string> names = {"surrogate \xed\xa0\x80", "overlong \xc0\xaf", "beyond \xf4\x90\x80\x80",
                                          "cut \xe2\x82", "stray \x9b[31m"};
  std::vector<Dictionary::Entry> jobs;
  for (const std::string& name : names)
    jobs.push_back({name, Value(Dictionary({{"time", Value(std::string("0 9 * * *"))},
                                            {"command", Value(Array{Value(name), Value(std::string("\xff"))})}}))});
  const Schedule schedule = DecodeSchedule(Dictionary({{"Jobs", Value(Dictionary(std::move(jobs)))}}));
  const inspector::ScheduleReport report =
      inspector::InspectSchedule(schedule, "in \xff memory", {.from = kWednesday, .count = 1});
  std::ostringstream json, text;
  inspector::FormatJson(json, report);
  inspector::FormatText(text, report);
  const std::string path = dir.path() + "/names.json";
  std::ofstream(path) << json.str();
  EXPECT_EQ(checkWithPython(path, R"(import json, sys
d = json.loads(open(sys.argv[1], "rb").read().decode("utf-8", errors="strict"))
names = sorted(j["name"] for j in d["jobs"])
assert names == sorted(["surrogate \ufffd\ufffd\ufffd", "overlong \ufffd\ufffd", "beyond " + "\ufffd" * 4,
                        "cut \ufffd\ufffd", "stray \ufffd[31m"]), ascii(names)
assert all(ord(c) < 0xD800 or ord(c) > 0xDFFF for j in d["jobs"] for a in j["command"] for c in a)
assert d["file"] == "in \ufffd memory"
)"),
            0);
  for (char c : text.str())
    EXPECT_TRUE(c == '\n' || c == '\t' ||
                (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80))
        << "raw byte " << static_cast<int>(static_cast<unsigned char>(c));
  EXPECT_THAT(text.str(), HasSubstr("job \"surrogate \\xed\\xa0\\x80\""));
  EXPECT_THAT(text.str(), HasSubstr("$'stray \\x9b[31m' $'\\xff'"));
}

// Whatever a fuzz seed holds, the JSON parses with a strict decoder.
TEST_F(InspectorProgramTest, JsonParsesForEveryFuzzCorpusFile) {
  int files = 0;
  for (const char* corpus : {"schedule", "plist"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(PENDREL_SOURCE_DIR) + "/fuzz/corpus/" + corpus)) {
      SCOPED_TRACE(entry.path().string());
      ++files;
      run({"--json", "--count", "2", "--file", entry.path().string()});
      const std::string json = dir.path() + "/corpus.json";
      std::ofstream(json, std::ios::trunc) << out.str();
      EXPECT_EQ(checkWithPython(json, R"(import json, sys
raw = open(sys.argv[1], "rb").read()
def strict(text):
    assert all(ord(c) < 0xD800 or ord(c) > 0xDFFF for c in text), ascii(text)
    return text
def pairs(items):
    for key, value in items:
        strict(key)
        if isinstance(value, str): strict(value)
    return dict(items)
d = json.loads(raw.decode("utf-8", errors="strict"), object_pairs_hook=pairs)
assert "file" in d and "jobs" in d and "warnings" in d
)"),
                0)
          << out.str();
    }
  }
  EXPECT_GT(files, 10);
}

}  // namespace
