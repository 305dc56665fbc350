// What --notify and --follow make of the agent's lines, without a bus or a
// journal: which lines notify, their words and urgency, markup escaped, and
// how bursts become one notification; the batcher's time is passed in.
#include "pendrel-schedule/Follow.h"
#include "pendrel-schedule/Notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace inspector;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// The instant is 03:12:40 UTC on a Thursday. Its seconds are deliberately not zero: the text
// output is expected to show only 03:12, while the JSON must keep 03:12:40.
const platform::Instant kAt = platform::Instant(std::chrono::sys_days(std::chrono::year{2026} / 12 / 17).time_since_epoch()) +
                              3h + 12min + 40s;

// Builds the smallest event the tests need. Fields of the line that belong to one kind only, such
// as pid, reason or missed count, stay at their defaults until a test sets them. The default
// priority of 4 is the one for which the notices below are expected to have normal urgency; 3 goes
// with critical.
FollowEvent event(LogLineKind kind, std::string job = "nightly-backup", int priority = 4) {
  FollowEvent e;
  e.at = kAt;
  e.line.kind = kind;
  e.line.job = std::move(job);
  e.priority = priority;
  // Differs from the 4242 used for a job's process, so an output that mixes up the two pids fails.
  e.agentPid = 812;
  return e;
}

// A run that ended by itself with an exit status. The duration is chosen to fit kAt: 03:12:40 less
// 12 min 40 s is 03:00:00, the minute the notice and the JSON must name as the run's. Tests of a
// killed run start from this and swap the status for a signal.
FollowEvent failed(std::string job = "nightly-backup", int status = 3) {
  FollowEvent e = event(LogLineKind::jobFailed, std::move(job));
  e.line.pid = 4242;
  e.line.exitStatus = status;
  e.line.duration = 12min + 40s;
  return e;
}

class NotifyTest : public ::testing::Test {
protected:
  // The expected texts hold local times and the JSON an offset of +00:00, so the zone is fixed
  // before each test; on a machine in another zone the same instant would print as another hour.
  void SetUp() override { ::setenv("TZ", "UTC", 1); }
};

// The escaping must work on single characters and not recognise entities that are already there:
// "&amp;" has to become "&amp;amp;", so that the reader sees the text as it was logged. Both kinds
// of quote are covered too, as an attribute value could end at either.
TEST_F(NotifyTest, EscapeMarkupEscapesEveryMarkupCharacter) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"plain", "plain"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"a&b", "a&amp;b"},
      {"&amp;", "&amp;amp;"},
      {"it's \"x\"", "it&apos;s &quot;x&quot;"},
      {"<a href='x'>", "&lt;a href=&apos;x&apos;&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EscapeMarkup(c.text), c.escaped);
  }
}

