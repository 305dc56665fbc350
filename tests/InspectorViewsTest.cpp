// The inspector's views beyond the full explanation: the tick of a chosen
// minute, the launch path, the one-line-per-job overview with last starts
// from a real journal file, and the week at a glance.
#include "pendrel-schedule/Journal.h"
#include "pendrel-schedule/Run.h"
#include "pendrel-schedule/Width.h"
#include "platform/Log.h"
#include "tests/support/FakeSystem.h"
#include "tests/support/InspectorFixture.h"
#include "tests/support/PrivateJournal.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"
#include "tests/support/TestLocales.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

/// The schedule that the agent's entries name: the one the fixture writes.
std::string gSchedule;

class InspectorViewsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    UseCTimeLocale();
    gSchedule = dir.path() + "/schedule.plist";
  }
  /// Runs the program; `terminal` says whether its output is a terminal,
  /// `columns` how wide it is.
  int run(std::vector<std::string> arguments, bool terminal = false, int columns = 80) {
    out.str("");
    err.str("");
    std::istringstream none;
    return inspector::RunInspector(
        arguments,
        inspector::Console{.in = none,
                           .out = out,
                           .err = err,
                           .outIsTerminal = terminal,
                           .columns = columns,
                           .managerEnvironment = [] { return std::optional<std::string>(); }},
        kWednesday);
  }
  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  std::string schedule(const std::vector<JobEntry>& jobs) { return writeFile("schedule.plist", ScheduleXml(jobs)); }
  TempHome home;
  TempFolder dir;
  std::ostringstream out, err;
};

