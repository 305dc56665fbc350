// The history's reading of the agent's lines and its verdict on each due
// minute, on lines made here with chosen times: what a start, a failure, a
// missed-minutes line, an unreadable schedule and the journal's own start
// each make of a minute, and where a line belongs when it is late or of a
// minute that is not due. The journal itself is read in the history's
// journald test.
#include "pendrel-schedule/History.h"
#include "pendrel-schedule/HistoryFormat.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/LoggedFields.h"
#include "tests/support/TestLocales.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

using namespace testing_support;
using inspector::AgentLine;
using ::testing::HasSubstr;

namespace {

using Kind = LogLineKind;
using F = LogLineField;

// Wednesday 16 December 2026, 10:00:30 UTC; the window is the week before.
const platform::Instant kNow = UtcInstant(2026, 12, 16, 10, 0, 30);
const platform::Instant kWeekAgo = kNow - inspector::kHistoryWindow;

platform::Instant at(int day, int hour, int minute, int second = 0) {
  return UtcInstant(2026, 12, day, hour, minute, second);
}

/// The schedule that the report reads and that the lines name.
constexpr const char* kSchedule = "/h/schedule.plist";

AgentLine line(Kind kind, platform::Instant when, std::string job, std::string reason = "", std::int64_t pid = 0) {
  AgentLine made;
  made.kind = kind;
  made.at = when;
  made.job = std::move(job);
  made.schedule = kSchedule;
  made.reason = std::move(reason);
  made.pid = pid;
  return made;
}

AgentLine missed(platform::Instant when, std::string job, platform::Instant first, platform::Instant last,
                 std::string reason) {
  AgentLine made = line(Kind::jobMissed, when, std::move(job), std::move(reason));
  made.missedFirst = {first, platform::localTimeFields(first), std::chrono::minutes(0)};
  made.missedLast = {last, platform::localTimeFields(last), std::chrono::minutes(0)};
  return made;
}

/// A new version of the schedule that added and removed jobs.
AgentLine changed(platform::Instant when, std::vector<std::string> added, std::vector<std::string> removed = {}) {
  AgentLine made = line(Kind::scheduleChanged, when, "");
  made.jobsAdded = std::move(added);
  made.jobsRemoved = std::move(removed);
  return made;
}

/// `made` as written by agent process `agentPid`, naming `schedule`.
AgentLine from(std::int64_t agentPid, std::string schedule, AgentLine made) {
  made.agentPid = agentPid;
  made.schedule = std::move(schedule);
  return made;
}

/// A job's end line: exit status `status`, or killed by `signal`.
AgentLine ended(platform::Instant when, std::int64_t pid, std::optional<int> status, int signal = 0,
                std::chrono::microseconds duration = std::chrono::seconds(12)) {
  AgentLine made = line(status == 0 && signal == 0 ? Kind::jobEnded : Kind::jobFailed, when, "daily", "", pid);
  made.exitStatus = status;
  made.signal = signal;
  made.duration = duration;
  return made;
}

inspector::ScheduleReport scheduleOf(const std::vector<std::pair<std::string, std::string>>& jobs) {
  inspector::ScheduleReport report;
  report.path = kSchedule;
  for (const auto& [name, time] : jobs) {
    report.jobs.emplace_back();
    report.jobs.back().name = name;
    report.jobs.back().time = time;
  }
  return report;
}

/// "before-journal*2 started*1 failed*1 ..."; "(not due)" marks lines at
/// minutes the time does not hold.
std::string runsOf(const inspector::JobHistory& job) {
  std::string text;
  for (const inspector::HistoryRun& run : job.runs)
    text += (text.empty() ? "" : " ") + std::string(inspector::OutcomeCode(run.outcome)) +
            (run.due ? "" : "(not due)") + "*" + std::to_string(run.count);
  return text;
}

class HistoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    UseCTimeLocale();
  }
};