// The kind of line settles most cases, but not jobEndsUnlogged: the same kind notifies at priority
// 4 and stays silent at 6, so there the decision has to look at the priority.
TEST_F(NotifyTest, OnlyProblemsNotify) {
  FollowEvent endsFailed = event(LogLineKind::jobEndsUnlogged, "", 4);
  FollowEvent endsFine = event(LogLineKind::jobEndsUnlogged, "", 6);
  const struct {
    const char* why;
    FollowEvent event;
    bool notifies;
  } cases[] = {
      {"Failed", failed(), true},
      {"LaunchFailed", event(LogLineKind::launchFailed, "a", 3), true},
      {"NoCommand", event(LogLineKind::noCommand, "a", 3), true},
      {"Missed", event(LogLineKind::jobMissed), true},
      {"Unreadable", event(LogLineKind::scheduleUnreadable, "", 3), true},
      {"NoLock", event(LogLineKind::noLock, "", 3), true},
      {"UncountedEndsSomeFailed", endsFailed, true},
      {"UncountedEndsAllFine", endsFine, false},
      {"Started", event(LogLineKind::jobStarted, "a", 6), false},
      {"Succeeded", event(LogLineKind::jobEnded, "a", 6), false},
      {"AgentStarted", event(LogLineKind::agentStarted, "", 6), false},
      {"AgentWaits", event(LogLineKind::agentWaits, "", 6), false},
      {"AgentTookOver", event(LogLineKind::agentTookOver, "", 6), false},
      {"ScheduleChanged", event(LogLineKind::scheduleChanged, "", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Notifies(c.event), c.notifies);
    // The batcher has to reach the same decision as Notifies. An event that does not notify must
    // leave no deadline behind, or the caller would wake up for a flush with nothing to show. A
    // fresh batcher per case keeps one case's deadline out of the next.
    NoticeBatcher batcher;
    batcher.add(c.event, {});
    EXPECT_EQ(batcher.due().has_value(), c.notifies);
  }
}

TEST_F(NotifyTest, OneEventsNoticeSaysWhatWhenAndHowUrgent) {
  FollowEvent killed = failed();
  // failed() has set an exit status of 3. It is cleared so that the line describes a run ended by
  // signal 9 alone, which the body must name as SIGKILL.
  killed.line.exitStatus.reset();
  killed.line.signal = 9;
  FollowEvent launch = event(LogLineKind::launchFailed, "a", 3);
  launch.line.reason = "when launching /x/Dorvane: No such file or directory";
  FollowEvent missed = event(LogLineKind::jobMissed);
  missed.line.missedCount = 3;
  // Local calendar fields, not an instant. First and last are 02:00 and 04:00 with a count of 3,
  // as an hourly job would miss them; the body gives only the two ends.
  missed.line.missedFirst = {.second = 0, .minute = 0, .hour = 2, .dayOfMonth = 17, .month = 12, .year = 2026};
  missed.line.missedLast = {.second = 0, .minute = 0, .hour = 4, .dayOfMonth = 17, .month = 12, .year = 2026};
  missed.line.reason = "asleep";
  FollowEvent unreadable = event(LogLineKind::scheduleUnreadable, "", 3);
  unreadable.line.reason = "line 3: <dict> not closed";
  const struct {
    const char* why;
    FollowEvent event;
    const char* summary;
    std::vector<std::string> body;
    Urgency urgency;
  } cases[] = {
      // The run's own minute: the end line's time less its duration.
      {"Failed", failed(), "Pendrel: job nightly-backup failed",
       {"failed: exit status 3 after 12 min 40 s", "the run of Thu 2026-12-17 03:00"}, Urgency::normal},
      {"Killed", killed, "Pendrel: job nightly-backup failed", {"killed by SIGKILL after 12 min 40 s"}, Urgency::normal},
      {"LaunchFailed", launch, "Pendrel: job a not started",
       {"not started: when launching /x/Dorvane: No such file or directory", "due Thu 2026-12-17 03:12"},
       Urgency::critical},
      {"Missed", missed, "Pendrel: job nightly-backup missed 3 runs",
       {"due from Thu 2026-12-17 02:00 to Thu 2026-12-17 04:00", "missed: asleep"}, Urgency::normal},
      {"Unreadable", unreadable, "Pendrel: the schedule is unreadable", {"unreadable: line 3: &lt;dict&gt; not closed"},
       Urgency::critical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Notice notice = NoticeOf(c.event);
    EXPECT_EQ(notice.summary, c.summary);
    // Only fragments are compared, so the order of the parts in the body and what separates them
    // may change without breaking this test.
    for (const std::string& part : c.body) EXPECT_THAT(notice.body, HasSubstr(part));
    EXPECT_EQ(notice.urgency, c.urgency);
    // Zero means a new notification. A single event knows nothing of what is already on screen; a
    // replaced id comes from the batcher, after shown() has told it one.
    EXPECT_EQ(notice.replaces, 0u);
  }
}

// A name may hold markup, quotes and controls: the body never carries them
// raw, the summary (plain text) never a control.
TEST_F(NotifyTest, HostileNamesAreEscapedAndCut) {
  // The name is 517 bytes long: 17 of markup, an entity and an escape sequence, then 500 letters.
  // The "&amp;" in it must be escaped again, not passed through.
  const std::string hostile = "<b>x</b>&amp;\x1b[2J" + std::string(500, 'n');
  NoticeBatcher batcher;
  const SteadyTime t0{};
  batcher.add(failed(hostile), t0);
  // The second failure makes this a summary of two jobs, so the names are checked in the body as
  // the batcher lists them; NoticeOf below covers the wording for one event.
  batcher.add(failed("other"), t0 + 10ms);
  const std::optional<Notice> notice = batcher.flush(t0 + 2s);
  ASSERT_TRUE(notice);
  EXPECT_THAT(notice->body, HasSubstr("&lt;b&gt;x&lt;/b&gt;&amp;amp;"));
  EXPECT_THAT(notice->body, Not(HasSubstr("<b>")));
  EXPECT_THAT(notice->body, Not(HasSubstr("\x1b")));
  EXPECT_LT(notice->body.size(), 1000u);
  const Notice one = NoticeOf(failed(hostile));
  EXPECT_THAT(one.summary, Not(HasSubstr("\x1b")));
  // Far below the 517 bytes of the name, so the summary can pass only if the name is cut.
  EXPECT_LT(one.summary.size(), 120u);
}

TEST_F(NotifyTest, AFailureAloneGoesWithinTheQuietTime) {
  NoticeBatcher batcher;
  const SteadyTime t0{};
  batcher.add(failed(), t0);
  ASSERT_TRUE(batcher.due());
  EXPECT_EQ(*batcher.due(), t0 + kGatherQuiet);
  // The deadline is inclusive: one millisecond early gives nothing, and the exact instant returned
  // by due() gives the notice. A caller that sleeps until due() therefore needs no margin.
  EXPECT_FALSE(batcher.flush(t0 + kGatherQuiet - 1ms));
  const std::optional<Notice> notice = batcher.flush(t0 + kGatherQuiet);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->summary, "Pendrel: job nightly-backup failed");
  // After a notice is flushed the batcher must hear how sending went, through shown() with the
  // server's id or through unsent(). The id 7 is what a further notice of this burst would
  // replace.
  batcher.shown(7);
  // Nothing more: the hold ends the burst, and the next failure is a
  // notification of its own.
  EXPECT_FALSE(batcher.flush(t0 + kGatherQuiet + kHold));
  // The flush at the end of the hold returned nothing, yet it had an effect: it closed the burst
  // and cleared the deadline.
  EXPECT_FALSE(batcher.due());
  batcher.add(failed("later"), t0 + 1min);
  const std::optional<Notice> next = batcher.flush(t0 + 1min + kGatherQuiet);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->summary, "Pendrel: job later failed");
  // Not 7: the id of the closed burst is forgotten, so the new failure does not overwrite a
  // notification the user may not have read.
  EXPECT_EQ(next->replaces, 0u);
}

