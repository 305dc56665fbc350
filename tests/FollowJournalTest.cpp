// pendrel-schedule --follow against a running journald (the test's own, in
// a private mount namespace: root only): the real program, started and
// waiting in poll(), prints each of this schedule's lines once as the
// journal gets it, from now on or from --since, of one job when one is
// named, across a rotation of the journal's files. And whether an agent
// runs: the lock's holder and its start line.
#include "Pendrel/LogLines.h"
#include "pendrel-schedule/AgentStatus.h"
#include "pendrel-schedule/Run.h"
#include "pendrel-schedule/Width.h"
#include "platform/InstanceLock.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/JournalLines.h"
#include "tests/support/PrivateJournal.h"
#include "tests/support/ScheduleFiles.h"
#include "tests/support/TempHome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class FollowJournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for journald needs root";
    if (!fs::exists(kJournaldPath)) GTEST_SKIP() << "systemd-journald missing";
  }
  /// Runs `body` in a child with its own journald.
  void inJournal(const std::function<int()>& body) {
    const int status = RunInChild(out.path(), [&] {
      pid_t journald = -1;
      if (const int started = StartPrivateJournald(journald, out.path() + "/journald-pid"); started != 0)
        return started;
      const int result = body();
      StopJournald(journald);
      return result;
    });
    if (NoPrivateNamespace(status)) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status);
  }
  std::string path(const std::string& name) const { return out.path() + "/" + name; }
  TempFolder out;
};

/// The "event" and "job" of each JSON line, as "event job".
std::vector<std::string> EventsOf(const std::string& file) {
  std::vector<std::string> events;
  for (const std::string& line : Lines(file)) {
    const auto value = [&](const std::string& key) {
      const std::size_t at = line.find("\"" + key + "\":");
      if (at == std::string::npos) return std::string("?");
      std::string rest = line.substr(at + key.size() + 3);
      if (rest.starts_with("null")) return std::string("null");
      return rest.substr(1, rest.find('"', 1) - 1);
    };
    events.push_back(value("event") + " " + value("job"));
  }
  return events;
}

