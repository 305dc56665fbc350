// pendrel-schedule --history against a running journald: the test starts
// its own systemd-journald in a private mount namespace (so it needs root,
// and is skipped without), writes the agent's lines for one due minute of
// four daily jobs into it (a start, a launch failure, a missed-minutes line,
// nothing), and asks the history, its JSON and the overview, which open the
// local journals exactly as they do for a user. The six days before lie
// before the journal's start.
#include "Pendrel/LogLines.h"
#include "Pendrel/PDAppDelegate.h"
#include "pendrel-schedule/Run.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/PrivateJournal.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

using namespace testing_support;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

/// "2026-12-17 03:00 +0000": a minute as the agent logs it, here in UTC.
std::string loggedMinute(const platform::LocalTimeFields& local) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d +0000", local.year, local.month, local.dayOfMonth,
                local.hour, local.minute);
  return text;
}

/// "03:00"
std::string clock(const platform::LocalTimeFields& local) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.hour, local.minute);
  return text;
}

/// The agent's lines of the minute `local`, with the fields it writes, from
/// a process named as the agent.
int writeAgentLines(const platform::LocalTimeFields& local, const std::string& schedule) {
  ::prctl(PR_SET_NAME, "Pendrel");
  const std::string minute = loggedMinute(local);
  const std::string field = "PENDREL_SCHEDULE=" + schedule;
  int failures = 0;
  failures += ::sd_journal_send("MESSAGE=started job started (pid 4242)", "PRIORITY=6", "SYSLOG_IDENTIFIER=Pendrel",
                                "PENDREL_JOB=started", "PENDREL_PID=4242", field.c_str(), nullptr) < 0;
  failures += ::sd_journal_send(
                  "MESSAGE=error when launching /nowhere/Dorvane for PostgreSQL: No such file or "
                  "directory (job failed)",
                  "PRIORITY=3", "SYSLOG_IDENTIFIER=Pendrel", "PENDREL_JOB=failed", field.c_str(), nullptr) < 0;
  // Another data folder's agent, whose schedule has jobs of the same
  // names: its start is not this schedule's "failed", nor "silent"'s.
  for (const std::string job : {"failed", "silent"}) {
    const std::string message = "MESSAGE=started job " + job + " (pid 4343)", name = "PENDREL_JOB=" + job;
    failures += ::sd_journal_send(message.c_str(), "PRIORITY=6", "SYSLOG_IDENTIFIER=Pendrel", name.c_str(),
                                  "PENDREL_PID=4343", "PENDREL_SCHEDULE=/elsewhere/schedule.plist", nullptr) < 0;
  }
  const std::string message =
      "MESSAGE=missed job missed: due 1 time from " + minute + " to " + minute + " while no tick ran (asleep)";
  const std::string first = "PENDREL_MISSED_FIRST=" + minute, last = "PENDREL_MISSED_LAST=" + minute;
  failures += ::sd_journal_send(message.c_str(), "PRIORITY=4", "SYSLOG_IDENTIFIER=Pendrel", "PENDREL_JOB=missed",
                                "PENDREL_MISSED=1", first.c_str(), last.c_str(), "PENDREL_REASON=asleep", field.c_str(),
                                nullptr) < 0;
  return failures;
}

/// Writes `line` as the agent does and waits until the journal holds it:
/// journald's socket queues a few datagrams only, and the log drops what a
/// full queue cannot take rather than wait for it.
bool writeAndWait(const LogLine& line) {
  WriteLogLine(line);
  return WaitFor([&] { return JournalHolds(line.message); }, std::chrono::seconds(10));
}