// Drives a batcher as the notifier does: events at the given times, a flush
// whenever one is due; a new notice's server id is its number (1, 2, ...),
// and a replacing one keeps the id it replaces, as servers do.
std::vector<Notice> drive(const std::vector<std::pair<SteadyTime, FollowEvent>>& events, SteadyTime end) {
  NoticeBatcher batcher;
  std::vector<Notice> sent;
  const auto flushUntil = [&](SteadyTime now) {
    // Several deadlines can lie before the next event, hence a loop. It ends only because each
    // flush at its deadline moves or clears that deadline, even when it returns no notice.
    while (batcher.due() && *batcher.due() <= now) {
      // Flushing at the deadline itself, not at the later time of the next event, gives the timing
      // of a notifier that wakes up punctually.
      const SteadyTime at = *batcher.due();
      if (std::optional<Notice> notice = batcher.flush(at)) {
        sent.push_back(*notice);
        // The notice is already in the list, so the first gets id 1, not 0, which would mean that
        // nothing is replaced.
        batcher.shown(notice->replaces ? notice->replaces : static_cast<std::uint32_t>(sent.size()));
      }
    }
  };
  for (const auto& [at, e] : events) {
    // Deadlines up to and including the event's time run first, so an event never slips into a
    // notice that was due before it came.
    flushUntil(at);
    batcher.add(e, at);
  }
  // Sends what is still waiting after the last event; without it the final counts would be
  // missing.
  flushUntil(end);
  return sent;
}

TEST_F(NotifyTest, BurstsShowAsOneNotificationWhoseCountsGrow) {
  const SteadyTime t0{};
  const struct {
    const char* why;
    int count;
    std::chrono::microseconds apart;
    const char* summary;
  } cases[] = {
      {"HundredInASecond", 100, 10ms, "Pendrel: 100 jobs failed"},
      {"TenThousandInAMinute", 10000, 6ms, "Pendrel: 10000 jobs failed"},
      {"TwoAFewSecondsApart", 2, 3s, "Pendrel: 2 jobs failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::pair<SteadyTime, FollowEvent>> events;
    // Each failure has a job name of its own, so the number of failures is also the number of jobs
    // in the summary.
    for (int i = 0; i < c.count; ++i)
      events.emplace_back(t0 + i * c.apart, failed("job-" + std::to_string(i)));
    const std::vector<Notice> sent = drive(events, t0 + 10min);
    ASSERT_FALSE(sent.empty());
    // The first goes within the gathering time; every later one replaces it.
    EXPECT_EQ(sent.front().replaces, 0u);
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].replaces, 1u) << i;
    // At most one every hold.
    EXPECT_LE(sent.size(), 2 + static_cast<std::size_t>(c.count * c.apart / kHold));
    EXPECT_EQ(sent.back().summary, c.summary);
    // A bounded body: the first few names and how many more.
    EXPECT_LE(std::count(sent.back().body.begin(), sent.back().body.end(), '\n'),
              static_cast<long>(kNamedInSummary));
    if (c.count > static_cast<int>(kNamedInSummary)) {
      // Five jobs are named, so 100 failures must end in "and 95 more" and 10000 in "and 9995
      // more".
      EXPECT_THAT(sent.back().body, HasSubstr("and " + std::to_string(c.count - 5) + " more"));
    }
  }
}

