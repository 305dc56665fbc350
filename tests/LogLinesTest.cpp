// The lines that the agent writes and the inspector reads back, round trip:
// every kind of line, as its builder makes it for the agent, read back by
// the reader that the history uses, once with its id and fields (the
// journal's own protocol) and once from its message alone (syslog). A text
// changed on one side alone, an id or a field dropped, fails here. The
// journald test below sends them through a real journal.
#include "Pendrel/LogLines.h"
#include "pendrel-schedule/History.h"
#include "pendrel-schedule/Journal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/LoggedFields.h"
#include "tests/support/PrivateJournal.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

using namespace testing_support;

namespace {

using namespace std::chrono_literals;
using F = LogLineField;

// Builds the local times the cases need, all in December 2026, so that a case names only what
// differs. The offset is in seconds: minute(16, 3, 0, -16200) stands for "2026-12-16 03:00 -0430",
// since 16200 s is 4 h 30 min. Members not set here keep the defaults of LocalTimeFields.
platform::LocalTimeFields minute(int day, int hour, int minute, int offsetSeconds) {
  platform::LocalTimeFields fields;
  fields.year = 2026;
  fields.month = 12;
  fields.dayOfMonth = day;
  fields.hour = hour;
  fields.minute = minute;
  fields.utcOffset = offsetSeconds;
  return fields;
}

/// What a reader is expected to find in a line.
struct Expected {
  // The order of the members matters, because many cases fill them by position: {K::jobStarted,
  // "backup", schedule, 5000, "", 4999} puts 5000 into pid, the empty text into reason and 4999
  // into runningPid. A member inserted in between would shift those values. What a case does not
  // name stays at its default, and is then expected to be read as 0, empty or absent.
  LogLineKind kind;
  std::string job, schedule;
  std::int64_t pid = 0;
  std::string reason{};
  std::int64_t runningPid = 0;
  std::optional<int> exitStatus{};
  int signal = 0;
  std::optional<std::chrono::microseconds> duration{};
  std::int64_t missedCount = 0;
  std::int64_t unloggedEnds = 0;
};

// Compares all that a case expects except the duration, which the callers check themselves next to
// their call. The assertion on the first line returns from this helper alone: it keeps the
// comparisons below from reading an empty optional, but does not end the test that called it.
void ExpectRead(const std::optional<ReadLine>& read, const Expected& expected) {
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->kind, expected.kind);
  EXPECT_EQ(read->job, expected.job);
  EXPECT_EQ(read->schedule, expected.schedule);
  EXPECT_EQ(read->pid, expected.pid);
  EXPECT_EQ(read->reason, expected.reason);
  EXPECT_EQ(read->runningPid, expected.runningPid);
  EXPECT_EQ(read->exitStatus, expected.exitStatus);
  EXPECT_EQ(read->signal, expected.signal);
  EXPECT_EQ(read->missedCount, expected.missedCount);
  EXPECT_EQ(read->unloggedEnds, expected.unloggedEnds);
}

// Holds spaces and the word "for", which the messages also use around the path ("for schedule
// ..."). A reader that cut the path at a space or searched for the wrong "for" would give back a
// shortened path and fail.
constexpr const char* kPath = "/home/u/.local/share/Quorvex/Dorvane CC/Dorvane for PostgreSQL/schedule.plist";