TEST_F(InspectorViewsTest, AtListsWhatThatMinutesTickStartsAndFromMovesTheSearch) {
  const std::string path = schedule({{"backup", "0 9 * * *", std::vector<std::string>{"--backup"}},
                                     {"broken", "0 9 24 12 *", std::nullopt},
                                     {"hourly", "0 * * * *", std::vector<std::string>{"--hourly"}},
                                     {"noon", "0 12 * * *", std::vector<std::string>{"--noon"}}});
  ASSERT_EQ(run({"--file", path, "--at", "2026-12-24 09:00", "-n", "1", "-v"}), inspector::kExitOk) << err.str();
  EXPECT_THAT(out.str(),
              HasSubstr("tick at        Thu 2026-12-24 09:00: starts 2 jobs: \"backup\", \"hourly\"\n"
                        "               and logs \"no command\" for \"broken\"\n"));
  // Next due times count from that minute, which is itself due.
  EXPECT_THAT(out.str(), HasSubstr("next due      Thu 2026-12-24 12:00"));
  EXPECT_THAT(out.str(), HasSubstr("next due      Thu 2026-12-24 09:00"));

  ASSERT_EQ(run({"--file", path, "--from=2027-01-01T13:30", "-n", "1", "--json"}), inspector::kExitOk);
  EXPECT_THAT(out.str(), Not(HasSubstr("\"tick\"")));
  EXPECT_THAT(out.str(), HasSubstr("\"at\":\"2027-01-02T09:00:00+00:00\""));
  EXPECT_THAT(out.str(), HasSubstr("\"at\":\"2027-01-01T14:00:00+00:00\""));

  ASSERT_EQ(run({"--file", path, "--at", "2026-12-24T10:30", "--json"}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("\"tick\":{\"at\":\"2026-12-24T10:30:00+00:00\",\"starts\":[],\"failing\":[]}"));

  for (const char* bad : {"2026-12-24", "2026-12-24 9:00", "2026-02-30 09:00", "2026-12-24 24:00", "tomorrow"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run({"--file", path, "--at", bad}), inspector::kExitUsage);
    EXPECT_THAT(err.str(), HasSubstr("--at takes a local time \"YYYY-MM-DD HH:MM\""));
  }
  EXPECT_EQ(run({"--at=2026-12-24 09:00", "--from=2026-12-24 09:00"}), inspector::kExitUsage);
  // Times past what an Instant holds are refused, not wrapped round to 1677.
  for (const char* option : {"--at", "--from", "--since"}) {
    for (const char* beyond : {"2262-04-12 00:00", "2300-01-01 00:00", "1600-01-01 00:00"}) {
      SCOPED_TRACE(std::string(option) + " " + beyond);
      EXPECT_EQ(run({"--file", path, option, beyond}), inspector::kExitUsage);
      EXPECT_THAT(err.str(), HasSubstr("of the years 1678 to 2261"));
    }
  }
  // A window centuries long, whose length 64 bits of nanoseconds do not hold.
  EXPECT_EQ(run({"--file", path, "--since", "1678-01-01 00:00"}), inspector::kExitUsage);
  EXPECT_EQ(run({"--file", path, "--at", "2261-12-01 00:00", "--since", "1678-01-01 00:00"}), inspector::kExitUsage);

  // An expression alone: whether that minute's tick is due.
  ASSERT_EQ(run({"-e", "0 9 24 12 *", "--at", "2026-12-24 09:00", "-n", "1"}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("tick at       Thu 2026-12-24 09:00: due\n"));
  ASSERT_EQ(run({"-e", "0 9 24 12 *", "--at", "2026-12-24 09:01", "-j"}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("\"tick\":{\"at\":\"2026-12-24T09:01:00+00:00\",\"due\":false}"));
}

TEST_F(InspectorViewsTest, ShowsTheLaunchPathAndWarnsWhenNothingExecutableIsThere) {
  const std::string path = schedule({{"backup", "0 9 * * *", std::vector<std::string>{"--backup"}}});
  const FakeBundle with = MakeFakeBundle(dir.path() + "/with", "Dorvane for PostgreSQL", "", "/bin/true");
  const FakeBundle without = MakeFakeBundle(dir.path() + "/without", "Dorvane for PostgreSQL", "", "");

  ASSERT_EQ(run({"--file", path, "--bundle", with.agentBundle, "--strict"}), inspector::kExitOk) << out.str();
  EXPECT_THAT(out.str(), HasSubstr("starts         '" + with.mainExecutable + "' (the main application)"));

  // Wide enough that no warning wraps.
  EXPECT_EQ(run({"--file", path, "-b", without.agentBundle, "--strict"}, false, 300), inspector::kExitWarnings);
  EXPECT_THAT(out.str(), HasSubstr("[no-main-application] nothing executable at " + without.mainExecutable +
                                   ": every due job fails with \"error when launching\""));
  ASSERT_EQ(run({"--file", path, "-b", without.agentBundle, "--json"}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("\"launchPath\":\"" + without.mainExecutable + "\""));

  EXPECT_EQ(run({"--file", path, "-b", "relative/Pendrel.app", "--strict"}, false, 300), inspector::kExitWarnings);
  EXPECT_THAT(out.str(),
              HasSubstr("[no-main-application] the agent's bundle relative/Pendrel.app lies in no product bundle"));
}

/// One journal entry in the export format, as the agent's start lines are
/// (this user's, through the journal's protocol); `fields` ("NAME=value")
/// are added after the usual ones, and a repeated field's later value wins.
std::string exportEntry(std::uint64_t usec, const std::string& job, const std::string& message, int monotonic,
                        const std::vector<std::string>& fields = {}) {
  std::vector<std::string> lines = {"_UID=" + std::to_string(::getuid()),
                                    "_COMM=Pendrel",
                                    "_TRANSPORT=journal",
                                    "_PID=4000",
                                    "SYSLOG_IDENTIFIER=Pendrel",
                                    "PENDREL_JOB=" + job,
                                    "PENDREL_SCHEDULE=" + gSchedule,
                                    "_SOURCE_REALTIME_TIMESTAMP=" + std::to_string(usec)};
  for (const std::string& field : fields) {
    const std::string name = field.substr(0, field.find('=') + 1);
    std::erase_if(lines, [&](const std::string& line) { return line.starts_with(name); });
    if (field != name) lines.push_back(field);  // "NAME=" alone leaves the field out
  }
  std::string entry = "__REALTIME_TIMESTAMP=" + std::to_string(usec) +
                      "\n__MONOTONIC_TIMESTAMP=" + std::to_string(monotonic) +
                      "\n_BOOT_ID=0123456789abcdef0123456789abcdef\nPRIORITY=6\nMESSAGE=" + message + "\n";
  for (const std::string& line : lines) entry += line + "\n";
  return entry + "\n";
}

/// The fields of a line that came through syslog from agent process `pid`.
std::vector<std::string> syslogOf(int pid) {
  return {"PENDREL_JOB=", "PENDREL_SCHEDULE=", "_TRANSPORT=syslog", "_PID=" + std::to_string(pid)};
}

std::uint64_t usecOf(platform::Instant instant) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count());
}

// A real journal file, written from a recorded export by systemd's own
// journal-remote, read through the same sd-journal code as the live journal.
TEST_F(InspectorViewsTest, OverviewShowsLastStartsFromTheJournal) {
  const char* remote = "/lib/systemd/systemd-journal-remote";
  if (::access(remote, X_OK) != 0) GTEST_SKIP() << "systemd-journal-remote is not installed";
  const std::string exported = writeFile(
      "starts.export",
      // The agent writes a name with controls escaped; this line is of
      // another schedule. Entries in the order journald writes them: by time.
      exportEntry(usecOf(UtcInstant(2026, 12, 14, 7, 0, 1)), "tab\\x09bed", "started job tab\\x09bed (pid 44)", 500,
                  {"PENDREL_SCHEDULE=" + dir.path() + "/tabbed.plist"}) +
          exportEntry(usecOf(UtcInstant(2026, 12, 15, 2, 30, 1)), "backup", "started job backup (pid 41)", 1000) +
          exportEntry(usecOf(UtcInstant(2026, 12, 16, 2, 30, 1)), "backup", "started job backup (pid 42)", 2000) +
          // Not a start line, though it names the job: it does not count.
          exportEntry(usecOf(UtcInstant(2026, 12, 16, 3, 0, 0)), "backup", "error when launching x: gone", 3000) +
          exportEntry(usecOf(UtcInstant(2026, 12, 16, 9, 0, 1)), "hourly", "started job hourly (pid 43)", 4000) +
          // The minute before now started; the current one (10:00, now
          // 10:00:30) has ticked already and started nothing: it is LAST.
          exportEntry(usecOf(UtcInstant(2026, 12, 16, 9, 59, 1)), "often", "started job often (pid 45)", 4100) +
          exportEntry(usecOf(UtcInstant(2026, 12, 16, 10, 0, 1)), "often",
                      "error when launching /x: No such file or directory (job often)", 4200));
  const std::string journal = dir.path() + "/journal";
  ASSERT_EQ(RunToEnd({"/bin/mkdir", journal}), 0);
  ASSERT_EQ(RunToEnd({remote, "--output=" + journal + "/recorded.journal", exported}), 0);

  const std::string path = schedule({{"backup", "30 2 * * *", std::vector<std::string>{"--backup"}},
                                     {"hourly", "0 * * * *", std::vector<std::string>{"--hourly"}},
                                     {"new", "40 11 * * *", std::vector<std::string>{"--new"}},
                                     {"often", "* * * * *", std::vector<std::string>{"--often"}}});
  ASSERT_EQ(run({"--file", path, "--overview", "--journal-directory", journal}, false, 120), inspector::kExitOk)
      << err.str();
  EXPECT_EQ(out.str(),
            "schedule " + path + "\n"
            "starts 'Dorvane for PostgreSQL' with each COMMAND\n"
            "times follow this terminal's environment (no systemd user manager): TZ=UTC, LC_TIME=C\n"
            "\n"
            // By NEXT, as systemctl list-timers; the arguments alone.
            "NAME    NEXT             LEFT          LAST                         COMMAND\n"
            "often   Wed 12-16 10:01  in 30s        Wed 12-16 10:00 not started  --often\n"
            "hourly  Wed 12-16 11:00  in 59min      Wed 12-16 09:00 running      --hourly\n"
            // Due yesterday, after the journal's first entry, without a line.
            "new     Wed 12-16 11:40  in 1h 39min   Tue 12-15 11:40 no agent     --new\n"
            "backup  Thu 12-17 02:30  in 16h 29min  Wed 12-16 02:30 running      --backup\n"
            "\n"
            "4 jobs, 1 warning; pendrel-schedule --verbose explains each job\n");
  ASSERT_EQ(run({"--file", path, "--json", "--journal-directory", journal}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("\"lastRun\":{\"first\":\"2026-12-16T10:00:00+00:00\",\"last\":"
                                   "\"2026-12-16T10:00:00+00:00\",\"count\":1,\"outcome\":\"not-started\",\"due\":true"));

  const std::string tabbed =
      writeFile("tabbed.plist", ScheduleXml({{"tab\tbed", "0 7 * * *", std::vector<std::string>{"--x"}}}));
  ASSERT_EQ(run({"--file", tabbed, "--json", "--journal-directory", journal}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("\"lastStarted\":\"2026-12-14T07:00:01+00:00\""));

  ASSERT_EQ(run({"--file", path, "--json", "--journal-directory", journal}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("\"lastStarted\":\"2026-12-16T02:30:01+00:00\""));
  EXPECT_THAT(out.str(), HasSubstr("\"lastStarted\":null"));
  ASSERT_EQ(run({"--file", path, "-v", "--journal-directory", journal}), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("last started  Wed 2026-12-16 09:00\n  last due      Wed 2026-12-16 09:00: running (pid 43)\n"));
  EXPECT_THAT(out.str(), HasSubstr("last started  not in the journal"));
}

// Which lines count as the agent's starts: this user's, under the agent's
// name, by either route, with a time an Instant holds, at or before the
// instant asked about, and for exactly the name the agent logged.
TEST_F(InspectorViewsTest, LastStartsCountOnlyTheAgentsOwnLines) {
  const char* remote = "/lib/systemd/systemd-journal-remote";
  if (::access(remote, X_OK) != 0) GTEST_SKIP() << "systemd-journal-remote is not installed";
  const std::string other = "_UID=" + std::to_string(::getuid() + 1000);
  const std::string head(192, 'h'), tail(64, 't');
  const std::string longA = head + "first middle" + tail, longB = head + "second middle" + tail;
  const auto at = [](int day, int hour) { return usecOf(UtcInstant(2026, 12, day, hour, 0, 1)); };
  const struct {
    const char* why;
    std::string job;  // as the schedule names it
    std::vector<std::string> entries;
    std::optional<platform::Instant> last;  // nullopt: "-"
  } cases[] = {
      {"through the journal's protocol",
       "native",
       {exportEntry(at(14, 1), "native", "started job native (pid 1)", 0)},
       UtcInstant(2026, 12, 14, 1, 0, 1)},
      // Through syslog the message alone: the schedule is that of the agent
      // process that wrote it, named by its start line.
      {"through syslog, as an agent outside the unit logs",
       "syslog",
       {exportEntry(at(13, 2), "", "agent started (version 1) for schedule " + gSchedule, 0, syslogOf(4100)),
        exportEntry(at(14, 2), "", "started job syslog (pid 2)", 0, syslogOf(4100))},
       UtcInstant(2026, 12, 14, 2, 0, 1)},
      {"the newer of the two routes",
       "both",
       {exportEntry(at(14, 3), "both", "started job both (pid 3)", 0),
        exportEntry(at(14, 4), "", "started job both (pid 4)", 0, syslogOf(4100))},
       UtcInstant(2026, 12, 14, 4, 0, 1)},
      {"through syslog from an agent of another schedule",
       "elsewhere",
       {exportEntry(at(13, 3), "", "agent started (version 1) for schedule /other/schedule.plist", 0, syslogOf(4200)),
        exportEntry(at(14, 5), "", "started job elsewhere (pid 5)", 0, syslogOf(4200))},
       std::nullopt},
      {"through syslog from an agent whose start is not in the journal",
       "untied",
       {exportEntry(at(14, 6), "", "started job untied (pid 6)", 0, syslogOf(4300))},
       std::nullopt},
      {"through the journal's protocol for another schedule",
       "another",
       {exportEntry(at(14, 7), "another", "started job another (pid 7)", 0,
                    {"PENDREL_SCHEDULE=/other/schedule.plist"})},
       std::nullopt},
      {"a logger of another uid",
       "otheruid",
       {exportEntry(at(14, 5), "otheruid", "started job otheruid (pid 5)", 0, {other}),
        exportEntry(at(14, 6), "", "started job otheruid (pid 6)", 0, {other, "PENDREL_JOB=", "_TRANSPORT=syslog"})},
       std::nullopt},
      {"another program of this user",
       "otherprogram",
       {exportEntry(at(14, 7), "otherprogram", "started job otherprogram (pid 7)", 0,
                    {"SYSLOG_IDENTIFIER=logger", "_COMM=logger"})},
       std::nullopt},
      {"the agent's name in one of the two",
       "commonly",
       {exportEntry(at(14, 8), "commonly", "started job commonly (pid 8)", 0, {"SYSLOG_IDENTIFIER="})},
       UtcInstant(2026, 12, 14, 8, 0, 1)},
      {"a sender's time past what an Instant holds",
       "huge",
       {exportEntry(at(14, 9), "huge", "started job huge (pid 9)", 0),
        exportEntry(at(14, 10), "huge", "started job huge (pid 10)", 0,
                    {"_SOURCE_REALTIME_TIMESTAMP=9300000000000000"}),
        exportEntry(at(14, 11), "huge", "started job huge (pid 11)", 0,
                    {"_SOURCE_REALTIME_TIMESTAMP=18446744073709551615"}),
        exportEntry(at(14, 12), "huge", "started job huge (pid 12)", 0,
                    {"_SOURCE_REALTIME_TIMESTAMP=99999999999999999999999"})},
       UtcInstant(2026, 12, 14, 9, 0, 1)},
      {"after the instant asked about",
       "later",
       {exportEntry(at(14, 13), "later", "started job later (pid 13)", 0),
        exportEntry(at(16, 11), "later", "started job later (pid 14)", 0)},
       UtcInstant(2026, 12, 14, 13, 0, 1)},
      {"an escape character, logged as \\x1b",
       "esc\x1b",
       {exportEntry(at(14, 14), "esc\\x1b", "started job esc\\x1b (pid 15)", 0)},
       UtcInstant(2026, 12, 14, 14, 0, 1)},
      {"the four characters \\x1b, never started", "esc\\x1b", {}, std::nullopt},
      {"a long name",
       longA,
       {exportEntry(at(14, 15), platform::outsideText(longA),
                    "started job " + platform::outsideText(longA) + " (pid 16)", 0)},
       UtcInstant(2026, 12, 14, 15, 0, 1)},
      {"a long name alike at both ends, never started", longB, {}, std::nullopt},
  };
  std::string exported;
  std::vector<std::string> names;
  int monotonic = 0;
  for (const auto& c : cases) {
    names.push_back(c.job);
    for (const std::string& entry : c.entries) {
      // Each entry its own monotonic time, in the order written.
      const std::size_t field = entry.find("__MONOTONIC_TIMESTAMP=0\n");
      exported += entry.substr(0, field) + "__MONOTONIC_TIMESTAMP=" + std::to_string(++monotonic * 1000) + "\n" +
                  entry.substr(field + std::strlen("__MONOTONIC_TIMESTAMP=0\n"));
    }
  }
  const std::string journal = dir.path() + "/journal";
  ASSERT_EQ(RunToEnd({"/bin/mkdir", journal}), 0);
  ASSERT_EQ(RunToEnd({remote, "--output=" + journal + "/recorded.journal", writeFile("lines.export", exported)}), 0);

  const auto last = inspector::LastStarts(names, gSchedule, journal, kWednesday);
  ASSERT_TRUE(last.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto found = last->find(c.job);
    EXPECT_EQ(found == last->end() ? std::nullopt : std::optional(found->second), c.last);
  }
  // A past --at or --from shows no start after it.
  ASSERT_EQ(run({"--file", schedule({{"later", "0 13 * * *", std::vector<std::string>{"--x"}}}), "--json",
                 "--journal-directory", journal, "--from", "2026-12-15 00:00"}),
            inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("\"lastStarted\":\"2026-12-14T13:00:01+00:00\""));
}

// The overview fits the width it is given, counted in terminal columns (a
// wide character takes two): the least useful column gives way first, what
// still runs over is cut, the rows go by NEXT, dates of this year go
// without the year, and COMMAND shows the arguments alone.
TEST_F(InspectorViewsTest, OverviewFitsTheWidth) {
  const std::string path = schedule(
      {{"nightly backup of every database", "30 2 * * *", std::vector<std::string>{"--backup", "--all"}},
       {"\u65e5\u672c\u8a9e\u306e\u30b8\u30e7\u30d6", "0 0 1 1 *", std::vector<std::string>{"--yearly"}},
       {"caf\u00e9 \u00e9t\u00e9", "*/5 * * * *", std::vector<std::string>{"--often", "with a long argument"}}});
  const std::string journal = dir.path() + "/empty-journal";
  ASSERT_EQ(RunToEnd({"/bin/mkdir", journal}), 0);
  const struct {
    int columns;
    std::vector<std::string> rows;  // after the three head lines and the blank line
  } cases[] = {
      // The current minute's tick has no line yet: LAST is the one before.
      // LEFT goes first.
      {120,
       {"NAME                              NEXT                  LAST                            COMMAND",
        "caf\u00e9 \u00e9t\u00e9                          Wed 12-16 10:05       Wed 12-16 09:55 before journal  "
        "--often 'with a long argument'",
        "nightly backup of every database  Thu 12-17 02:30       Wed 12-16 02:30 before journal  --backup --all",
        "\u65e5\u672c\u8a9e\u306e\u30b8\u30e7\u30d6                    Fri 2027-01-01 00:00  -"
        "                               --yearly"}},
      {132,
       {"NAME                              NEXT                  LEFT          LAST                            COMMAND",
        "caf\u00e9 \u00e9t\u00e9                          Wed 12-16 10:05       in 4min       "
        "Wed 12-16 09:55 before journal  --often 'with a long argument'",
        "nightly backup of every database  Thu 12-17 02:30       in 16h 29min  "
        "Wed 12-16 02:30 before journal  --backup --all",
        "\u65e5\u672c\u8a9e\u306e\u30b8\u30e7\u30d6                    Fri 2027-01-01 00:00  in 15d 13h    -"
        "                               --yearly"}},
      // Then COMMAND shrinks, NAME gives way to 16 and COMMAND goes.
      {80,
       {"NAME              NEXT                  LAST",
        "caf\u00e9 \u00e9t\u00e9          Wed 12-16 10:05       Wed 12-16 09:55 before journal",
        "nightly backu...  Thu 12-17 02:30       Wed 12-16 02:30 before journal",
        "\u65e5\u672c\u8a9e\u306e\u30b8\u30e7\u30d6    Fri 2027-01-01 00:00  -"}},
      // A wide character never straddles the cut.
      {40,
       {"NAME      NEXT                  LAST", "caf\u00e9 \u00e9t\u00e9  Wed 12-16 10:05       Wed 1...",
        "night...  Thu 12-17 02:30       Wed 1...", "\u65e5\u672c...   Fri 2027-01-01 00:00  -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    ASSERT_EQ(run({"--file", path, "--overview", "--journal-directory", journal}, false, c.columns),
              inspector::kExitOk)
        << err.str();
    std::istringstream lines(out.str());
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(inspector::DisplayWidth(line), static_cast<std::size_t>(c.columns)) << line;
      rows.push_back(line);
    }
    ASSERT_GE(rows.size(), 8u);
    EXPECT_THAT(rows[0], ::testing::EndsWith("/schedule.plist"));
    EXPECT_THAT(std::vector<std::string>(rows.begin() + 4, rows.begin() + 8), ::testing::ElementsAreArray(c.rows));
  }
  // Display widths as the C library counts them.
  const struct {
    const char* text;
    std::size_t width;
  } widths[] = {{"abc", 3}, {"\u65e5\u672c\u8a9e", 6}, {"e\u0301", 1}, {"caf\u00e9", 4}, {"\xff", 1}, {"", 0}};
  for (const auto& w : widths) EXPECT_EQ(inspector::DisplayWidth(w.text), w.width) << w.text;
  EXPECT_EQ(inspector::FitWidth("\u65e5\u672c\u8a9e\u306e", 6), "\u65e5...");
  EXPECT_EQ(inspector::FitWidth("abcdefgh", 6, inspector::Cut::keepEnd), "...fgh");
}

// Prose past the width goes on below, under its own words: warnings of the
// full view and of --explain, and the history's lines; a word wider than
// the room (a path) stays whole.
TEST_F(InspectorViewsTest, LongLinesWrapUnderTheirWords) {
  const struct {
    const char* text;
    std::size_t width, indent;
    const char* wrapped;
  } cases[] = {
      {"short", 10, 2, "short"},
      {"one two three four", 9, 2, "one two\n  three\n  four"},
      {"one /a/very/long/path two", 10, 4, "one\n    /a/very/long/path\n    two"},
      {"\u65e5\u672c \u8a9e\u306e \u30b8\u30e7", 10, 0, "\u65e5\u672c \u8a9e\u306e\n\u30b8\u30e7"},
      {"no limit at all here", 0, 2, "no limit at all here"},
  };
  for (const auto& c : cases) EXPECT_EQ(inspector::WrapWidth(c.text, c.width, c.indent), c.wrapped) << c.text;

  for (const int columns : {40, 80}) {
    SCOPED_TRACE(columns);
    ASSERT_EQ(run({"-e", "5/15 -5 * * mon,sunday"}, false, columns), inspector::kExitOk);
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);)
      EXPECT_LE(inspector::DisplayWidth(line), static_cast<std::size_t>(columns)) << line;
    if (columns == 40) {
      EXPECT_THAT(out.str(), HasSubstr("\n  warning       [step-on-value] minute\n                \"5/15\" reads as"));
    }
  }
}

// Where the width comes from: the terminal, else COLUMNS, else 80.
TEST_F(InspectorViewsTest, OutputColumnsComeFromColumnsOr80) {
  const char* old = std::getenv("COLUMNS");
  const std::string saved = old ? old : "";
  const struct {
    std::optional<std::string> columns;
    int width;
  } cases[] = {{std::nullopt, 80}, {"132", 132}, {"", 80}, {"0", 80}, {"-5", 80}, {"wide", 80}, {"90x", 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns.value_or("(unset)"));
    c.columns ? ::setenv("COLUMNS", c.columns->c_str(), 1) : ::unsetenv("COLUMNS");
    TempFolder folder;
    const int file = ::open((folder.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(inspector::OutputColumns(file), c.width);  // a file is no terminal
    ::close(file);
  }
  old ? ::setenv("COLUMNS", saved.c_str(), 1) : ::unsetenv("COLUMNS");
}

TEST_F(InspectorViewsTest, OverviewIsTheDefaultOnATerminalForMoreThanAFewJobs) {
  std::vector<JobEntry> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back({"job" + std::to_string(i), "0 9 * * *", std::vector<std::string>{"--x"}});
  const std::string many = schedule(jobs);
  const struct {
    const char* why;
    std::vector<std::string> arguments;
    bool terminal;
    bool overview;
  } cases[] = {
      {"TerminalManyJobs", {"-f", many}, true, true},
      {"PipeManyJobs", {"-f", many}, false, false},
      {"VerboseOnATerminal", {"-f", many, "--verbose"}, true, false},
      {"OverviewIntoAPipe", {"-f", many, "-o"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(run(c.arguments, c.terminal), inspector::kExitOk);
    EXPECT_EQ(out.str().find("\nNAME ") != std::string::npos, c.overview) << out.str();
  }
  jobs.pop_back();
  const std::string few = writeFile("few.plist", ScheduleXml(jobs));
  ASSERT_EQ(run({"-f", few}, true), inspector::kExitOk);
  EXPECT_THAT(out.str(), HasSubstr("job \"job0\""));
}

/// The hour rows of the --week table for one day column, as numbers.
std::vector<std::string> weekColumn(const std::string& text, int day) {
  std::vector<std::string> cells;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 2 || line[0] < '0' || line[0] > '2' || line[2] != ' ') continue;
    std::istringstream row(line.substr(2));
    std::string cell;
    for (int d = 0; d <= day; ++d) row >> cell;
    cells.push_back(cell);
  }
  return cells;
}

// The demo schedule: one job every minute, one every even minute, one never.
TEST_F(InspectorViewsTest, WeekOnTheDemoScheduleCountsEveryStart) {
  const std::string demo = std::string(PENDREL_SOURCE_DIR) + "/demo/schedule.plist";
  ASSERT_EQ(run({"--file", demo, "--week"}), inspector::kExitNeverDue);
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("job starts due per hour, local time, from 2026-12-16"));
  EXPECT_THAT(text, HasSubstr("hour      Wed    Thu    Fri    Sat    Sun    Mon    Tue\n"
                              "        12-16  12-17  12-18  12-19  12-20  12-21  12-22\n"
                              "00         90     90     90     90     90     90     90\n"));
  EXPECT_THAT(text, HasSubstr("total    2160   2160   2160   2160   2160   2160   2160\n"));
  EXPECT_THAT(text, HasSubstr("busiest minute Wed 2026-12-16 00:00: 2 starts\n"));
  for (int day = 0; day < 7; ++day) EXPECT_THAT(weekColumn(text, day), ::testing::Each("90"));

  ASSERT_EQ(run({"--file", demo, "--week", "--json"}), inspector::kExitNeverDue);
  EXPECT_THAT(out.str(),
              HasSubstr("{\"date\":\"2026-12-16\",\"weekday\":\"Wed\",\"hours\":[90,90,90,90,90,90,90,90,90,90,90,"
                        "90,90,90,90,90,90,90,90,90,90,90,90,90],\"total\":2160}"));
  EXPECT_THAT(out.str(), HasSubstr("\"busiestMinute\":{\"at\":\"2026-12-16T00:00:00+00:00\",\"startCount\":2}"));

  // Across clock changes the hours are counted as the tick meets them: a
  // repeated hour twice, a skipped one not at all.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ASSERT_EQ(run({"--file", demo, "--week", "--from", "2027-10-29 10:00"}), inspector::kExitNeverDue);
  std::vector<std::string> autumn = weekColumn(out.str(), 2);  // Sunday 31 October
  ASSERT_EQ(autumn.size(), 24u);
  EXPECT_EQ(autumn[2], "180");
  EXPECT_THAT(out.str(), HasSubstr("total    2160   2160   2250   2160"));
  ASSERT_EQ(run({"--file", demo, "--week", "--from", "2027-03-28 10:00"}), inspector::kExitNeverDue);
  std::vector<std::string> spring = weekColumn(out.str(), 0);  // Sunday 28 March
  ASSERT_EQ(spring.size(), 24u);
  EXPECT_EQ(spring[2], ".");
  EXPECT_THAT(out.str(), HasSubstr("total    2070   2160"));
}

}  // namespace