// After a week asleep every job's missed line comes at once: one summary.
TEST_F(NotifyTest, MissedRunsOfEveryJobAreOneSummary) {
  const SteadyTime t0{};
  std::vector<std::pair<SteadyTime, FollowEvent>> events;
  // The 300 lines arrive 100 µs apart, within 30 ms, and the failure follows at 40 ms, so all of
  // them fall into one gathering time and a single notice is expected. Runs are added up over the
  // jobs: 300 times 7 is 2100.
  for (int i = 0; i < 300; ++i) {
    FollowEvent e = event(LogLineKind::jobMissed, "job-" + std::to_string(i));
    e.line.missedCount = 7;
    e.line.reason = "asleep";
    events.emplace_back(t0 + i * 100us, e);
  }
  FollowEvent failure = failed();
  // The missed lines have priority 4. This single event at 3 must make the whole summary critical:
  // the most urgent event decides, not the first or the most frequent.
  failure.priority = 3;
  events.emplace_back(t0 + 40ms, failure);
  const std::vector<Notice> sent = drive(events, t0 + 1min);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].summary, "Pendrel: 1 job failed, 2100 runs missed (300 jobs)");
  EXPECT_EQ(sent[0].urgency, Urgency::critical);
}

// A notification that reached no server is sent again, with what came
// since, as one; one that was shown is never sent again.
TEST_F(NotifyTest, UnsentNoticesGoAgainOnce) {
  NoticeBatcher batcher;
  const SteadyTime t0{};
  batcher.add(failed("a"), t0);
  ASSERT_TRUE(batcher.flush(t0 + 1s));
  // Sending failed, so the batcher has to keep "a" and set a time to try again.
  batcher.unsent(t0 + 1s);
  batcher.add(failed("b"), t0 + 20s);
  // The flush succeeds at the very moment "b" is added: the retry is already due by then, and the
  // new event must not restart the quiet time.
  const std::optional<Notice> again = batcher.flush(t0 + 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->summary, "Pendrel: 2 jobs failed");
  // The first attempt never got an id from a server, so there is nothing to replace.
  EXPECT_EQ(again->replaces, 0u);
  batcher.shown(4);
  EXPECT_FALSE(batcher.flush(t0 + 20s + kHold));
  EXPECT_FALSE(batcher.due());
}