// Each row pins one line's priority, exact message and id, then sends it through ReadLogLine
// twice: as EntryOf makes it, with id and fields, and as an entry that holds the message alone.
// Several rows use job names made of the message's own words, such as "a) ended: x", so that a
// reader which splits at the first match instead of the right one is caught.
TEST(LogLinesTest, EveryLineReadsBackFromItsFieldsAndFromItsMessageAlone) {
  using K = LogLineKind;
  using P = platform::LogPriority;
  const std::string schedule = kPath;
  // The words for what the lock guards, which the lock lines put into their message as they are;
  // the plain path goes to the same builders as a separate argument. A reader must give back the
  // path without the leading "schedule ".
  const std::string guarded = "schedule " + schedule;
  // The flag at the end decides what the message alone must yield: when it is false, the expected
  // schedule is emptied for that pass. This holds for the two lock errors as well, whose text has
  // the path in it but from which the reader takes no schedule.
  const struct {
    const char* why;
    LogLine line;
    P priority;
    const char* message;
    Expected expected;
    bool syslogKnowsSchedule;  // the message names the schedule
  } cases[] = {
      {"AgentStarted",
       AgentStartedLine("1.4.0", schedule),
       P::info,
       "agent started (version 1.4.0) for schedule /home/u/.local/share/Quorvex/Dorvane CC/Dorvane for "
       "PostgreSQL/schedule.plist",
       {K::agentStarted, "", schedule},
       true},
      {"AgentStartedWithoutHome",
       AgentStartedLine("1.4.0", std::nullopt),
       P::info,
       "agent started (version 1.4.0) for schedule (none: no home folder)",
       {K::agentStarted, "", ""},
       false},
      {"AgentWaits",
       AgentWaitsLine(guarded, schedule, 812),
       P::info,
       "another agent runs for schedule /home/u/.local/share/Quorvex/Dorvane CC/Dorvane for "
       "PostgreSQL/schedule.plist (pid 812); this one waits for it to end",
       {K::agentWaits, "", schedule},
       true},
      {"AgentWaitsForAnUnknownHolder",
       AgentWaitsLine(guarded, schedule, std::nullopt),
       P::info,
       "another agent runs for schedule /home/u/.local/share/Quorvex/Dorvane CC/Dorvane for "
       "PostgreSQL/schedule.plist; this one waits for it to end",
       {K::agentWaits, "", schedule},
       true},
      {"AgentTookOver",
       AgentTookOverLine(guarded, schedule),
       P::info,
       "the other agent has ended; this one runs for schedule /home/u/.local/share/Quorvex/Dorvane CC/Dorvane for "
       "PostgreSQL/schedule.plist",
       {K::agentTookOver, "", schedule},
       true},
      {"NoLock",
       NoLockLine(guarded, schedule, "Permission denied", WithoutLock::startsNoJob),
       P::error,
       "error: no lock for schedule /home/u/.local/share/Quorvex/Dorvane CC/Dorvane for PostgreSQL/schedule.plist: "
       "Permission denied; no job starts until there is one",
       {K::noLock, "", schedule},
       false},
      {"NoLocksHere",
       NoLockLine(guarded, schedule, "Function not implemented", WithoutLock::runsAlone),
       P::error,
       "error: no lock for schedule /home/u/.local/share/Quorvex/Dorvane CC/Dorvane for PostgreSQL/schedule.plist: "
       "Function not implemented; the file system has no locks, so this agent runs without one",
       {K::noLock, "", schedule},
       false},
      {"JobStarted",
       JobStartedLine("nightly", schedule, 4242),
       P::info,
       "started job nightly (pid 4242)",
       {K::jobStarted, "nightly", schedule, 4242},
       false},
      // A name that holds the words around it is read from the end.
      {"JobStartedWhoseNameHoldsThePidWords",
       JobStartedLine("a (pid 1)", schedule, 7),
       P::info,
       "started job a (pid 1) (pid 7)",
       {K::jobStarted, "a (pid 1)", schedule, 7},
       false},
      {"JobStartedWhileItsRunFromBeforeRuns",
       JobStartedLine("backup", schedule, 5000, RunningRun{.pid = 4999, .startedAt = minute(17, 3, 0, 3600)}),
       P::info,
       "started job backup (pid 5000); its run from 03:00 (pid 4999) is still running",
       {K::jobStarted, "backup", schedule, 5000, "", 4999},
       false},
      {"LaunchFailed",
       LaunchFailedLine("a (1)", schedule, "/b/MacOS/x", "No such file or directory"),
       P::error,
       "error when launching /b/MacOS/x: No such file or directory (job a (1))",
       {K::launchFailed, "a (1)", schedule, 0, "when launching /b/MacOS/x: No such file or directory"},
       false},
      {"NoCommand",
       NoCommandLine("a: b", schedule),
       P::error,
       "error in job a: b: no command",
       {K::noCommand, "a: b", schedule, 0, "no command"},
       false},
      {"ScheduleUnreadable",
       ScheduleUnreadableLine(schedule, "XML line 1, column 2: not well-formed"),
       P::error,
       "error reading schedule /home/u/.local/share/Quorvex/Dorvane CC/Dorvane for PostgreSQL/schedule.plist: XML "
       "line 1, column 2: not well-formed",
       {K::scheduleUnreadable, "", schedule, 0, "XML line 1, column 2: not well-formed"},
       true},
      {"JobMissed",
       JobMissedLine("a: due 2 times", schedule,
                     {.count = 2, .first = minute(16, 3, 0, 3600), .last = minute(17, 3, 0, 3600)}, MissReason::asleep),
       P::warning,
       "missed job a: due 2 times: due 2 times from 2026-12-16 03:00 +0100 to 2026-12-17 03:00 +0100 while no tick "
       "ran (asleep)",
       {.kind = K::jobMissed, .job = "a: due 2 times", .schedule = schedule, .reason = "asleep", .missedCount = 2},
       false},
      {"JobMissedOnce",
       JobMissedLine("a", schedule, {.count = 1, .first = minute(16, 3, 0, -16200), .last = minute(16, 3, 0, -16200)},
                     MissReason::anotherBoot),
       P::warning,
       "missed job a: due 1 time from 2026-12-16 03:00 -0430 to 2026-12-16 03:00 -0430 while no tick ran "
       "(another-boot)",
       {.kind = K::jobMissed, .job = "a", .schedule = schedule, .reason = "another-boot", .missedCount = 1},
       false},
      {"JobEnded",
       JobEndLine("nightly", schedule, 4242, {.exitStatus = 0, .duration = 12'400'000us}),
       P::info,
       "job nightly (pid 4242) ended: exit status 0 after 12.4 s",
       {.kind = K::jobEnded,
        .job = "nightly",
        .schedule = schedule,
        .pid = 4242,
        .exitStatus = 0,
        .duration = 12'400'000us},
       false},
      {"JobFailedWithAStatus",
       JobEndLine("nightly", schedule, 4242, {.exitStatus = 3, .duration = 2'100'000us}),
       P::warning,
       "job nightly (pid 4242) failed: exit status 3 after 2.1 s",
       {.kind = K::jobFailed,
        .job = "nightly",
        .schedule = schedule,
        .pid = 4242,
        .exitStatus = 3,
        .duration = 2'100'000us},
       false},
      {"JobFailedWithStatus255",
       JobEndLine("nightly", schedule, 4242, {.exitStatus = 255, .duration = 200s}),
       P::warning,
       "job nightly (pid 4242) failed: exit status 255 after 3 min 20 s",
       {.kind = K::jobFailed, .job = "nightly", .schedule = schedule, .pid = 4242, .exitStatus = 255, .duration = 200s},
       false},
      {"JobKilled",
       JobEndLine("a) ended: x", schedule, 4242, {.signal = 9, .duration = 40s}),
       P::warning,
       "job a) ended: x (pid 4242) failed: killed by signal 9 (SIGKILL) after 40 s",
       {.kind = K::jobFailed, .job = "a) ended: x", .schedule = schedule, .pid = 4242, .signal = 9, .duration = 40s},
       false},
      {"JobEndsUnlogged",
       JobEndsUnloggedLine(schedule, 900, 20, 100),
       P::warning,
       "900 job ends past 100 a second not logged one by one: 880 ended, 20 failed",
       {.kind = K::jobEndsUnlogged, .job = "", .schedule = schedule, .unloggedEnds = 900},
       false},
      {"JobEndsUnloggedAllEnded",
       JobEndsUnloggedLine(schedule, 3, 0, 100),
       P::info,
       "3 job ends past 100 a second not logged one by one: 3 ended, 0 failed",
       {.kind = K::jobEndsUnlogged, .job = "", .schedule = schedule, .unloggedEnds = 3},
       false},
      {"ScheduleChanged",
       ScheduleChangedLine(schedule, {"a, b", "new"}, {"old"}),
       P::info,
       "schedule /home/u/.local/share/Quorvex/Dorvane CC/Dorvane for PostgreSQL/schedule.plist changed: 2 jobs "
       "added (a, b, new), 1 job removed (old)",
       {.kind = K::scheduleChanged, .job = "", .schedule = schedule},
       true},
  };
  // Collects ids, so that the several rows of one kind, such as the three for a started job, count
  // once. Its size is compared with the number of kinds after the loop.
  std::set<std::string> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.line.priority, c.priority);
    EXPECT_EQ(c.line.message, c.message);
    // The id is checked before any reading, since the first pass below depends on it: an entry
    // with an id is read from its fields, as the kind which that id names.
    EXPECT_EQ(Field(c.line, F::messageId), LogLineId(c.expected.kind));
    kinds.insert(Field(c.line, F::messageId));
    {
      SCOPED_TRACE("through the journal: id and fields");
      const LoggedEntry journal = EntryOf(c.line);
      ExpectRead(ReadLogLine(journal), c.expected);
      // The field carries whole microseconds, so this comparison is exact. A row without a
      // duration expects none to be read.
      EXPECT_EQ(ReadLogLine(journal)->duration, c.expected.duration);
    }
    {
      SCOPED_TRACE("through syslog: the message alone");
      // A copy, because the schedule may be emptied for this pass only. "started job nightly (pid
      // 4242)" names no schedule, so the reader must leave it empty rather than make one up.
      Expected expected = c.expected;
      if (!c.syslogKnowsSchedule) expected.schedule.clear();
      ExpectRead(ReadLogLine({.message = c.line.message}), expected);
      // The words round the duration to a tenth of a second at most.
      if (c.expected.duration) {
        // Equality holds because the durations in the table survive the wording: 12'400'000 us
        // becomes "12.4 s" and 200 s becomes "3 min 20 s", and both read back unchanged. A new row
        // with 12'440'000 us would lose its last 40 ms in the text and fail here, though not in
        // the pass through the fields.
        EXPECT_EQ(ReadLogLine({.message = c.line.message})->duration, c.expected.duration);
      }
    }
  }
  // Every kind of line is in the table.
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(LogLineKind::scheduleChanged) + 1);
}

