// The schedule inspector's explanations: what it says about expressions and
// schedules, and that its due times are the tick's.
#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Explain.h"
#include "pendrel-schedule/Report.h"
#include "pendrel-schedule/Text.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/InspectorFixture.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestLocales.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

using namespace testing_support;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

namespace {

// A POSIX rule string spells out its own clock changes, so no time zone database is needed. Clocks
// go forward on the second Sunday of March and back on the first Sunday of November, at 02:00 by
// default. In 2027 that is March 14 and November 7, the dates the cases below are built around.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Keeps the order of the warnings, so callers can check either the order or just the set.
std::vector<std::string> codes(const std::vector<inspector::Warning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.code);
  return out;
}

/// "2026-12-16 12:30 -05:00"
std::vector<std::string> localTimes(const std::vector<inspector::DueTime>& due) {
  // The offset is part of the text because a repeated clock hour gives two due times with the same
  // local date and time: "2027-11-07 01:30 -04:00" and "2027-11-07 01:30 -05:00" are an hour
  // apart.
  std::vector<std::string> out;
  for (const auto& d : due)
    out.push_back(inspector::detail::FormatDate(d.local) + " " +
                  inspector::detail::FormatClock(d.local.hour, d.local.minute) + " " +
                  inspector::detail::FormatOffset(d.utcOffset));
  return out;
}

TEST_F(InspectorTest, ExpressionsGiveTheirWarningsAndNextDueTimes) {
  const struct {
    const char* why;
    // Empty for a job that has no time at all, which is a different case from an expression with
    // too few fields.
    std::optional<const char*> time;
    std::vector<std::string> warnings;
    // Due times in ascending order. Some follow from how odd fields are read: "0  10 * *" splits
    // at both spaces into "0", "", "10", "*", "*", and the empty hour reads as 0, so it is due at
    // midnight on the 10th. "0 0 15 * 1" needs a 15th that is also a Monday, where cron would
    // accept either, so the first is 2027-02-15.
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
    // The order of the warnings is left open here; the cron habits test below pins it.
    EXPECT_THAT(codes(job.warnings), UnorderedElementsAreArray(c.warnings));
    EXPECT_THAT(localTimes(job.next), ElementsAreArray(c.next));
    // An empty expected list stands for "never due" as well, so a new case with no due times must
    // also expect the flag.
    EXPECT_EQ(job.neverDue, c.next.empty());
  }
}