TEST_F(FollowJournalTest, FollowsEachLineOnceFromNowOrSinceAcrossARotation) {
  const std::string schedule = path("schedule.plist");
  std::ofstream(schedule) << ScheduleXml({{"nightly-backup", "0 3 * * *", std::vector<std::string>{"--b"}},
                                          {"other", "* * * * *", std::vector<std::string>{"--o"}}});
  inJournal([&] {
    const std::string logged = platform::outsideText(schedule);
    // A line before any follower, which only --since shows: in --since's
    // minute, and in the journal before the followers begin (journald
    // stamps a line as it takes it in, under load after a follower's now).
    while (platform::localTimeFields(platform::now()).second > 50) std::this_thread::sleep_for(1s);
    const platform::LocalTimeFields since = platform::localTimeFields(platform::now());
    if (!SendAgentLine(JobStartedLine("other", logged, 11)) ||
        !WaitFor([] { return JournalHolds("started job other"); }, 10s))
      return 30;
    char sinceText[32];
    std::snprintf(sinceText, sizeof sinceText, "%04d-%02d-%02d %02d:%02d", since.year, since.month, since.dayOfMonth,
                  since.hour, since.minute);
    const std::string exe = PENDREL_SCHEDULE_EXE;
    ChildProgram now({exe, "--follow", "--json", "--file", schedule}, path("now.out"), path("now.err"));
    ChildProgram fromSince({exe, "--follow", "--since", sinceText, "--file", schedule}, path("since.out"),
                           path("since.err"));
    ChildProgram oneJob({exe, "--follow", "--json", "--file", schedule, "nightly-backup"}, path("job.out"),
                        path("job.err"));
    for (const ChildProgram* follower : {&now, &fromSince, &oneJob})
      if (!WaitForFollowing(follower->pid())) return 31;
    const auto lines = [&](std::size_t count) {
      return WaitFor([&] { return Lines(path("now.out")).size() >= count; }, 10s);
    };
    const bool written =
        SendAgentLine(AgentStartedLine("1.4.0", logged)) && SendAgentLine(JobStartedLine("nightly-backup", logged, 12)) &&
        SendAgentLine(JobEndLine("nightly-backup", logged, 12, {.exitStatus = 3, .signal = 0, .duration = 2s})) &&
        SendAgentLine(JobStartedLine("other", "/elsewhere/schedule.plist", 13)) && lines(3);
    if (!written) return 32;
    // journald starts new files; the followers go on where they were.
    if (RunToEnd({kJournalctlPath, "--rotate"}) != 0) return 33;
    const platform::LocalTimeFields minute = platform::localTimeFields(platform::now());
    if (!SendAgentLine(JobMissedLine("other", logged, {.count = 2, .first = minute, .last = minute},
                                     MissReason::asleep)) ||
        !SendAgentLine(ScheduleUnreadableLine(logged, "line 1: <dict> not closed")) ||
        !SendAgentLine(ScheduleChangedLine(logged, {"fresh"}, {})) || !lines(6))
      return 34;
    if (RunToEnd({kJournalctlPath, "--rotate"}) != 0) return 35;
    if (!SendAgentLine(JobEndLine("other", logged, 14, {.exitStatus = 0, .signal = 0, .duration = 1s})) || !lines(7))
      return 36;
    std::this_thread::sleep_for(1s);  // nothing more, nothing twice
    return 0;
  });
  EXPECT_THAT(EventsOf(path("now.out")),
              ElementsAre("agent-started null", "started nightly-backup", "failed nightly-backup", "missed other",
                          "unreadable null", "schedule-changed null", "succeeded other"))
      << ReadWholeFile(path("now.err"));
  EXPECT_THAT(EventsOf(path("job.out")),
              ElementsAre("agent-started null", "started nightly-backup", "failed nightly-backup", "unreadable null",
                          "schedule-changed null"));
  const std::vector<std::string> since = Lines(path("since.out"));
  ASSERT_EQ(since.size(), 8u) << ReadWholeFile(path("since.out"));
  EXPECT_THAT(since[0], HasSubstr("  other: started (pid 11)"));
  EXPECT_THAT(since[3], HasSubstr("  nightly-backup: failed: exit status 3 after 2 s (pid 12)"));
  EXPECT_THAT(since[5], HasSubstr("  schedule unreadable: line 1: <dict> not closed"));
  EXPECT_THAT(since[6], HasSubstr("  schedule " + platform::outsideText(path("schedule.plist")) + " changed: 1 job added (fresh)"));
}