// The names a new version of the schedule added and removed come back from
// the fields, one a line, whatever they hold but a line break (which the
// log escapes); past the bound the message counts what the fields leave out.
TEST(LogLinesTest, AChangedScheduleNamesItsJobsInItsFieldsOnly) {
  // The first list is of the jobs added, the second of those removed. The field puts a line break
  // between names, so the comma inside "a, b" does not split it: two names go in and the same two
  // come out. The message joins them with ", ", which makes "a, b, new" look like three names and
  // is why they cannot be read from it.
  const LogLine line = ScheduleChangedLine(kPath, {"a, b", "new"}, {});
  EXPECT_EQ(Field(line, LogLineField::jobsAdded), "a, b\nnew");
  EXPECT_EQ(Field(line, LogLineField::jobsRemoved), "");
  const std::optional<ReadLine> read = ReadLogLine(EntryOf(line));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->jobsAdded, (std::vector<std::string>{"a, b", "new"}));
  EXPECT_TRUE(read->jobsRemoved.empty());
  // Through syslog the names are not told apart: none.
  EXPECT_TRUE(ReadLogLine({.message = line.message})->jobsAdded.empty());

  std::vector<std::string> many;
  // Five names more than the fields may list. The message must give the full number, the bound
  // plus five, while the fields give back exactly as many names as the bound allows.
  for (std::size_t i = 0; i < kMaxChangedJobsListed + 5; ++i) many.push_back("job" + std::to_string(i));
  const LogLine big = ScheduleChangedLine(kPath, {}, many);
  EXPECT_EQ(ReadLogLine(EntryOf(big))->jobsRemoved.size(), kMaxChangedJobsListed);
  EXPECT_THAT(big.message, ::testing::HasSubstr(std::to_string(many.size()) + " jobs removed (job0, job1, "));
  // The dots tell someone who reads the message that its list is cut short too.
  EXPECT_THAT(big.message, ::testing::EndsWith(", ...)"));
}