// What cron users write, and the warning each gets: the old ones stay, and
// the new one names the difference.
TEST_F(InspectorTest, CronHabitsAreWarnedAbout) {
  const struct {
    const char* time;
    // In the exact order reported, because the message check reads the first warning: a case must
    // list first the code whose text it quotes in `says`.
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
      {"5/15 * * * *",
       {"step-on-value"},
       "minute \"5/15\" reads as 5 alone: here a step follows \"*\" or a range; cron reads it as 5-59/15"},
      {"0 9/4 * * *", {"step-on-value"}, "cron reads it as 9-23/4"},
      {"-5,30 * * * *", {"open-range"}, "minute \"-5\" is a range without its first value, which reads as 0: cron "
                                        "refuses it; write \"0-5\""},
      {"0-59/61 * * * *", {"step-past-range"}, "minute \"0-59/61\" has a step of 61, past 0 to 59: it lists 0 alone"},
      {"0 */24 * * *", {"step-past-range"}, "hour \"*/24\" has a step of 24, past 0 to 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    const inspector::JobReport job = inspector::InspectExpression(c.time, {.from = kWednesday, .count = 1});
    EXPECT_THAT(codes(job.warnings), ElementsAreArray(c.warnings));
    // Stops this case before warnings[0] is read from an empty list.
    ASSERT_FALSE(job.warnings.empty());
    EXPECT_THAT(job.warnings[0].message, HasSubstr(c.says));
  }
  // Seven is Sunday in cron; here Sunday is whichever number the locale's
  // week gives it.
  const inspector::JobReport seven = inspector::InspectExpression("0 0 * * 7", {.from = kWednesday, .count = 1});
  // Index 1 relies on the order checked in the table for the same expression: "out-of-range"
  // first, then "sunday-is-not-7".
  EXPECT_THAT(seven.warnings[1].message,
              HasSubstr("7 is not Sunday here: days run 0 to 6 from the locale's first weekday "
                        "(0 is Sun), so Sunday is 0"));
  // What only looks odd but reads as written is not warned about.
  for (const char* plain : {"*/15 9-17 * * *", "0,30 */2 1-31/2 1-12 *", "5-5 * * * *", "0-59/59 */23 * * *"}) {
    SCOPED_TRACE(plain);
    EXPECT_THAT(codes(inspector::InspectExpression(plain, {.from = kWednesday, .count = 1}).warnings),
                ::testing::IsEmpty());
  }
}

// Each element lists up to 10,000 values and a value after a long one counts:
// the inspector's fields and due times are the matcher's, however many
// values the elements list, and it shows the first 100 that can never match
// with a count of the rest.
TEST_F(InspectorTest, LongElementsAreMatchedExactlyAndShownInPart) {
  std::string manyHuge = "0-99999", manyHugeThenFive = "100-99999";
  // Starts at 1 because both strings already hold their first element, which makes 500 in all.
  // "0-99999" covers all the minutes, while "100-99999" covers none.
  for (int i = 1; i < 500; ++i) manyHuge += ",0-99999", manyHugeThenFive += ",100-99999";
  // The one value that can match comes last, so it is found only if reading goes on past 500
  // elements that were cut.
  manyHugeThenFive += ",5";
  const struct {
    const char* why;
    std::string time;
    std::vector<std::string> next;
    // The rest is counted per element, without the values already shown. "6-10005" lists 10,000
    // values, of which 6 to 59 can match; that leaves 9946, and 100 shown leaves 9846. "0-99999"
    // is cut to 0-9999, so 9940 cannot match, and 9840 remain after the shown 60-159; 500 such
    // elements give 4920000.
    const char* says;  // in the out-of-range warning
  } cases[] = {
      {"a minute after an element of exactly the limit",
       "6-10005,5 10 * * *",
       {"2026-12-16 10:05 +00:00", "2026-12-16 10:06 +00:00"},
       "minute lists 60-159 and 9846 more listed, which can never match (0 to 59)"},
      {"a Wednesday after a cut element",
       "0 0 * * 7-10006,3",
       {"2026-12-23 00:00 +00:00", "2026-12-30 00:00 +00:00"},
       "day of week lists 7-106 and 9900 more listed"},
      {"500 huge elements",
       manyHuge + " 10 * * *",
       {"2026-12-16 10:01 +00:00", "2026-12-16 10:02 +00:00"},
       "minute lists 60-159 and 4920000 more listed"},
      {"a minute after 500 huge elements",
       manyHugeThenFive + " * * * *",
       {"2026-12-16 10:05 +00:00", "2026-12-16 11:05 +00:00"},
       "minute lists 100-199 and 4950000 more listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const inspector::JobReport job = inspector::InspectExpression(c.time, {.from = kWednesday, .count = 2});
    EXPECT_THAT(localTimes(job.next), ElementsAreArray(c.next));
    ASSERT_THAT(codes(job.warnings), ::testing::Contains("out-of-range"));
    // Needs the out-of-range warning to come first; the check before it proves only that it is
    // somewhere in the list.
    EXPECT_THAT(job.warnings[0].message, HasSubstr(c.says));
    for (int field = 0; field < 5; ++field)
      EXPECT_LE(job.fields[field].neverMatching.size(), inspector::kShownNeverMatching);
  }
  const inspector::JobReport five = inspector::InspectExpression(manyHugeThenFive + " * * * *", {.from = kWednesday});
  // The field's values hold just what can match: the numbers from 100 up are left out, though 500
  // elements list them.
  EXPECT_THAT(five.fields[0].values, ElementsAreArray({5}));
}

// With a week that starts on Monday, Monday is 0 and Sunday is 6, so both the advice about 7 and
// the day named for an ignored "MON" must differ from the Sunday-first results above.
TEST_F(InspectorTest, SundayIsCountedFromTheLocalesWeek) {
  if (!EnsureTestLocales({"en_GB.UTF-8"})) GTEST_SKIP() << "localedef or locale sources missing";
  ::setenv("LC_TIME", "en_GB.UTF-8", 1);
  const inspector::JobReport job = inspector::InspectExpression("0 0 * * 7", {.from = kWednesday, .count = 1});
  ASSERT_THAT(codes(job.warnings), ::testing::Contains("sunday-is-not-7"));
  EXPECT_THAT(job.warnings[1].message, HasSubstr("(0 is Mon), so Sunday is 6"));
  // "MON" is still ignored and read as 0; that 0 is Monday here comes from the locale, not from
  // the name.
  EXPECT_THAT(inspector::InspectExpression("0 9 * * MON", {.from = kWednesday}).warnings[0].message,
              HasSubstr("reads as 0 (Mon here)"));
}

TEST_F(InspectorTest, LeapDayIsFoundFourYearsAhead) {
  // Just past a leap day the next one is as far as it ever gets.
  const inspector::JobReport job =
      inspector::InspectExpression("0 0 29 2 *", {.from = UtcInstant(2028, 2, 29, 0, 0, 1), .count = 1});
  // The search starts one second after midnight on 2028-02-29, so that day's due time is already
  // past and the search has to cross almost four years.
  EXPECT_THAT(localTimes(job.next), ElementsAreArray({"2032-02-29 00:00 +00:00"}));
}

TEST_F(InspectorTest, RepeatedAndSkippedClockHoursAreNamedAndCounted) {
  ::setenv("TZ", kEastern, 1);
  const struct {
    const char* why;
    const char* time;
    // Chosen so that the job's time on the starting day is past and the clock change comes next:
    // 12:00 UTC is 08:00 local on November 6 and 07:00 on March 13. The following changes, on
    // 2028-11-05 and 2028-03-12, come a few hours short of 365 days later, so an earlier start
    // could lose the second expected warning.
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
    // The nearer change is reported first, so its date is the one looked for here.
    EXPECT_THAT(job.warnings[0].message, HasSubstr(c.mentions));
  }
  // A job outside the changed hours hears nothing of them.
  EXPECT_THAT(codes(inspector::InspectExpression("30 4 * * *", {.from = kWednesday}).warnings), ::testing::IsEmpty());
}

// The skipping search must find exactly the minutes that a tick at every
// minute would start, across clock changes too.
TEST_F(InspectorTest, DueTimesAgreeWithAMinuteByMinuteTick) {
  // Five days from each start take in one change: March 14, November 7 and April 4, 2027. POSIX
  // offsets count westward, so "-10:30" is ahead of UTC. In the third zone clocks go back by half
  // an hour, from 02:00 to 01:30, so just 01:30 to 01:59 repeats.
  const struct {
    const char* why;
    const char* zone;
    platform::Instant from;
  } spans[] = {
      {"SpringForward", kEastern, UtcInstant(2027, 3, 12, 0, 0, 0)},
      {"FallBack", kEastern, UtcInstant(2027, 11, 5, 0, 0, 0)},
      {"HalfHourChange", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", UtcInstant(2027, 4, 2, 0, 0, 0)},
  };
  // Aimed at the changes: hours 1 to 3 are the ones skipped or repeated, weekday 0 is the Sunday
  // they fall on, and days 7 and 14 are the dates of the November and March changes. Midnight and
  // 23:59 test the edges of a day.
  const char* expressions[] = {"30 1 * * *",  "*/20 2 * * *",       "0 0 * * 0",
                               "59 23 * * *", "15,45 */3 7,14 * *", "0-5 1-3 * * *"};
  for (const auto& span : spans) {
    ::setenv("TZ", span.zone, 1);
    const platform::Instant until = span.from + std::chrono::days(5);
    for (const char* expression : expressions) {
      SCOPED_TRACE(std::string(span.why) + " " + expression);
      const TimeFieldTexts fields = SplitTimeExpression(expression);
      std::vector<platform::Instant> expected;
      // The reference result: steps through real instants, not local times, so a repeated hour is
      // visited twice and a skipped one not at all. The spans start on whole minutes, and `until`
      // itself is left out.
      for (platform::Instant t = span.from; t < until; t += std::chrono::minutes(1))
        if (TimeExpressionMatches(fields, TickTimeFields(platform::localTimeFields(t)).view())) expected.push_back(t);
      std::vector<platform::Instant> found;
      // Five days hold 7200 minutes, so the limit of 100000 cannot cut the list short and hide a
      // difference.
      for (const auto& due : inspector::NextDueTimes(fields, span.from, until, 100000)) found.push_back(due.instant);
      // Compares instants in order, so a missing, extra or doubled start fails even where local
      // times look alike.
      EXPECT_EQ(found, expected);
    }
  }
}

TEST_F(InspectorTest, DayOfWeekCountsFromTheLocalesFirstWeekday) {
  if (!EnsureTestLocales({"en_GB.UTF-8"})) GTEST_SKIP() << "localedef or locale sources missing";
  ::setenv("LC_TIME", "en_GB.UTF-8", 1);
  // Day 0 is Monday where the week starts on Monday.
  const inspector::JobReport job = inspector::InspectExpression("0 12 * * 0", {.from = kWednesday, .count = 1});
  // 2026-12-21 is a Monday; with a week starting on Sunday, day 0 would give the 20th.
  EXPECT_THAT(localTimes(job.next), ElementsAreArray({"2026-12-21 12:00 +00:00"}));
  std::ostringstream text;
  inspector::FormatText(text, job);
  EXPECT_THAT(text.str(), HasSubstr("day of week   0 (Mon)"));
}

// LEFT in the overview: seconds under a minute, never "now" before the start.
TEST(InspectorWords, TimeLeftShowsSecondsUnderAMinute) {
  using std::chrono::seconds;
  // Times round down and show at most two units, leaving out a zero one: 119 s is "in 1min", 86400
  // s is "in 1d", and 3 days and 7500 s (2 h 5 min) is "in 3d 2h".
  const struct {
    seconds left;
    const char* shown;
  } cases[] = {
      {seconds(-5), "now"},           {seconds(0), "now"},       {seconds(1), "in 1s"},
      {seconds(59), "in 59s"},        {seconds(60), "in 1min"},  {seconds(119), "in 1min"},
      {seconds(6000), "in 1h 40min"}, {seconds(86400), "in 1d"}, {seconds(3 * 86400 + 7500), "in 3d 2h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(inspector::detail::FormatLeft(c.left), c.shown);
  }
}

TEST(InspectorWords, CountedNounsAgreeWithTheirNumber) {
  // Zero takes the plural, and a noun of two words changes at its end.
  const struct {
    std::int64_t count;
    const char* noun;
    const char* shown;
  } cases[] = {
      {0, "job", "0 jobs"},
      {1, "job", "1 job"},
      {1, "field text", "1 field text"},
      {4, "field text", "4 field texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(inspector::Counted(c.count, c.noun), c.shown);
  }
  // Searches by code because other warnings can come first, as "macro" does for "@daily". Without
  // a match it returns an empty string, which fails the prefix checks below.
  const auto missing = [](const char* time) {
    // Naming the data member directly keeps the whole temporary report alive for the loop; a
    // getter returning a reference might not.
    for (const inspector::Warning& w : inspector::InspectExpression(time, {.from = kWednesday, .count = 1}).warnings)
      if (w.code == "missing-fields") return w.message;
    return std::string();
  };
  EXPECT_THAT(missing("@daily"), ::testing::StartsWith("only 1 field text: "));
  EXPECT_THAT(missing("0 9 * *"), ::testing::StartsWith("only 4 field texts: "));
}

TEST(InspectorQuoting, QuotesOnlyWhatAShellWouldSplit) {
  const struct {
    const char* why;
    const char* argument;
    // As a shell would take it: a single quote closes the quoted text, adds an escaped quote and
    // opens it again, so it's becomes 'it'\''s'. An empty argument needs '' or it would vanish
    // from the line, and "$HOME" is quoted so that it stays literal.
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

}  // namespace