// Which process holds the lock, by /proc/locks; a lock of another file, or
// a waiter's line, is no holder.
TEST(AgentStatusTest, LockHolderReadsTheLockTable) {
  TempFolder folder;
  const auto path = [&](const std::string& name) { return folder.path() + "/" + name; };
  const std::string lock = path("a.lock"), other = path("b.lock");
  std::ofstream(lock) << "";
  std::ofstream(other) << "";
  struct stat file {};
  ASSERT_EQ(::stat(lock.c_str(), &file), 0);
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:", major(file.st_dev), minor(file.st_dev));
  const std::string at = device + std::to_string(file.st_ino);
  const struct {
    const char* why;
    std::string table;
    std::string path;
    std::optional<std::int64_t> holder;
  } cases[] = {
      {"Held", "1: FLOCK  ADVISORY  WRITE 812 " + at + " 0 EOF\n", lock, 812},
      {"AmongOthers", "1: POSIX  ADVISORY  WRITE 5 " + at + " 0 EOF\n2: FLOCK  ADVISORY  WRITE 9 00:01:1 0 EOF\n"
                      "3: FLOCK  ADVISORY  WRITE 812 " + at + " 0 EOF\n", lock, 812},
      {"AWaiterHoldsNothing", "1: -> FLOCK  ADVISORY  WRITE 813 " + at + " 0 EOF\n", lock, std::nullopt},
      {"AnotherFile", "1: FLOCK  ADVISORY  WRITE 812 " + at + " 0 EOF\n", other, std::nullopt},
      {"Empty", "", lock, std::nullopt},
      {"NoFile", "1: FLOCK  ADVISORY  WRITE 812 " + at + " 0 EOF\n", path("missing"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(inspector::LockHolder(c.path, c.table), c.holder);
  }
}

// The overview's first line and the JSON's "agent": the lock's holder with
// its start line, then, once it has let go, the last one and its last line.
TEST_F(FollowJournalTest, TheOverviewSaysWhetherAnAgentRuns) {
  const std::string schedule = path("schedule.plist");
  std::ofstream(schedule) << ScheduleXml({{"nightly-backup", "0 3 * * *", std::vector<std::string>{"--b"}}});
  inJournal([&] {
    const std::string logged = platform::outsideText(schedule);
    const auto inspect = [&](std::vector<std::string> arguments, const std::string& file) {
      std::ostringstream text, problems;
      std::istringstream none;
      arguments.insert(arguments.end(), {"--file", schedule});
      inspector::RunInspector(arguments, inspector::Console{.in = none, .out = text, .err = problems},
                              platform::now());
      std::ofstream(path(file)) << text.str() << problems.str();
    };
    inspect({"--overview"}, "none.txt");
    const std::optional<std::string> lockPath = inspector::LockPathBeside(schedule);
    if (!lockPath) return 30;
    {
      platform::Result<platform::InstanceLock> lock = platform::InstanceLock::acquire(*lockPath);
      if (!lock) return 31;
      if (!SendAgentLine(AgentStartedLine("1.4.0", logged)) ||
          !WaitFor([] { return JournalHolds("agent started"); }, 10s))
        return 32;
      // A second agent, started since, waits: the holder is still the one,
      // and stays the last one that ran once it has let go.
      const pid_t second = ::fork();
      if (second == 0)
        ::_exit(SendAgentLine(AgentStartedLine("2.0.0", logged)) &&
                        SendAgentLine(AgentWaitsLine("schedule " + logged, logged, ::getppid()))
                    ? 0
                    : 1);
      int waited = 0;
      if (::waitpid(second, &waited, 0) != second || waited != 0 ||
          !WaitFor([] { return JournalHolds("another agent runs"); }, 10s))
        return 34;
      inspect({"--overview"}, "running.txt");
      inspect({"--json"}, "running.json");
      if (!SendAgentLine(JobStartedLine("nightly-backup", logged, 12)) ||
          !WaitFor([] { return JournalHolds("started job"); }, 10s))
        return 33;
    }
    inspect({"--overview"}, "ended.txt");
    std::ofstream(path("pid")) << ::getpid();
    return 0;
  });
  const std::string pid = ReadWholeFile(path("pid"));
  // The line under the schedule's, within the width.
  const auto agentLine = [&](const char* file) {
    const std::vector<std::string> lines = Lines(path(file));
    EXPECT_GE(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_LE(inspector::DisplayWidth(line), 80u) << line;
    return lines.size() >= 2 ? lines[1] : std::string();
  };
  EXPECT_EQ(agentLine("none.txt"), "agent: not running, none in the journal");
  EXPECT_THAT(agentLine("running.txt"), StartsWith("agent: running since "));
  EXPECT_THAT(agentLine("running.txt"), EndsWith(", pid " + pid + ", version 1.4.0"));
  EXPECT_THAT(ReadWholeFile(path("running.json")),
              HasSubstr("\"agent\":{\"running\":true,\"pid\":" + pid + ",\"version\":\"1.4.0\",\"since\":\""));
  EXPECT_THAT(agentLine("ended.txt"), StartsWith("agent: not running; last ran "));
  // 80 columns keep the pid; a long one may leave no room for the version.
  EXPECT_THAT(agentLine("ended.txt"), HasSubstr(" to ")) << "its last line";
  EXPECT_THAT(agentLine("ended.txt"), HasSubstr(", pid " + pid + ", ver"));
}

}  // namespace