TEST(LogLinesTest, MissedLinesReadBackTheirMinutesWithTheirOffsets) {
  // The two minutes have different offsets on purpose, as when the clock's zone changed in
  // between: a reader that used one offset for both would fail on the second.
  const LogLine line = JobMissedLine(
      "a", kPath, {.count = 25, .first = minute(16, 3, 0, 3600), .last = minute(17, 3, 0, -16200)}, MissReason::late);
  // The journal entry outlives the loop: the entries view its texts.
  for (const LoggedEntry& entry : {EntryOf(line), LoggedEntry{.message = line.message}}) {
    const std::optional<ReadLine> read = ReadLogLine(entry);
    ASSERT_TRUE(read);
    EXPECT_EQ(LoggedLocalTime(read->missedFirst), "2026-12-16 03:00 +0100");
    EXPECT_EQ(read->missedFirst.utcOffset, 3600);
    EXPECT_EQ(LoggedLocalTime(read->missedLast), "2026-12-17 03:00 -0430");
    // The sign has to cover the minutes of the offset too: -0430 is -(4 * 3600 + 30 * 60) =
    // -16200. Applied to the hours alone it would give -12600.
    EXPECT_EQ(read->missedLast.utcOffset, -16200);
  }
  // Without a count or a reason (fields an agent may leave out): once, for a
  // reason unknown.
  const std::optional<ReadLine> bare =
      ReadLogLine(EntryWith(line.message, {{F::messageId, LogLineId(LogLineKind::jobMissed)},
                                           {F::job, "a"},
                                           {F::missedFirst, "2026-12-16 03:00 +0100"},
                                           {F::missedLast, "2026-12-16 03:00 +0100"}}));
  ASSERT_TRUE(bare);
  // The message of this entry still says "due 25 times" and "(late)". Since the entry has an id,
  // the reader looks at its fields alone, so the defaults seen here also show that it did not fall
  // back to the words.
  EXPECT_EQ(bare->missedCount, 1);
  EXPECT_EQ(bare->reason, "unknown");
}

