/*
 * Checks how platform:: clock functions split an Instant into local calendar fields, which weekday
 * they take as the first, and how the raw clocks relate to one another. The locale and zone tests
 * share one fixture that clears the steering variables. Their bodies then set just what a row
 * needs and call the function again in the same process, so a result kept from an earlier setting
 * shows up as a failure. Expected values are written out by hand, except in the 400-year sweep,
 * which takes them from <chrono>.
 */
#include "platform/Clock.h"

#include "tests/support/TestLocales.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono;
using platform::Instant;

/// Unsets the variables that steer the locale and time zone, and gives them
/// back as they were when the test ends.
class ClockEnvironment : public ::testing::Test {
protected:
  // Saving must come before unsetting, name by name. Afterwards each test starts from the C locale
  // with no zone chosen, whatever the shell that started it had exported.
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG", "TZ", "LOCPATH"}) {
      const char* value = std::getenv(name);
      // The value is copied into a string because the pointer from getenv may no longer hold after
      // unsetenv. An empty optional records "was unset", which TearDown must tell apart from "was
      // set to the empty string".
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

  // Null unsets the variable while "" sets it to the empty string. The table of locale cases
  // relies on the difference, since POSIX treats both alike and a row tests that.
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

  // GTEST_SKIP returns from this helper only, not from the test that called it. Callers therefore
  // have to look at IsSkipped() right after and return themselves.
  void requireLocales() {
    if (!testing_support::EnsureTestLocales({"en_US.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8"}))
      GTEST_SKIP() << "localedef or the locale sources (Debian package locales) are missing";
  }

private:
  // The names are bare pointers, which is enough because they point to the string literals in
  // SetUp and those live as long as the program.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Date and time are taken as UTC, with no zone involved: at(2024y / March / 10, hours{12}) is noon
// UTC on that day.
constexpr Instant at(year_month_day date, hours h = hours{0}, minutes m = minutes{0}, seconds s = seconds{0}) {
  return Instant{sys_days{date} + h + m + s};
}

// 2024-03-10 is a Sunday.
constexpr Instant kSundayNoonUtc = at(2024y / March / 10, hours{12});

using ClockLocaleTest = ClockEnvironment;

TEST_F(ClockLocaleTest, WeekdayFollowsLcTimeAsPosixResolvesIt) {
  requireLocales();
  if (IsSkipped()) return;
  set("TZ", "UTC");
  const struct {
    const char* why;
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    // The two expectations depend on each other: Sunday's number is (0 - firstWeekday + 7) % 7 +
    // 1. A week from Sunday (0) gives 1, a week from Monday (1) gives 6 + 1 = 7.
    int firstWeekday;  // 0 Sunday
    int sundayIs;      // 1..7
  } cases[] = {
      {"en_GB starts on Monday", nullptr, "en_GB.UTF-8", nullptr, 1, 7},
      {"en_US starts on Sunday", nullptr, "en_US.UTF-8", nullptr, 0, 1},
      {"de_DE starts on Monday", nullptr, "de_DE.UTF-8", nullptr, 1, 7},
      {"switching back is seen", nullptr, "en_US.UTF-8", nullptr, 0, 1},
      {"LC_ALL overrides LC_TIME (US)", "en_US.UTF-8", "en_GB.UTF-8", nullptr, 0, 1},
      {"LC_ALL overrides LC_TIME (GB)", "en_GB.UTF-8", "en_US.UTF-8", nullptr, 1, 7},
      {"LC_TIME overrides LANG", nullptr, "en_GB.UTF-8", "en_US.UTF-8", 1, 7},
      {"LANG when the others are unset", nullptr, nullptr, "en_GB.UTF-8", 1, 7},
      {"empty LC_ALL and LC_TIME fall through to LANG", "", "", "de_DE.UTF-8", 1, 7},
      {"nothing set is the C locale", nullptr, nullptr, nullptr, 0, 1},
      {"C locale", nullptr, "C", "en_GB.UTF-8", 0, 1},
      {"POSIX locale", nullptr, "POSIX", "en_GB.UTF-8", 0, 1},
      {"locale not installed", nullptr, "xx_YY.UTF-8", nullptr, 0, 1},
      {"unknown LC_ALL hides a known LC_TIME", "xx_YY.UTF-8", "en_GB.UTF-8", nullptr, 0, 1},
  };
  // Each row sets or unsets all three variables, so nothing carries over from the row before. The
  // order of the rows still matters: US follows GB and DE to show that a change back is noticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    set("LC_ALL", c.lcAll);
    set("LC_TIME", c.lcTime);
    set("LANG", c.lang);
    EXPECT_EQ(platform::localeFirstWeekday(), c.firstWeekday);
    EXPECT_EQ(platform::localTimeFields(kSundayNoonUtc).weekday, c.sundayIs);
  }
}