/// How the starts ended, through the agent's own writer into the journal
/// (standard error a stream into it, as a systemd unit has it): a success,
/// an exit status, a signal; a start that another agent's start follows
/// (its end unknown), and that agent's start that has not ended.
int writeEndLines(const std::string& schedule) {
  const int stream = ::sd_journal_stream_fd("Pendrel", LOG_INFO, 0);
  if (stream < 0) return 1;
  struct stat st {};
  ::fstat(stream, &st);
  ::dup2(stream, STDERR_FILENO);
  ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  using namespace std::chrono_literals;
  bool written = writeAndWait(JobEndLine("started", schedule, 4242, {.exitStatus = 0, .duration = 12'400'000us})) &&
                 writeAndWait(JobStartedLine("exited", schedule, 4250)) &&
                 writeAndWait(JobEndLine("exited", schedule, 4250, {.exitStatus = 3, .duration = 2'100'000us})) &&
                 writeAndWait(JobStartedLine("killed", schedule, 4251)) &&
                 writeAndWait(JobEndLine("killed", schedule, 4251, {.signal = 9, .duration = 40s})) &&
                 writeAndWait(JobStartedLine("orphaned", schedule, 4253));
  // Another agent after the one that started "orphaned": that one ended
  // first. This process, which goes on, starts "running".
  const pid_t other = ::fork();
  if (other == 0) ::_exit(writeAndWait(AgentStartedLine("1.4.0", schedule)) ? 0 : 1);
  int status = 0;
  ::waitpid(other, &status, 0);
  written = written && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
            writeAndWait(JobStartedLine("running", schedule, 4252));
  ::unsetenv("JOURNAL_STREAM");
  return written ? 0 : 1;
}

/// Inside the namespace: journald, the lines, then the inspector's views into
/// files under `out`. Returns 0, or the failed step.
int WriteAndInspect(const std::string& out, const std::string& dataHome) {
  pid_t journald = -1;
  int status = StartPrivateJournald(journald, out + "/journald-pid");
  if (status != 0) return status;

  // All lines within one minute, so that one due minute is theirs.
  while (platform::localTimeFields(platform::now()).second > 45) std::this_thread::sleep_for(std::chrono::seconds(1));
  const platform::Instant minute = std::chrono::floor<std::chrono::minutes>(platform::now());
  const platform::LocalTimeFields local = platform::localTimeFields(minute);
  const std::string time = std::to_string(local.minute) + " " + std::to_string(local.hour) + " * * *";
  const std::optional<std::string> folder = DorvaneApplicationSupportPath();
  if (!folder) return 20;
  const std::string schedule = *folder + "/schedule.plist";
  WriteSchedule(dataHome, ScheduleXml({{"started", time, std::vector<std::string>{"--a"}},
                                       {"failed", time, std::vector<std::string>{"--b"}},
                                       {"missed", time, std::vector<std::string>{"--c"}},
                                       {"silent", time, std::vector<std::string>{"--d"}},
                                       {"exited", time, std::vector<std::string>{"--e"}},
                                       {"killed", time, std::vector<std::string>{"--f"}},
                                       {"running", time, std::vector<std::string>{"--g"}},
                                       {"orphaned", time, std::vector<std::string>{"--h"}}}));
  if (writeAgentLines(local, schedule) != 0 || writeEndLines(platform::outsideText(schedule)) != 0) status = 21;
  if (status == 0 && !WaitFor([] { return JournalHolds("started job running"); }, std::chrono::seconds(10)))
    status = 22;
  if (status == 0) {
    // Two minutes on: the minute of the lines is over.
    const platform::Instant now = minute + std::chrono::minutes(2);
    const std::pair<const char*, std::vector<std::string>> views[] = {
        {"history.txt", {"--history"}}, {"history.json", {"--history", "--json"}}, {"overview.txt", {"--overview"}}};
    for (const auto& [file, arguments] : views) {
      std::ostringstream text, problems;
      std::istringstream none;
      if (inspector::RunInspector(arguments,
                                  inspector::Console{.in = none, .out = text, .err = problems, .columns = 200},
                                  now) != inspector::kExitOk)
        status = 23;
      std::ofstream(out + "/" + file) << text.str() << problems.str();
    }
    std::ofstream(out + "/minute.txt") << clock(local);
  }
  StopJournald(journald);
  return status;
}

class HistoryJournalTest : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("TZ", "UTC", 1); }
  TempHome home;
};