// Goes through the table of reasons in both directions, from reason to code and from code to
// words, then sends each reason through a missed line and back. Both routes must yield the code,
// not the words: the message ends in the code in parentheses, such as "(another-boot)".
TEST(LogLinesTest, EachReasonIsOneRowWithACodeAndWords) {
  std::set<std::string_view> codes;
  for (const MissReasonRow& row : kMissReasons) {
    SCOPED_TRACE(row.code);
    // insert reports false for a code that an earlier row already has. Two reasons with one code
    // could not be told apart when read back.
    EXPECT_TRUE(codes.insert(row.code).second);
    EXPECT_EQ(MissReasonCode(row.reason), row.code);
    EXPECT_EQ(MissReasonWords(row.code), row.words);
    const LogLine line =
        JobMissedLine("a", kPath, {.count = 1, .first = minute(16, 3, 0, 0), .last = minute(16, 3, 0, 0)}, row.reason);
    EXPECT_EQ(ReadLogLine(EntryOf(line))->reason, row.code);
    EXPECT_EQ(ReadLogLine({.message = line.message})->reason, row.code);
  }
  // Pins the number of reasons, so that a row added to or taken from the table has to be matched
  // here.
  EXPECT_EQ(codes.size(), 8u);
  // A newer agent's reason shows as its code.
  EXPECT_EQ(MissReasonWords("on-holiday"), "on-holiday");
}