TEST_F(ClockLocaleTest, WeekdayCountsEveryDayFromTheFirstDayOfTheWeek) {
  requireLocales();
  if (IsSkipped()) return;
  set("TZ", "UTC");
  // 2024-03-10 Sunday .. 2024-03-16 Saturday.
  const int us[] = {1, 2, 3, 4, 5, 6, 7};
  // In a week from Monday the Sunday that opens the range is the last day, 7, and the Monday after
  // it is 1.
  const int gb[] = {7, 1, 2, 3, 4, 5, 6};
  for (int day = 0; day < 7; ++day) {
    SCOPED_TRACE(day);
    // Noon UTC plus whole days stays at noon, well away from midnight, so only the weekday count
    // is in play.
    const Instant instant = kSundayNoonUtc + days{day};
    set("LC_TIME", "en_US.UTF-8");
    EXPECT_EQ(platform::localTimeFields(instant).weekday, us[day]);
    set("LC_TIME", "en_GB.UTF-8");
    EXPECT_EQ(platform::localTimeFields(instant).weekday, gb[day]);
  }
}

using ClockTimeZoneTest = ClockEnvironment;

TEST_F(ClockTimeZoneTest, TzChangesTheLocalFields) {
  // Noon UTC in January, when New York is at UTC-5 and shows 07:00. Kolkata at UTC+5:30 shows
  // 17:30, which catches code that handles whole hours only.
  const Instant instant = at(2024y / January / 15, hours{12}, minutes{0}, seconds{42});
  const struct {
    const char* tz;
    int hour, minute, dayOfMonth;
  } cases[] = {
      {"UTC", 12, 0, 15},           {"America/New_York", 7, 0, 15},
      {"Asia/Kolkata", 17, 30, 15}, {"Pacific/Kiritimati", 2, 0, 16},  // UTC+14: already the next day
      {"UTC", 12, 0, 15},                                              // and back again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    set("TZ", c.tz);
    const auto fields = platform::localTimeFields(instant);
    EXPECT_EQ(fields.hour, c.hour);
    EXPECT_EQ(fields.minute, c.minute);
    // The offsets in the table are whole minutes, so the seconds must come through unchanged in
    // every zone.
    EXPECT_EQ(fields.second, 42);
    EXPECT_EQ(fields.dayOfMonth, c.dayOfMonth);
  }
}