TEST_F(NotifyTest, FollowWordsAndJson) {
  FollowEvent started = event(LogLineKind::jobStarted, "nightly-backup", 6);
  started.line.pid = 4242;
  FollowEvent agent = event(LogLineKind::agentStarted, "", 6);
  agent.line.version = "1.4.0";
  // For events of the agent itself the text is this message with the time in front; for a job's
  // line it is put together from the parsed fields, which is why those events here have no
  // message.
  agent.message = "agent started (version 1.4.0) for schedule /h/schedule.plist";
  FollowEvent killed = failed();
  killed.line.exitStatus.reset();
  killed.line.signal = 15;
  FollowEvent noCommand = event(LogLineKind::noCommand, "broken", 3);
  noCommand.line.reason = "no command";
  FollowEvent missed = event(LogLineKind::jobMissed);
  missed.line.missedCount = 3;
  missed.line.missedFirst = {.second = 0, .minute = 0, .hour = 2, .dayOfMonth = 17, .month = 12, .year = 2026};
  missed.line.missedLast = {.second = 0, .minute = 0, .hour = 4, .dayOfMonth = 17, .month = 12, .year = 2026};
  missed.line.reason = "asleep";
  FollowEvent changed = event(LogLineKind::scheduleChanged, "", 6);
  changed.line.jobsAdded = {"a", "b"};
  changed.line.jobsRemoved = {"c"};
  changed.message = "schedule /h/schedule.plist changed: 2 jobs added (a, b), 1 job removed (c)";
  const struct {
    const char* why;
    FollowEvent event;
    const char* text;
    std::vector<std::string> json;
  } cases[] = {
      // The run's minute is the end's time less its duration.
      {"Failed", failed(), "Thu 2026-12-17 03:12  nightly-backup: failed: exit status 3 after 12 min 40 s (pid 4242)",
       {"{\"version\":1,\"view\":\"follow\",\"file\":\"/h/schedule.plist\",\"warnings\":[],",
        "\"event\":\"failed\"", "\"job\":\"nightly-backup\"", "\"time\":\"2026-12-17T03:12:40+00:00\"",
        "\"run\":{\"first\":\"2026-12-17T03:00:00+00:00\",\"last\":\"2026-12-17T03:00:00+00:00\",\"count\":1,"
        "\"outcome\":\"failed\",\"due\":true,\"pid\":4242,\"exitStatus\":3,\"durationUsec\":760000000}",
        "\"priority\":4"}},
      {"Killed", killed, "Thu 2026-12-17 03:12  nightly-backup: killed by SIGTERM after 12 min 40 s (pid 4242)",
       {"\"event\":\"killed\"", "\"signal\":15", "\"signalName\":\"SIGTERM\""}},
      {"Started", started, "Thu 2026-12-17 03:12  nightly-backup: started (pid 4242)",
       {"\"event\":\"started\"", "\"outcome\":\"running\"", "\"pid\":4242"}},
      {"NotStarted", noCommand, "Thu 2026-12-17 03:12  broken: not started: no command",
       {"\"event\":\"not-started\"", "\"outcome\":\"not-started\"", "\"reason\":\"no command\""}},
      {"Missed", missed,
       "Thu 2026-12-17 03:12  nightly-backup: missed: asleep (3 due minutes, Thu 2026-12-17 02:00 to Thu 2026-12-17 "
       "04:00)",
       {"\"event\":\"missed\"", "\"first\":\"2026-12-17T02:00:00+00:00\"", "\"last\":\"2026-12-17T04:00:00+00:00\"",
        "\"count\":3", "\"reason\":\"asleep\"", "\"loggedAt\":\"2026-12-17T03:12:40+00:00\""}},
      {"AgentStarted", agent, "Thu 2026-12-17 03:12  agent started (version 1.4.0) for schedule /h/schedule.plist (pid 812)",
       {"\"event\":\"agent-started\"", "\"job\":null", "\"agentVersion\":\"1.4.0\"", "\"agentPid\":812"}},
      // An agent event, told in the agent's words; not a notification.
      {"ScheduleChanged", changed,
       "Thu 2026-12-17 03:12  schedule /h/schedule.plist changed: 2 jobs added (a, b), 1 job removed (c)",
       {"\"event\":\"schedule-changed\"", "\"jobsAdded\":[\"a\",\"b\"]", "\"jobsRemoved\":[\"c\"]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FollowText(c.event), c.text);
    // The schedule's path is not part of the event, so the caller passes it in for the "file"
    // field.
    const std::string json = FollowJson(c.event, "/h/schedule.plist");
    for (const std::string& part : c.json) EXPECT_THAT(json, HasSubstr(part));
  }
}

// A filter drops only lines that name another job. Lines with an empty job concern the agent or
// the whole schedule and must pass, since an unreadable schedule or a missing lock affects the
// chosen job too.
TEST_F(NotifyTest, AJobsFilterKeepsItsLinesAndTheSchedules) {
  const struct {
    LogLineKind kind;
    const char* job;
    bool kept;
  } cases[] = {
      {LogLineKind::jobFailed, "nightly-backup", true}, {LogLineKind::jobFailed, "other", false},
      {LogLineKind::jobStarted, "other", false},        {LogLineKind::jobMissed, "other", false},
      {LogLineKind::scheduleUnreadable, "", true},      {LogLineKind::agentStarted, "", true},
      {LogLineKind::noLock, "", true},                  {LogLineKind::scheduleChanged, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SCOPED_TRACE(c.job);
    ReadLine line;
    line.kind = c.kind;
    line.job = c.job;
    EXPECT_EQ(Concerns(line, "nightly-backup"), c.kept);
    // An empty filter means no filter, so even the lines rejected above are kept.
    EXPECT_TRUE(Concerns(line, ""));
  }
}

}  // namespace