TEST_F(HistoryJournalTest, HistoryClassifiesEachMinuteFromARealJournald) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for journald needs root";
  if (!fs::exists(kJournaldPath)) GTEST_SKIP() << "systemd-journald missing";
  TempFolder out;
  const int status = RunInChild(out.path(), [&] { return WriteAndInspect(out.path(), home.dataHome()); });
  if (NoPrivateNamespace(status))
    GTEST_SKIP() << "no private mount namespace here (step " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << ReadWholeFile(out.path() + "/history.txt");

  const std::string at = ReadWholeFile(out.path() + "/minute.txt");
  const std::string history = ReadWholeFile(out.path() + "/history.txt");
  const std::string unknown = "6  before journal: the journal begins later\n";
  // One word for each outcome in every view: the history's line and head
  // line, the JSON's code and the overview's LAST.
  const struct {
    const char* job;
    const char* totals;
    std::string last;
    std::string code;
    std::string overview;
  } cases[] = {
      {"started", "1 succeeded, 6 before journal", "1  succeeded after 12.4 s (pid 4242)\n", "succeeded",
       "succeeded 12s"},
      {"exited", "1 failed, 6 before journal", "1  failed: exit status 3 after 2.1 s (pid 4250)\n", "failed",
       "failed 3"},
      {"killed", "1 killed, 6 before journal", "1  killed by SIGKILL after 40 s (pid 4251)\n", "killed",
       "killed SIGKILL"},
      {"running", "1 running, 6 before journal", "1  running (pid 4252)\n", "running", "running"},
      {"orphaned", "1 end unknown, 6 before journal",
       "1  end unknown: the agent that started it ended first (pid 4253)\n", "end-unknown", "end unknown"},
      {"failed", "1 not started, 6 before journal",
       "1  not started: when launching /nowhere/Dorvane for PostgreSQL: No such file or directory\n", "not-started",
       "not started"},
      {"missed", "1 missed, 6 before journal", "1  missed: asleep (logged ", "missed", "missed asleep"},
      {"silent", "1 no agent, 6 before journal", "1  no agent: no agent ran then\n", "no-agent", "no agent"},
  };
  const std::string json = ReadWholeFile(out.path() + "/history.json");
  const std::string overview = ReadWholeFile(out.path() + "/overview.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    const std::size_t head = history.find(std::string("\n") + c.job + " (\"");
    ASSERT_NE(head, std::string::npos) << history;
    std::string job = history.substr(head, history.find("\n\n", head + 1) - head);
    if (job.ends_with('\n')) job.pop_back();  // the last job's
    EXPECT_THAT(job, HasSubstr(std::string("): 7 due: ") + c.totals + "\n")) << job;
    EXPECT_THAT(job, HasSubstr(unknown)) << job;
    const std::string last = job.substr(job.rfind('\n') + 1) + "\n";
    EXPECT_THAT(last, ::testing::StartsWith("  "));
    EXPECT_THAT(last, HasSubstr(" " + at + "  ")) << job;
    EXPECT_THAT(last, HasSubstr("  " + c.last)) << job;
    EXPECT_THAT(json, HasSubstr("\"outcome\":\"" + c.code + "\"")) << json;
    EXPECT_THAT(overview, ::testing::ContainsRegex(std::string("\n") + c.job + " .* " + at + " " + c.overview + "  +--"))
        << overview;
  }

  EXPECT_THAT(json, HasSubstr("\"outcome\":\"succeeded\",\"due\":true,\"pid\":4242,\"exitStatus\":0,"
                              "\"durationUsec\":12400000}"));
  EXPECT_THAT(json, HasSubstr("\"outcome\":\"failed\",\"due\":true,\"pid\":4250,\"exitStatus\":3,"
                              "\"durationUsec\":2100000}"));
  EXPECT_THAT(json, HasSubstr("\"outcome\":\"killed\",\"due\":true,\"pid\":4251,\"signal\":9,"
                              "\"signalName\":\"SIGKILL\",\"durationUsec\":40000000}"));
  EXPECT_THAT(json, HasSubstr("\"outcome\":\"not-started\",\"due\":true,\"reason\":\"when launching "
                              "/nowhere/Dorvane for PostgreSQL: No such file or directory\"}"));
  EXPECT_THAT(json, HasSubstr("\"outcome\":\"missed\",\"due\":true,\"reason\":\"asleep\",\"loggedAt\":"));
  EXPECT_THAT(json, HasSubstr("\"totals\":{\"succeeded\":0,\"failed\":0,\"killed\":0,\"running\":0,"
                              "\"endUnknown\":0,\"notStarted\":0,\"unreadable\":0,\"missed\":0,\"noAgent\":1,"
                              "\"notInSchedule\":0,\"beforeJournal\":6,\"unknown\":0}"));
}

}  // namespace