TEST_F(ClockTimeZoneTest, FixedInstantsGiveTheirLocalFields) {
  set("LC_TIME", "C");  // weeks from Sunday
  const struct {
    const char* why;
    const char* tz;
    // May carry a fraction of a second. Half a second before the epoch belongs to 1969-12-31
    // 23:59:59; rounding toward zero would give 1970-01-01 00:00:00 instead.
    Instant instant;
    // The offset is in seconds, positive east of UTC: Kolkata has 5.5 * 3600 = 19800. The UTC rows
    // leave it out and so expect the field's default.
    platform::LocalTimeFields expected;  // second, minute, hour, day, month, year, weekday, UTC offset
  } cases[] = {
      {"leap day", "UTC", at(2024y / February / 29, hours{23}, minutes{59}, seconds{59}), {59, 59, 23, 29, 2, 2024, 5}},
      {"leap day of a 400th year", "UTC", at(2000y / February / 29, hours{6}), {0, 0, 6, 29, 2, 2000, 3}},
      {"no leap day in 2100", "UTC", at(2100y / February / 28) + days{1}, {0, 0, 0, 1, 3, 2100, 2}},
      {"leap day ends east of UTC",
       "Asia/Kolkata",
       at(2024y / February / 29, hours{18}, minutes{30}),
       {0, 0, 0, 1, 3, 2024, 6, 19800}},
      {"new year's eve west of UTC",
       "America/New_York",
       at(2025y / January / 1, hours{3}),
       {0, 0, 22, 31, 12, 2024, 3, -18000}},
      {"Berlin: last second of winter time",
       "Europe/Berlin",
       at(2024y / March / 31, hours{0}, minutes{59}, seconds{59}),
       {59, 59, 1, 31, 3, 2024, 1, 3600}},
      {"Berlin: clocks jump from 02:00 to 03:00",
       "Europe/Berlin",
       at(2024y / March / 31, hours{1}),
       {0, 0, 3, 31, 3, 2024, 1, 7200}},
      {"Berlin: last second of summer time",
       "Europe/Berlin",
       at(2024y / October / 27, hours{0}, minutes{59}, seconds{59}),
       {59, 59, 2, 27, 10, 2024, 1, 7200}},
      {"Berlin: clocks fall back from 03:00 to 02:00",
       "Europe/Berlin",
       at(2024y / October / 27, hours{1}),
       {0, 0, 2, 27, 10, 2024, 1, 3600}},
      {"Berlin: the repeated hour ends",
       "Europe/Berlin",
       at(2024y / October / 27, hours{2}),
       {0, 0, 3, 27, 10, 2024, 1, 3600}},
      {"fraction before the epoch rounds down", "UTC", Instant{} - milliseconds{500}, {59, 59, 23, 31, 12, 1969, 4}},
      {"fraction after a minute stays in it",
       "UTC",
       at(2024y / May / 1, hours{8}, minutes{15}) + milliseconds{999},
       {0, 15, 8, 1, 5, 2024, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    set("TZ", c.tz);
    const auto fields = platform::localTimeFields(c.instant);
    EXPECT_EQ(fields.second, c.expected.second);
    EXPECT_EQ(fields.minute, c.expected.minute);
    EXPECT_EQ(fields.hour, c.expected.hour);
    EXPECT_EQ(fields.dayOfMonth, c.expected.dayOfMonth);
    EXPECT_EQ(fields.month, c.expected.month);
    EXPECT_EQ(fields.year, c.expected.year);
    EXPECT_EQ(fields.weekday, c.expected.weekday);
    // The offset is what separates the two passes through Berlin's hour 2 in October: 00:59:59 UTC
    // is 02:59:59 at 7200, and one second later it is 02:00:00 at 3600.
    EXPECT_EQ(fields.utcOffset, c.expected.utcOffset);
  }
}

// Exhaustive is cheap: every day of a 400-year Gregorian cycle against the
// civil calendar of <chrono>. (An Instant counts nanoseconds, which reach
// from 1677 to 2262 only.)
TEST_F(ClockTimeZoneTest, EveryDayOfA400YearCycleMatchesTheCivilCalendar) {
  set("TZ", "UTC");
  set("LC_TIME", "C");
  // The range is half open and lies inside what an Instant can hold. It starts before 1970 on
  // purpose: noon on 1969-12-31 is -43200 seconds, which must round down to day -1, not to day 0.
  const sys_days first{1850y / January / 1};
  const sys_days last{2250y / January / 1};
  for (sys_days day = first; day < last; day += days{1}) {
    const year_month_day date{day};
    const auto fields = platform::localTimeFields(Instant{day + hours{12}});
    // c_encoding() counts Sunday as 0, so adding 1 gives the 1..7 of a week from Sunday, which the
    // C locale set above selects.
    const bool same = fields.year == static_cast<int>(date.year()) &&
                      fields.month == static_cast<int>(static_cast<unsigned>(date.month())) &&
                      fields.dayOfMonth == static_cast<int>(static_cast<unsigned>(date.day())) &&
                      fields.weekday == static_cast<int>(weekday{day}.c_encoding()) + 1 && fields.hour == 12;
    // Stops at the first wrong day, since one systematic error would otherwise report many
    // thousands of them.
    if (!same) {
      ADD_FAILURE() << "day " << day.time_since_epoch().count() << ": got " << fields.year << '-' << fields.month << '-'
                    << fields.dayOfMonth << " weekday " << fields.weekday;
      return;
    }
  }
}

TEST(ClockTest, NowIsTheSystemClock) {
  const auto before = system_clock::now();
  // Read between two direct readings, so it must lie between them. This holds as long as the
  // system clock isn't set back during the test.
  const auto taken = platform::now();
  const auto after = system_clock::now();
  EXPECT_LE(before, taken);
  EXPECT_LE(taken, after);
}

TEST(ClockTest, TheClocksThatAreNeverSetAdvanceAndBootTimeCountsAtLeastTheMonotonicTime) {
  const nanoseconds boot = platform::bootTimeNow(), monotonic = platform::monotonicNow();
  // Boot time also counts time spent suspended, so it can't run behind. It was read first, though,
  // and without any suspend the monotonic value comes out slightly larger; the 10 ms cover that
  // gap.
  EXPECT_GE(boot + milliseconds{10}, monotonic);
  const auto before = steady_clock::now().time_since_epoch();
  EXPECT_LE(monotonic, before);  // the steady clock is CLOCK_MONOTONIC too
  EXPECT_GE(platform::monotonicNow(), monotonic);
  EXPECT_GE(platform::bootTimeNow(), boot);
}

}  // namespace