TEST(LogLinesTest, IdsAreOneHundredTwentyEightBitsAndOnePerKind) {
  std::set<std::string_view> ids;
  // Walks the kinds by number, which needs values from 0 to scheduleChanged without gaps; a new
  // last kind has to be named here as well.
  for (int k = 0; k <= static_cast<int>(LogLineKind::scheduleChanged); ++k) {
    const std::string_view id = LogLineId(static_cast<LogLineKind>(k));
    // 32 hexadecimal digits of 4 bits each are the 128 bits that a message id of the journal has.
    EXPECT_EQ(id.size(), 32u);
    // Lower case only: the journal compares a match such as MESSAGE_ID=... byte by byte, so the
    // same id in capitals would find nothing.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
}

// The counterpart of the round trip: each entry is close to a readable line but misses, or has in
// another form, something that its kind needs. The result must then be no line at all, rather than
// one with a pid of 0 or an empty job that the history would take for real.
TEST(LogLinesTest, LinesOfNoKindAndLinesWithoutWhatTheirKindNeedsReadAsNothing) {
  // The unknown id shows that an id decides even when nobody knows it: the text "started job a
  // (pid 7)" would be readable alone, yet with the id "0123" beside it the entry is no line. The
  // last row shows that zero counts as missing, since a line about 0 unlogged ends says nothing.
  const struct {
    const char* why;
    LoggedEntry entry;
  } cases[] = {
      {"AnErrorOfNoJob", {.message = "error: poll: Bad file descriptor"}},
      {"AnUnknownId", EntryWith("started job a (pid 7)", {{F::job, "a"}, {F::pid, "7"}, {F::messageId, "0123"}})},
      {"StartWithoutAPid", {.message = "started job a (pid x)"}},
      {"MissedWithoutItsTimes", EntryWith("missed job a: due 2 times", {{F::job, "a"}, {F::missed, "2"}})},
      {"MissedInAnotherTimeForm",
       {.message = "missed job a: due 1 time from 2026-12-16T03:00:00+01:00 to 2026-12-16T03:00:00+01:00 while no "
                   "tick ran (asleep)"}},
      {"EndWithoutStatusOrSignal",
       EntryWith("job a (pid 7) ended: exit status 0 after 1 s",
                 {{F::job, "a"}, {F::pid, "7"}, {F::messageId, LogLineId(LogLineKind::jobEnded)}})},
      // With an id the fields alone count, whatever the message says.
      {"StartWithItsIdButNoPid",
       EntryWith("started job a (pid 7)", {{F::job, "a"}, {F::messageId, LogLineId(LogLineKind::jobStarted)}})},
      {"EndWithItsIdButNoJob",
       EntryWith("job a (pid 7) ended: exit status 0 after 1 s",
                 {{F::pid, "7"}, {F::exitStatus, "0"}, {F::messageId, LogLineId(LogLineKind::jobEnded)}})},
      {"FailureWithItsIdButNoJob",
       EntryWith("error in job a: no command", {{F::messageId, LogLineId(LogLineKind::noCommand)}})},
      {"MissedWithItsIdButNoJob",
       EntryWith("missed job a: due 1 time from 2026-12-16 03:00 +0100 to 2026-12-16 03:00 +0100 while no tick ran "
                 "(asleep)",
                 {{F::missedFirst, "2026-12-16 03:00 +0100"},
                  {F::missedLast, "2026-12-16 03:00 +0100"},
                  {F::messageId, LogLineId(LogLineKind::jobMissed)}})},
      {"ACountOfNone", EntryWith("0 job ends past 100 a second not logged one by one: 0 ended, 0 failed",
                                 {{F::unloggedEnds, "0"}, {F::messageId, LogLineId(LogLineKind::jobEndsUnlogged)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(ReadLogLine(c.entry).has_value());
  }
}

// Readers outside (journalctl PENDREL_JOB=..., scripts) query the fields by
// their names: each field under its own name, as the man page gives it, and
// a field with nothing to say left out.
TEST(LogLinesTest, EachFieldGoesUnderTheNameThatReadersQuery) {
  // These lines have names because the table below holds references to them; they have to live
  // until its loops are done. Together they show each field in a line that has it, and some in a
  // line that must go without it.
  const LogLine started = JobStartedLine("nightly", kPath, 4242);
  const LogLine again =
      JobStartedLine("backup", kPath, 5000, RunningRun{.pid = 4999, .startedAt = minute(17, 3, 0, 0)});
  const LogLine missed = JobMissedLine(
      "a", kPath, {.count = 25, .first = minute(16, 3, 0, 3600), .last = minute(17, 3, 0, -16200)}, MissReason::late);
  const LogLine failed = JobEndLine("nightly", kPath, 4242, {.exitStatus = 3, .duration = 12'400'000us});
  const LogLine ended = JobEndLine("nightly", kPath, 4242, {.exitStatus = 0, .duration = 2s});
  const LogLine killed = JobEndLine("nightly", kPath, 4242, {.signal = 9, .duration = 40s});
  const LogLine counted = JobEndsUnloggedLine(kPath, 900, 20, 100);
  const struct {
    const char* why;
    const LogLine& line;
    const char* name;
    std::string value;  // "": left out
  } cases[] = {
      {"Id", started, "MESSAGE_ID", std::string(LogLineId(LogLineKind::jobStarted))},
      {"Job", started, "PENDREL_JOB", "nightly"},
      {"Schedule", started, "PENDREL_SCHEDULE", kPath},
      {"Pid", started, "PENDREL_PID", "4242"},
      {"NoRunningPidWithoutARunBefore", started, "PENDREL_RUNNING_PID", ""},
      {"RunningPid", again, "PENDREL_RUNNING_PID", "4999"},
      {"Missed", missed, "PENDREL_MISSED", "25"},
      {"MissedFirst", missed, "PENDREL_MISSED_FIRST", "2026-12-16 03:00 +0100"},
      {"MissedLast", missed, "PENDREL_MISSED_LAST", "2026-12-17 03:00 -0430"},
      {"Reason", missed, "PENDREL_REASON", "late"},
      {"ExitStatus", failed, "PENDREL_EXIT_STATUS", "3"},
      {"ExitStatusZeroIsSaid", ended, "PENDREL_EXIT_STATUS", "0"},
      {"NoSignalForAnExit", ended, "PENDREL_SIGNAL", ""},
      {"Signal", killed, "PENDREL_SIGNAL", "9"},
      {"NoExitStatusForASignal", killed, "PENDREL_EXIT_STATUS", ""},
      {"Duration", failed, "PENDREL_DURATION_USEC", "12400000"},
      {"UnloggedEnds", counted, "PENDREL_UNLOGGED_ENDS", "900"},
      {"NoJobInACount", counted, "PENDREL_JOB", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.line.field(c.name), c.value);
    // Field values are never stored empty. Without this check, an empty answer from field() above
    // could as well come from a field that was written with no text, which a query for the field's
    // name would still find.
    for (const platform::LogField& field : c.line.fields) EXPECT_FALSE(field.value.empty()) << field.name;
  }
  // Every field of the table is one of these names, once.
  std::set<std::string> names;
  for (const LogLineFieldRow& row : kLogLineFields) names.insert(row.name);
  // A set drops duplicates, so its size equals the number of rows only if no two fields share a
  // name.
  EXPECT_EQ(names.size(), kLogLineFieldCount);
  // Each name asked for above has to be in the table. Otherwise a misspelt name in a case that
  // expects nothing, such as PENDREL_SIGNAL for a plain exit, would pass for the wrong reason.
  for (const auto& c : cases) EXPECT_TRUE(names.contains(c.name)) << c.name;
}

TEST(LogLinesTest, DurationsReadAsPeopleReadThem) {
  // The values sit on the edges. 40 ms rounds down to "0 s" and 50 ms up to "0.1 s". 59.94 s stays
  // "59.9 s", but 59.96 s rounds to 60.0 and must become "1 min 0 s", so rounding comes before the
  // choice of unit. From one hour on the seconds are dropped: 11'100 s is 3 * 3600 + 5 * 60, thus
  // "3 h 5 min".
  const struct {
    std::chrono::microseconds duration;
    const char* text;
  } cases[] = {
      {0us, "0 s"},           {40'000us, "0 s"},        {50'000us, "0.1 s"},         {12'400'000us, "12.4 s"},
      {40s, "40 s"},          {59'940'000us, "59.9 s"}, {59'960'000us, "1 min 0 s"}, {200s, "3 min 20 s"},
      {3599s, "59 min 59 s"}, {3600s, "1 h 0 min"},     {11'100s, "3 h 5 min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LoggedDuration(c.duration), c.text);
  }
}

// Through a real journald ---------------------------------------------------

/// Every kind of line that accounts for a job, for job `job` of `schedule`.
std::vector<LogLine> jobLines(const std::string& job, const std::string& schedule) {
  // Called in the namespace to write the lines and again in the test to work out what should have
  // been read, so it must give the same lines in the same order each time. The pids 4242, 4243 and
  // 4244 keep the starts and ends apart. The last line names no job, only the schedule.
  return {
      JobStartedLine(job, schedule, 4242),
      JobStartedLine(job, schedule, 4243, RunningRun{.pid = 4242, .startedAt = minute(17, 3, 0, 0)}),
      LaunchFailedLine(job, schedule, "/b/MacOS/x", "No such file or directory"),
      NoCommandLine(job, schedule),
      JobMissedLine(job, schedule, {.count = 2, .first = minute(16, 3, 0, 3600), .last = minute(17, 3, 0, 3600)},
                    MissReason::noAgent),
      JobEndLine(job, schedule, 4242, {.exitStatus = 0, .duration = 12'400'000us}),
      JobEndLine(job, schedule, 4243, {.exitStatus = 3, .duration = 2'100'000us}),
      JobEndLine(job, schedule, 4244, {.signal = 9, .duration = 40s}),
      ScheduleUnreadableLine(schedule, "XML line 1, column 2: not well-formed"),
  };
}

/// Writes `line` as the agent does and waits until the journal holds it:
/// journald's socket queues a few datagrams only, and the log drops what a
/// full queue cannot take rather than wait for it.
bool writeAndWait(const LogLine& line) {
  WriteLogLine(line);
  // False when the message has not turned up within 10 s, which the caller reports as step 20.
  // Waiting after each line also keeps the entries in the order of writing, which the test relies
  // on when it compares them as one block.
  return WaitFor([&] { return JournalHolds(line.message); }, 10s);
}

/// A line as the history read it, in one line of text.
std::string described(const inspector::AgentLine& line) {
  // The common form in which the namespace's process and the test compare what they read. A "-"
  // keeps an absent status apart from status 0: a job killed after 40 s gives "status=- signal=9
  // usec=40000000". The time of the entry is left out, since the test builds its lines without a
  // real one.
  std::ostringstream text;
  text << static_cast<int>(line.kind) << " job=" << line.job << " schedule=" << line.schedule << " pid=" << line.pid
       << " reason=" << line.reason << " status=" << (line.exitStatus ? std::to_string(*line.exitStatus) : "-")
       << " signal=" << line.signal << " usec=" << (line.duration ? std::to_string(line.duration->count()) : "-")
       << " missed=" << line.missedCount;
  return text.str();
}

/// Inside the namespace: journald; the lines written by this process, named
/// as the agent, once into the journal's own protocol and once through
/// syslog; then what the history reads of them into `out`. Returns 0, or
/// the failed step.
int WriteAndRead(const std::string& out) {
  pid_t journald = -1;
  int status = StartPrivateJournald(journald, out + "/journald-pid");
  // The syslog route is set up only once journald runs. Whichever step fails first is returned as
  // it is, so that the test can tell a machine without private namespaces, where it skips, from a
  // real failure.
  if (status == 0) status = RouteSyslogToPrivateJournald();
  if (status != 0) return status;
  ::prctl(PR_SET_NAME, "Pendrel");
  // Taken before the first line is written, with a second to spare, so that no entry falls outside
  // the span that is read at the end.
  const platform::Instant from = platform::now() - 1s;
  const std::string schedule = kPath;

  // As a systemd unit runs the agent: standard error a stream into the journal.
  const int stream = ::sd_journal_stream_fd("Pendrel", LOG_INFO, 0);
  // JOURNAL_STREAM names a stream by device and inode, by which a program can tell that its
  // standard error leads to the journal. The numbers are taken from the stream itself and stay
  // true for standard error, because dup2 makes both descriptors refer to the same socket.
  struct stat st {};
  ::fstat(stream, &st);
  ::dup2(stream, STDERR_FILENO);
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  for (const LogLine& line : jobLines("viaJournal", schedule))
    if (!writeAndWait(line)) status = 20;
  // Written by the same process and in the same span, so that nothing but its schedule keeps it
  // out of the lines credited to kPath.
  if (!writeAndWait(JobStartedLine("elsewhere", "/other/schedule.plist", 99))) status = 20;

  // As an autostart entry runs it: syslog, and standard error elsewhere.
  ::unsetenv("JOURNAL_STREAM");
  // With standard error thrown away and no JOURNAL_STREAM, a line can reach the journal through
  // syslog alone.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  // Has to come before the job lines: this message names the schedule, whereas one like "started
  // job viaSyslog (pid 4242)" does not, so the history has to learn it from the agent process that
  // logged it.
  if (!writeAndWait(AgentStartedLine("1.4.0", schedule))) status = 20;
  for (const LogLine& line : jobLines("viaSyslog", schedule))
    if (!writeAndWait(line)) status = 20;

  // Readers match the id: each kind's lines carry it into the journal.
  if (const inspector::JournalHandle handle = inspector::OpenJournal(std::nullopt)) {
    std::ofstream ids(out + "/ids.txt");
    for (const LogLine& line : jobLines("viaJournal", schedule)) {
      const std::string match = std::string(LogLineFieldName(F::messageId)) + "=" + Field(line, F::messageId);
      int count = 0;
      // Counting the previous line's matches left the handle at the end of the journal, so each
      // search starts from the head again.
      if (inspector::MatchAgentLines(handle.get(), {match}) && sd_journal_seek_head(handle.get()) >= 0)
        while (sd_journal_next(handle.get()) > 0) ++count;
      // Writes whether there was a match, not how many: several lines share a kind, such as the
      // two starts of viaJournal and the one of "elsewhere", so the exact count would depend on
      // what else was written.
      ids << Field(line, F::messageId) << ' ' << (count > 0) << '\n';
    }
  }
  const std::optional<inspector::AgentJournal> journal =
      inspector::ReadAgentJournal(from, platform::now() + 1s, {}, schedule);
  // Keeps an earlier failure: 21 is reported only when all lines arrived but the history could not
  // be read. It also makes sure that the block below never uses an empty journal.
  if (status == 0 && !journal) status = 21;
  if (status == 0) {
    // Two files, since the test has to see that the other schedule's line was read at all before
    // its absence from the credited ones means anything.
    std::ofstream all(out + "/all.txt"), credited(out + "/credited.txt");
    for (const inspector::AgentLine& line : journal->lines) all << described(line) << '\n';
    for (const inspector::AgentLine& line : inspector::CreditedLines(*journal, schedule))
      credited << described(line) << '\n';
  }
  // Reached after a failed write or read too, so that the daemon does not outlive the test.
  StopJournald(journald);
  return status;
}

// The work happens in a child process, because the mounts, the process name, standard error and
// the environment are all changed there. The test learns of it through the exit status and the
// files left in the folder, and compares them with lines that it builds and reads itself without a
// journal.
TEST(LogLinesJournalTest, EveryLineReadsBackThroughARealJournaldByEitherRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for journald needs root";
  if (!std::filesystem::exists(kJournaldPath)) GTEST_SKIP() << "systemd-journald missing";
  TempFolder out;
  const int status = RunInChild(out.path(), [&] { return WriteAndRead(out.path()); });
  if (NoPrivateNamespace(status))
    GTEST_SKIP() << "no private mount namespace here (step " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFEXITED(status));
  // 20 means that a line did not reach the journal in time, 21 that the history could not be read;
  // other values come from setting up the journal.
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // What the history reads of each line, whichever route it took: the
  // same as from the line itself.
  const std::string credited = ReadWholeFile(out.path() + "/credited.txt");
  const std::string all = ReadWholeFile(out.path() + "/all.txt");
  for (const char* job : {"viaJournal", "viaSyslog"}) {
    SCOPED_TRACE(job);
    const bool syslog = std::string_view(job) == "viaSyslog";
    std::string expected;
    for (const LogLine& line : jobLines(job, kPath)) {
      // The entry is made as the route would deliver it: the message alone for syslog, id and
      // fields for the journal's own protocol.
      std::optional<inspector::AgentLine> read =
          inspector::AgentLineOf(platform::Instant{}, syslog ? LoggedEntry{.message = line.message} : EntryOf(line));
      ASSERT_TRUE(read) << line.message;
      // Through syslog the schedule is that of the agent process.
      read->schedule = kPath;
      expected += described(*read) + '\n';
    }
    // Searched for as one block, so the nine lines must stand in the order of writing with nothing
    // between them: a lost, doubled or misplaced line fails as much as a wrong value.
    EXPECT_THAT(credited, ::testing::HasSubstr(expected));
  }
  std::string ids;
  // One row for each line, in the order in which the namespace's process wrote them, each ending
  // in 1. A single id that found no entry would leave a 0 there and break the equality.
  for (const LogLine& line : jobLines("viaJournal", kPath)) ids += Field(line, F::messageId) + " 1\n";
  EXPECT_EQ(ReadWholeFile(out.path() + "/ids.txt"), ids);
  // Another schedule's line is read, and credited to it alone.
  EXPECT_THAT(all, ::testing::HasSubstr("job=elsewhere schedule=/other/schedule.plist"));
  EXPECT_THAT(credited, ::testing::Not(::testing::HasSubstr("elsewhere")));
}

}  // namespace