TEST_F(HistoryTest, EachDueMinuteGetsTheOutcomeItsLinesShow) {
  // "daily" is due at 02:30 on the 10th to the 16th.
  const struct {
    const char* why;
    std::vector<AgentLine> lines;
    std::optional<platform::Instant> begins;
    std::string runs;
  } cases[] = {
      {"EachOutcomeOnce",
       {line(Kind::jobStarted, at(12, 2, 30, 1), "daily", "", 41),
        line(Kind::launchFailed, at(13, 2, 30, 1), "daily", "when launching /x: No such file or directory"),
        missed(at(14, 7, 0, 1), "daily", at(14, 2, 30), at(14, 2, 30), "asleep"),
        line(Kind::scheduleUnreadable, at(16, 1, 0, 1), "", "XML line 1, column 3: not well-formed")},
       at(11, 12, 0),
       "before-journal*2 started*1 not-started*1 missed*1 no-agent*1 unreadable*1"},
      {"StartsInARowAreOneRun",
       {line(Kind::jobStarted, at(14, 2, 30, 1), "daily", "", 1),
        line(Kind::jobStarted, at(15, 2, 30, 1), "daily", "", 2),
        line(Kind::jobStarted, at(16, 2, 30, 1), "daily", "", 3)},
       at(1, 0, 0),
       "no-agent*4 started*3"},
      {"OneMissedLineOverDaysCoversEachDueMinuteInIt",
       {missed(at(16, 8, 0, 1), "daily", at(12, 2, 30), at(15, 2, 30), "late")},
       at(1, 0, 0),
       "no-agent*2 missed*4 no-agent*1"},
      {"LineOfATickThatRanPastTheTurnIsStillItsMinutes",
       {line(Kind::jobStarted, at(16, 2, 31, 3), "daily", "", 7)},
       at(1, 0, 0),
       "no-agent*6 started*1"},
      {"LineAtAMinuteThatIsNotDueStandsApart",
       {line(Kind::jobStarted, at(16, 3, 0, 1), "daily", "", 7)},
       at(1, 0, 0),
       "no-agent*7 started(not due)*1"},
      {"ALineOfAnotherJobShowsTheScheduleWasReadAgain",
       {line(Kind::scheduleUnreadable, at(12, 0, 0, 1), "", "gone wrong"),
        line(Kind::jobStarted, at(14, 9, 0, 1), "other", "", 9)},
       at(1, 0, 0),
       "no-agent*2 unreadable*3 no-agent*2"},
      {"ANewAgentSaysTheErrorAgainIfItHolds",
       {line(Kind::scheduleUnreadable, at(12, 0, 0, 1), "", "gone wrong"),
        line(Kind::agentStarted, at(13, 0, 0, 1), "")},
       at(1, 0, 0),
       "no-agent*2 unreadable*1 no-agent*4"},
      {"AMinuteBeforeTheJournalBeginsIsUnknownNotUnstarted",
       // The journal began during the 12th's minute: its line could be there.
       {},
       at(12, 2, 30, 30),
       "before-journal*2 no-agent*5"},
      // A start of another data folder's or another product's agent, whose
      // schedule has a job of the same name.
      {"AnotherSchedulesLinesAreNotThisOnes",
       {from(0, "/other/schedule.plist", line(Kind::jobStarted, at(16, 2, 30, 1), "daily", "", 5)),
        from(0, "/other/schedule.plist", line(Kind::scheduleUnreadable, at(12, 0, 0, 1), "", "gone wrong"))},
       at(1, 0, 0),
       "no-agent*7"},
      // Through syslog a line names no schedule: the agent process that
      // wrote it does, in its start line.
      {"ASyslogLineIsTheScheduleOfTheAgentThatWroteIt",
       {from(77, kSchedule, line(Kind::agentStarted, at(10, 0, 0, 1), "")),
        from(78, "/other/schedule.plist", line(Kind::agentStarted, at(10, 0, 0, 1), "")),
        from(77, "", line(Kind::jobStarted, at(15, 2, 30, 1), "daily", "", 5)),
        from(78, "", line(Kind::noCommand, at(16, 2, 30, 1), "daily", "no command")),
        from(79, "", line(Kind::noCommand, at(14, 2, 30, 1), "daily", "no command"))},
       at(1, 0, 0),
       "no-agent*5 started*1 no-agent*1"},
      // A second agent starts, finds the first one's lock and waits: it has
      // read no schedule, so the first one's error still holds.
      {"AWaitingAgentsStartShowsNoRead",
       {line(Kind::scheduleUnreadable, at(12, 0, 0, 1), "", "gone wrong"),
        from(77, kSchedule, line(Kind::agentStarted, at(13, 0, 0, 1), "")),
        from(77, kSchedule, line(Kind::agentWaits, at(13, 0, 0, 1), ""))},
       at(1, 0, 0),
       "no-agent*2 unreadable*5"},
      {"AnAgentThatTookOverSaysTheErrorAgainIfItHolds",
       {line(Kind::scheduleUnreadable, at(12, 0, 0, 1), "", "gone wrong"),
        from(77, kSchedule, line(Kind::agentStarted, at(13, 0, 0, 1), "")),
        from(77, kSchedule, line(Kind::agentWaits, at(13, 0, 0, 1), "")),
        from(77, kSchedule, line(Kind::agentTookOver, at(15, 0, 0, 1), ""))},
       at(1, 0, 0),
       "no-agent*2 unreadable*3 no-agent*2"},
      // Before the version of the schedule that added it, the job was not
      // there to start: never "no agent", though no line is there.
      {"AJobAddedLaterIsNotInTheScheduleBefore",
       {changed(at(14, 9, 0, 1), {"daily"}), line(Kind::jobStarted, at(15, 2, 30, 1), "daily", "", 5)},
       at(1, 0, 0),
       "not-in-schedule*5 started*1 no-agent*1"},
      {"AJobRemovedAndAddedAgain",
       {changed(at(12, 5, 0, 1), {"other"}, {"daily"}), changed(at(14, 5, 0, 1), {"daily"})},
       at(1, 0, 0),
       "no-agent*3 not-in-schedule*2 no-agent*2"},
      // The tick that reads the new version evaluates its minute with it.
      {"AChangeHoldsForTheMinuteThatReadIt",
       {changed(at(16, 2, 30, 1), {"daily"})},
       at(1, 0, 0),
       "not-in-schedule*6 no-agent*1"},
      {"AnotherJobsChangeIsNotThisOnes",
       {changed(at(14, 9, 0, 1), {"daily2"}, {"dail"})},
       at(1, 0, 0),
       "no-agent*7"},
      {"OtherJobsLinesAreNotThisOnes",
       {line(Kind::jobStarted, at(16, 2, 30, 1), "daily2", "", 5),
        missed(at(16, 7, 0, 1), "dail", at(15, 2, 30), at(15, 2, 30), "asleep")},
       at(1, 0, 0),
       "no-agent*7"},
  };
  const inspector::ScheduleReport report = scheduleOf({{"daily", "30 2 * * *"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const inspector::HistoryReport history =
        inspector::HistoryOf(report, inspector::AgentJournal{c.lines, c.begins}, kWeekAgo, kNow);
    ASSERT_EQ(history.jobs.size(), 1u);
    EXPECT_EQ(runsOf(history.jobs[0]), c.runs);
    EXPECT_EQ(history.jobs[0].due, 7);
  }
}

TEST_F(HistoryTest, EachStartGetsTheEndOfItsProcessAfterIt) {
  // "daily" is due at 02:30 on the 16th; the start's process is 41, its
  // agent's 500.
  const AgentLine start = from(500, kSchedule, line(Kind::jobStarted, at(16, 2, 30, 1), "daily", "", 41));
  const AgentLine agent = from(500, kSchedule, line(Kind::agentStarted, at(1, 0, 0, 1), ""));
  const auto inBoot = [](std::string boot, AgentLine made) {
    made.boot = std::move(boot);
    return made;
  };
  // An end line as the start's agent writes it: agent 500, boot "first".
  const auto own = [&](AgentLine made) { return inBoot("first", from(500, kSchedule, std::move(made))); };
  const struct {
    const char* why;
    std::vector<AgentLine> more;
    std::string end;  // the run's text after "started (pid 41): "
    std::set<std::int64_t> endedAgents{};
  } cases[] = {
      {"Succeeded", {own(ended(at(16, 2, 30, 13), 41, 0, 0, std::chrono::milliseconds(12'400)))}, "succeeded after 12.4 s (pid 41)"},
      {"FailedWithAStatus",
       {own(ended(at(16, 2, 30, 3), 41, 3, 0, std::chrono::milliseconds(2'100)))},
       "failed: exit status 3 after 2.1 s (pid 41)"},
      {"Status255", {own(ended(at(16, 2, 31, 0), 41, 255))}, "failed: exit status 255 after 12 s (pid 41)"},
      {"Killed",
       {own(ended(at(16, 2, 31, 0), 41, std::nullopt, 9, std::chrono::seconds(40)))},
       "killed by SIGKILL after 40 s (pid 41)"},
      {"NoEndYet", {}, "running (pid 41)"},
      {"TheAgentThatStartedItEndedFirst",
       {from(600, kSchedule, line(Kind::agentStarted, at(16, 5, 0, 1), ""))},
       "end unknown: the agent that started it ended first (pid 41)"},
      {"AnAgentThatTookOverAfterIt",
       {from(600, kSchedule, line(Kind::agentTookOver, at(16, 5, 0, 1), ""))},
       "end unknown: the agent that started it ended first (pid 41)"},
      // A second agent that waits shows that the first one still runs.
      {"ASecondAgentThatWaits",
       {from(600, kSchedule, line(Kind::agentStarted, at(16, 5, 0, 1), "")),
        from(600, kSchedule, line(Kind::agentWaits, at(16, 5, 0, 1), ""))},
       "running (pid 41)"},
      // An upgrade goes on in the same process, which still collects its jobs.
      {"TheSameAgentAfterAnUpgrade",
       {from(500, kSchedule, line(Kind::agentStarted, at(16, 5, 0, 1), ""))},
       "running (pid 41)"},
      {"AnotherSchedulesAgent",
       {from(600, "/other/schedule.plist", line(Kind::agentStarted, at(16, 5, 0, 1), ""))},
       "running (pid 41)"},
      // Joined by the process, never by the name alone.
      {"AnEndOfAnotherProcessOfTheJob", {own(ended(at(16, 2, 30, 13), 42, 0))}, "running (pid 41)"},
      {"AnEndOfTheSameProcessBeforeTheStart", {own(ended(at(16, 2, 29, 0), 41, 0))}, "running (pid 41)"},
      {"AnEndOfTheSameProcessInAnotherSchedule",
       {from(500, "/other/schedule.plist", own(ended(at(16, 2, 30, 13), 41, 3)))},
       "running (pid 41)"},
      {"TheFirstEndAfterTheStart",
       {own(ended(at(16, 2, 30, 13), 41, 0)), own(ended(at(16, 2, 40, 0), 41, 3))},
       "succeeded after 12 s (pid 41)"},
      // The start's boot is "first" (below); a line of a later boot shows the
      // computer started again since.
      {"ALaterBoot",
       {inBoot("second", missed(at(16, 7, 0, 1), "other", at(16, 3, 0), at(16, 3, 0), "another-boot"))},
       "end unknown: the agent that started it ended first (pid 41)"},
      {"TheSameBoot",
       {inBoot("first", missed(at(16, 7, 0, 1), "other", at(16, 3, 0), at(16, 3, 0), "late"))},
       "running (pid 41)"},
      {"TheAgentRunsNoMore", {}, "end unknown: the agent that started it ended first (pid 41)", {500}},
      {"AnotherAgentRunsNoMore", {}, "running (pid 41)", {600}},
      // Joined by boot, agent and pid: the same pid under a later agent, or
      // in a later boot, is another process.
      {"AnEndOfTheSamePidUnderALaterAgent",
       {from(600, kSchedule, line(Kind::agentStarted, at(16, 5, 0, 1), "")),
        inBoot("first", from(600, kSchedule, ended(at(16, 5, 30, 0), 41, 0)))},
       "end unknown: the agent that started it ended first (pid 41)"},
      {"AnEndOfTheSamePidInALaterBoot",
       {inBoot("second", from(500, kSchedule, ended(at(16, 5, 30, 0), 41, 0)))},
       "end unknown: the agent that started it ended first (pid 41)"},
      {"AnEndOfTheSamePidUnderAnAgentStillRunningBeside",
       {inBoot("first", from(600, kSchedule, ended(at(16, 5, 30, 0), 41, 0)))},
       "running (pid 41)"},
      {"MillisecondsAreNotZeroSeconds",
       {own(ended(at(16, 2, 30, 1), 41, 0, 0, std::chrono::microseconds(3'400)))},
       "succeeded after 3 ms (pid 41)"},
  };
  const inspector::ScheduleReport report = scheduleOf({{"daily", "30 2 * * *"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<AgentLine> lines = {agent, inBoot("first", start)};
    lines.insert(lines.end(), c.more.begin(), c.more.end());
    std::stable_sort(lines.begin(), lines.end(), [](const AgentLine& a, const AgentLine& b) { return a.at < b.at; });
    const inspector::HistoryReport history = inspector::HistoryOf(
        report, inspector::AgentJournal{lines, at(1, 0, 0), {}, c.endedAgents}, at(16, 0, 0), kNow);
    std::ostringstream text;
    inspector::FormatHistory(text, history);
    EXPECT_THAT(text.str(), HasSubstr("  " + c.end + "\n"));
  }
}

TEST_F(HistoryTest, APidUsedAgainOwnsTheEndsAfterItsStart) {
  // Process 41 started on the 15th and never ended as far as the journal
  // knows; a new process 41 started on the 16th and failed.
  const std::vector<AgentLine> lines = {
      line(Kind::jobStarted, at(15, 2, 30, 1), "daily", "", 41),
      line(Kind::jobStarted, at(16, 2, 30, 1), "daily", "", 41),
      ended(at(16, 2, 30, 5), 41, 3),
  };
  const inspector::HistoryReport history = inspector::HistoryOf(
      scheduleOf({{"daily", "30 2 * * *"}}), inspector::AgentJournal{lines, at(1, 0, 0)}, at(15, 0, 0), kNow);
  ASSERT_EQ(history.jobs[0].runs.size(), 2u);
  EXPECT_EQ(history.jobs[0].runs[0].end->end, inspector::End::running);
  EXPECT_EQ(history.jobs[0].runs[1].end->end, inspector::End::failed);
  std::ostringstream text;
  inspector::FormatHistory(text, history);
  EXPECT_THAT(text.str(), HasSubstr("): 2 due: 1 failed, 1 running\n"));
}

TEST_F(HistoryTest, AJobDueEveryMinuteIsAFewRunsAndTheMinuteNotYetTickedIsLeftOut) {
  const inspector::ScheduleReport report = scheduleOf({{"often", "* * * * *"}, {"never", "0 0 30 2 *"}});
  const std::vector<AgentLine> lines = {
      missed(at(15, 7, 0, 1), "often", at(14, 23, 10), at(15, 6, 59), "asleep"),
      line(Kind::jobStarted, at(15, 7, 0, 1), "often", "", 100),
  };
  const inspector::HistoryReport history =
      inspector::HistoryOf(report, inspector::AgentJournal{lines, at(1, 0, 0)}, kWeekAgo, kNow);
  // 10:00 has begun but its tick may not have run: 10,080 - 1 minutes.
  EXPECT_EQ(runsOf(history.jobs[0]), "no-agent*7989 missed*470 started*1 no-agent*1619");
  EXPECT_EQ(history.jobs[0].due, 10079);
  EXPECT_EQ(history.jobs[1].due, 0);
  EXPECT_EQ(runsOf(history.jobs[1]), "");

  // Once its line is there, it counts.
  std::vector<AgentLine> more = lines;
  more.push_back(line(Kind::jobStarted, at(16, 10, 0, 1), "often", "", 101));
  EXPECT_EQ(runsOf(inspector::HistoryOf(report, inspector::AgentJournal{more, at(1, 0, 0)}, kWeekAgo, kNow).jobs[0]),
            "no-agent*7989 missed*470 started*1 no-agent*1619 started*1");

  // Without a journal nothing is known, but the due minutes are listed.
  EXPECT_EQ(runsOf(inspector::HistoryOf(report, std::nullopt, kWeekAgo, kNow).jobs[0]), "unknown*10079");
}

TEST_F(HistoryTest, MinutesOfASkippedHourShowAsTheAgentCountsThem) {
  // 02:00 to 02:59 of 29 March 2026 never happen in Berlin: found on real
  // instants, "30 2 * * *" is not due that day, yet the agent, which counts
  // wall-clock minutes, says it missed 02:30.
  ::setenv("TZ", "Europe/Berlin", 1);
  const platform::Instant now = UtcInstant(2026, 3, 30, 12, 0, 0);
  const inspector::AgentEntryFields fields = EntryWith(
      "missed job daily: due 1 time from 2026-03-29 02:30 +0100 to "
      "2026-03-29 02:30 +0100 while no tick ran (clock-forward)",
      {{F::job, "daily"},
       {F::schedule, kSchedule},
       {F::missed, "1"},
       {F::missedFirst, "2026-03-29 02:30 +0100"},
       {F::missedLast, "2026-03-29 02:30 +0100"},
       {F::reason, "clock-forward"}});
  const std::optional<AgentLine> skipped = inspector::AgentLineOf(UtcInstant(2026, 3, 29, 1, 0, 1), fields);
  ASSERT_TRUE(skipped);
  const inspector::HistoryReport history =
      inspector::HistoryOf(scheduleOf({{"daily", "30 2 * * *"}}), inspector::AgentJournal{{*skipped}, now},
                           now - inspector::kHistoryWindow, now);
  EXPECT_EQ(runsOf(history.jobs[0]), "before-journal*5 missed*1 before-journal*1");
  EXPECT_EQ(history.jobs[0].due, 7);
  std::ostringstream text;
  inspector::FormatHistory(text, history);
  EXPECT_THAT(text.str(), HasSubstr("  Sun 2026-03-29 02:30                          1  missed: clock moved forward"));
}

TEST_F(HistoryTest, TheAgentsEntriesReadAsLines) {
  const struct {
    const char* why;
    inspector::AgentEntryFields fields;
    std::optional<Kind> kind;
    std::string reason;
    std::int64_t pid;
  } cases[] = {
      {"Start", EntryWith("started job a (pid 7)", {{F::job, "a"}, {F::pid, "7"}}), Kind::jobStarted, "", 7},
      {"LaunchFailure",
       EntryWith("error when launching /b/MacOS/x: No such file or directory (job a (1))", {{F::job, "a (1)"}}),
       Kind::launchFailed, "when launching /b/MacOS/x: No such file or directory", 0},
      {"NoCommand", EntryWith("error in job a: b: no command", {{F::job, "a: b"}}), Kind::noCommand, "no command", 0},
      {"UnreadableSchedule",
       EntryWith("error reading schedule /h/s.plist: XML line 1, column 2: x", {{F::schedule, "/h/s.plist"}}),
       Kind::scheduleUnreadable, "XML line 1, column 2: x", 0},
      {"AgentStart", {.message = "agent started (version 1.2) for schedule /h/s.plist"}, Kind::agentStarted, "", 0},
      {"Missed",
       EntryWith("missed job a: due 2 times from x to y while no tick ran (asleep)",
                 {{F::job, "a"},
                  {F::missed, "2"},
                  {F::missedFirst, "2026-12-16 03:00 +0100"},
                  {F::missedLast, "2026-12-16 04:00 +0100"},
                  {F::reason, "asleep"}}),
       Kind::jobMissed, "asleep", 0},
      {"MissedWithoutItsTimesSaysNothing",
       EntryWith("missed job a: due 2 times", {{F::job, "a"}, {F::missed, "2"}, {F::missedFirst, "soon"}}),
       std::nullopt, "", 0},
      // Through syslog the message is all there is.
      {"SyslogStart", {.message = "started job a (pid 1) (pid 7)"}, Kind::jobStarted, "", 7},
      {"SyslogNoCommand", {.message = "error in job a: b: no command"}, Kind::noCommand, "no command", 0},
      {"SyslogLaunchFailure",
       {.message = "error when launching /b/x (1): gone (job a (1))"},
       Kind::launchFailed,
       "when launching /b/x (1): gone",
       0},
      {"SyslogMissed",
       {.message = "missed job a: due 2 times: due 2 times from 2026-12-16 03:00 +0100 to 2026-12-16 04:00 +0100 "
                   "while no tick ran (asleep)"},
       Kind::jobMissed,
       "asleep",
       0},
      {"SyslogStartOfNoShape", {.message = "started job a (pid x)"}, std::nullopt, "", 0},
      {"AnErrorOfNoJob", {.message = "error: poll: Bad file descriptor"}, std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::optional<AgentLine> read = inspector::AgentLineOf(kNow, c.fields);
    ASSERT_EQ(read.has_value(), c.kind.has_value());
    if (!read) continue;
    EXPECT_EQ(read->kind, *c.kind);
    EXPECT_EQ(read->reason, c.reason);
    EXPECT_EQ(read->pid, c.pid);
  }
  for (const std::size_t missedCase : {5, 10}) {
    SCOPED_TRACE(cases[missedCase].why);
    const std::optional<AgentLine> gap = inspector::AgentLineOf(kNow, cases[missedCase].fields);
    EXPECT_EQ(gap->job, missedCase == 5 ? "a" : "a: due 2 times");
    EXPECT_EQ(gap->missedFirst.instant, at(16, 2, 0));
    EXPECT_EQ(gap->missedFirst.local.hour, 3);
    EXPECT_EQ(gap->missedFirst.utcOffset, std::chrono::minutes(60));
    EXPECT_EQ(gap->missedLast.instant, at(16, 3, 0));
    EXPECT_EQ(gap->missedCount, 2);
  }
  // Names that hold the words around them.
  EXPECT_EQ(inspector::AgentLineOf(kNow, cases[7].fields)->job, "a (pid 1)");
  EXPECT_EQ(inspector::AgentLineOf(kNow, cases[8].fields)->job, "a: b");
  EXPECT_EQ(inspector::AgentLineOf(kNow, cases[9].fields)->job, "a (1)");
}

TEST_F(HistoryTest, LoggedTimesAreReadWithTheirOffsetInTheOneFormTheAgentWrites) {
  const struct {
    const char* text;
    std::optional<platform::Instant> instant;
  } cases[] = {
      {"2026-12-16 03:00 +0100", at(16, 2, 0)},
      {"2026-12-15 21:15 -0445", at(16, 2, 0)},
      {"2026-12-16 02:00 +0000", at(16, 2, 0)},
      {"2026-12-16 23:59 -2359", at(17, 23, 58)},
      {"2026-12-16 00:00 +2359", at(15, 0, 1)},
      // Forms that the agent never writes.
      {"2026-12-16T03:00:00+01:00", std::nullopt},
      {"2026-12-16 03:00:00 UTC+01:00", std::nullopt},
      {"2026-12-16T02:00:00Z", std::nullopt},
      {"2026-12-16 02:00", std::nullopt},  // no offset: which local time?
      {"2026-02-30 02:00 +0000", std::nullopt},
      {"2026-12-16 24:00 +0000", std::nullopt},
      {"2026-12-16 02:60 +0000", std::nullopt},
      {"2026-12-16 02:00 +2400", std::nullopt},
      {"2026-12-16 02:00 +0060", std::nullopt},
      {"2026-13-16 02:00 +0000", std::nullopt},
      {"2026-12-16 02:00 *0100", std::nullopt},
      {"2026/12/16 02:00 +0000", std::nullopt},
      {"2026-12-16 0x:00 +0000", std::nullopt},
      {"2026-12-16 02:00 +01", std::nullopt},
      {"2026-12-16 02:00 +0100 and more", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<inspector::DueTime> read = inspector::DueTimeOfLogged(c.text);
    EXPECT_EQ(read ? std::optional(read->instant) : std::nullopt, c.instant);
  }
}

TEST_F(HistoryTest, TextShowsTheLastRunsAndJsonEveryRun) {
  const inspector::ScheduleReport report = scheduleOf({{"daily", "30 2 * * *"}, {"tab\tbed", "*/2 * * * *"}});
  std::vector<AgentLine> lines = {
      line(Kind::jobStarted, at(12, 2, 30, 1), "daily", "", 41),
      ended(at(12, 2, 30, 13), 41, 0),
      line(Kind::launchFailed, at(13, 2, 30, 1), "daily", "when launching /x: No such file or directory"),
      missed(at(15, 7, 0, 1), "daily", at(14, 2, 30), at(15, 2, 30), "asleep"),
  };
  // Every other minute of the 16th alternates started and failed; of the
  // starts, every other one ends with exit status 3.
  for (int minute = 0; minute < 60; minute += 2) {
    if (minute % 4) {
      lines.push_back(line(Kind::noCommand, at(16, 9, minute, 1), "tab\\x09bed", "no command"));
      continue;
    }
    lines.push_back(line(Kind::jobStarted, at(16, 9, minute, 1), "tab\\x09bed", "", 1000 + minute));
    lines.push_back(ended(at(16, 9, minute, 2), 1000 + minute, minute % 8 ? 3 : 0, 0, std::chrono::seconds(1)));
  }
  const inspector::HistoryReport history =
      inspector::HistoryOf(report, inspector::AgentJournal{lines, at(11, 12, 0)}, kWeekAgo, kNow);
  std::ostringstream text;
  inspector::FormatHistory(text, history);
  EXPECT_THAT(text.str(), HasSubstr("due minutes from Wed 2026-12-09 10:00 to Wed 2026-12-16 10:00, "
                                    "outcomes from the journal\nthe journal begins Fri 2026-12-11 12:00\n"));
  EXPECT_THAT(text.str(), HasSubstr("\ndaily (\"30 2 * * *\"): 7 due: 1 succeeded, 1 not started, 2 missed, 1 no agent, "
                                    "2 before journal\n"
                                    "  Thu 2026-12-10 02:30 .. Fri 2026-12-11 02:30  2  before journal: the journal "
                                    "begins later\n"
                                    "  Sat 2026-12-12 02:30                          1  succeeded after 12 s (pid 41)\n"
                                    "  Sun 2026-12-13 02:30                          1  not started: when launching /x: "
                                    "No such file or directory\n"
                                    "  Mon 2026-12-14 02:30 .. Tue 2026-12-15 02:30  2  missed: asleep (logged Tue "
                                    "2026-12-15 07:00)\n"
                                    "  Wed 2026-12-16 02:30                          1  no agent: no agent ran then\n"));
  // 5,040 due minutes: the runs before the last kShownRuns are counted.
  EXPECT_THAT(text.str(), HasSubstr("\ntab\\x09bed (\"*/2 * * * *\"): 5039 due: 8 succeeded, 7 failed, 15 not started, "
                                    "3510 no agent, 1499 before journal\n  ... 12 earlier runs (--json lists them)\n"));
  // The current minute has begun but its tick may not have run: left out.
  EXPECT_THAT(text.str(), ::testing::EndsWith("\n  Wed 2026-12-16 09:52  1  failed: exit status 3 after 1 s (pid 1052)\n"
                                              "  Wed 2026-12-16 09:54  1  not started: no command\n"
                                              "  Wed 2026-12-16 09:56  1  succeeded after 1 s (pid 1056)\n"
                                              "  Wed 2026-12-16 09:58  1  not started: no command\n"));

  // Within 60 columns: under a lead this wide, the words go on indented.
  std::ostringstream narrow;
  inspector::FormatHistory(narrow, history, 60);
  std::istringstream narrowLines(narrow.str());
  for (std::string line; std::getline(narrowLines, line);) EXPECT_LE(line.size(), 60u) << line;
  EXPECT_THAT(narrow.str(), HasSubstr("  Sun 2026-12-13 02:30                          1  not\n"
                                      "    started: when launching /x: No such file or directory\n"));

  std::ostringstream json;
  inspector::FormatHistoryJson(json, history);
  EXPECT_THAT(json.str(), HasSubstr("{\"version\":1,\"view\":\"history\",\"file\":\"/h/schedule.plist\",\"warnings\":[],"
                                    "\"since\":\"2026-12-09T10:00:30+00:00\",\"until\":\"2026-12-16T10:00:30+00:00\","
                                    "\"journal\":{\"read\":true,\"begins\":\"2026-12-11T12:00:00+00:00\"},\"jobs\":["));
  EXPECT_THAT(json.str(),
              HasSubstr("\"totals\":{\"succeeded\":1,\"failed\":0,\"killed\":0,\"running\":0,\"endUnknown\":0,"
                        "\"notStarted\":1,\"unreadable\":0,\"missed\":2,\"noAgent\":1,\"notInSchedule\":0,"
                        "\"beforeJournal\":2,\"unknown\":0},\"runs\":[{\"first\":\"2026-12-10T02:30:00+00:00\","
                        "\"last\":\"2026-12-11T02:30:00+00:00\",\"count\":2,\"outcome\":\"before-journal\",\"due\":true},"
                        "{\"first\":\"2026-12-12T02:30:00+00:00\",\"last\":\"2026-12-12T02:30:00+00:00\",\"count\":1,"
                        "\"outcome\":\"succeeded\",\"due\":true,\"pid\":41,\"exitStatus\":0,\"durationUsec\":12000000}"));
  EXPECT_THAT(json.str(), HasSubstr("\"outcome\":\"missed\",\"due\":true,\"reason\":\"asleep\",\"loggedAt\":"
                                    "\"2026-12-15T07:00:01+00:00\"}"));
  EXPECT_THAT(json.str(), HasSubstr("{\"name\":\"tab\\tbed\",\"time\":\"*/2 * * * *\",\"dueMinutes\":5039,"));
  // Every run is there: 2 + 30 of the second job.
  std::size_t runs = 0;
  for (std::size_t at = json.str().find("\"first\""); at != std::string::npos;
       at = json.str().find("\"first\"", at + 1))
    ++runs;
  EXPECT_EQ(runs, 5u + 32u);
}

}  // namespace
