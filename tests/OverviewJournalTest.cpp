// pendrel-schedule's last start of a job, read from a running journald: the
// test starts its own systemd-journald in a private mount namespace (so it
// needs root, and is skipped without), lets the real agent start a job that
// is due, once as the unit runs it (into the journal) and once as the
// autostart entry does (syslog), has `logger` of another uid claim a start,
// then asks the overview, which opens the local journals exactly as it does
// for a user.
#include "pendrel-schedule/Run.h"
#include "tests/support/AgentScene.h"
#include "tests/support/PrivateJournal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

extern char** environ;

using namespace testing_support;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournald = kJournaldPath;

/// Inside the namespace: journald, the agent's first tick under each route,
/// a start line of another uid, then the inspector's overview into
/// `out`/overview.txt. Returns the exit status.
int StartAndInspect(const std::string& out, Scene& scene) {
  pid_t journald = -1;
  int status = StartPrivateJournald(journald, out + "/journald-pid");
  if (status != 0 && status != 15) return status;
  if (status == 0) status = RouteSyslogToPrivateJournald();

  if (status == 0) {
    // The agent under a stream into the journal, as a systemd unit runs it.
    const int stream = ::sd_journal_stream_fd("Pendrel", LOG_INFO, 0);
    struct stat st {};
    ::fstat(stream, &st);
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    scene.start(std::nullopt, [stream] { ::dup2(stream, STDERR_FILENO); });
    if (!WaitFor([&] { return scene.starts().size() == 1; }, std::chrono::seconds(10))) status = 17;
    // Until journald has written the agent's line of the start.
    if (status == 0 && !WaitFor([] { return JournalHolds("started job nightly"); }, std::chrono::seconds(10)))
      status = 18;
    scene.agent.reset();
    ::close(stream);
  }
  if (status == 0) {
    // What the agent would log, written by `logger` as nobody.
    if (RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/logger", "-t",
                  "Pendrel", "started job yearly (pid 1)"}) != 0)
      status = 19;
    else if (!WaitFor([] { return JournalHolds("started job yearly"); }, std::chrono::seconds(10)))
      status = 20;
  }
  if (status == 0) {
    // The agent outside any unit, as the autostart entry runs it: syslog.
    // It runs in the same minute as the first: that one's record goes.
    ::unsetenv("JOURNAL_STREAM");
    ForgetLastAgent(scene.dataHome);
    WriteSchedule(scene.dataHome, ScheduleXml({
                                      {"autostarted", "* * * * *", std::vector<std::string>{"--autostarted"}},
                                      {"yearly", "0 0 1 1 *", std::vector<std::string>{"--yearly"}},
                                  }));
    scene.start();
    if (!WaitFor([&] { return scene.starts().size() == 2; }, std::chrono::seconds(10))) status = 21;
    if (status == 0 && !WaitFor([] { return JournalHolds("started job autostarted"); }, std::chrono::seconds(10)))
      status = 22;
    scene.agent.reset();
    WriteSchedule(scene.dataHome, ScheduleXml({
                                      {"nightly", "* * * * *", std::vector<std::string>{"--nightly"}},
                                      {"autostarted", "* * * * *", std::vector<std::string>{"--autostarted"}},
                                      {"yearly", "0 0 1 1 *", std::vector<std::string>{"--yearly"}},
                                  }));
  }
  if (status == 0) {
    std::ostringstream overview, problems;
    std::istringstream none;
    status = inspector::RunInspector({"--overview", "--file", scene.schedulePath(), "-b", scene.bundle.agentBundle},
                                     inspector::Console{.in = none, .out = overview, .err = problems, .columns = 200},
                                     platform::now());
    std::ofstream(out + "/overview.txt") << overview.str() << problems.str();
    std::ofstream(out + "/now.txt")
        << std::chrono::duration_cast<std::chrono::seconds>(platform::now().time_since_epoch()).count();
  }
  StopJournald(journald);
  return status;
}

class OverviewJournalTest : public SceneTest {};

TEST_F(OverviewJournalTest, OverviewShowsTheAgentsLastStartFromARealJournald) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for journald needs root";
  if (!fs::exists(kJournald)) GTEST_SKIP() << "systemd-journald missing";
  ::setenv("TZ", "UTC", 1);
  Scene scene;
  WriteSchedule(scene.dataHome, ScheduleXml({
                                    {"nightly", "* * * * *", std::vector<std::string>{"--nightly"}},
                                    {"yearly", "0 0 1 1 *", std::vector<std::string>{"--yearly"}},
                                }));
  TempFolder out;
  const int status = RunInChild(out.path(), [&] { return StartAndInspect(out.path(), scene); });
  if (NoPrivateNamespace(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 16))
    GTEST_SKIP() << "no private mount namespace here (step " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), inspector::kExitOk) << ReadWholeFile(out.path() + "/overview.txt");

  // The start happened within the last minute or so: its day and minute, or
  // the minute before when the clock turned meanwhile.
  const std::string overview = ReadWholeFile(out.path() + "/overview.txt");
  const platform::Instant now{std::chrono::seconds(std::stoll(ReadWholeFile(out.path() + "/now.txt")))};
  std::vector<std::string> candidates;
  for (int back = 0; back < 3; ++back) {
    const platform::LocalTimeFields local = platform::localTimeFields(now - std::chrono::minutes(back));
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d", local.month, local.dayOfMonth, local.hour, local.minute);
    candidates.push_back(text);
  }
  std::istringstream lines(overview);
  std::string nightly, autostarted, yearly;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("nightly ")) nightly = line;
    if (line.starts_with("autostarted ")) autostarted = line;
    if (line.starts_with("yearly ")) yearly = line;
  }
  for (const std::string& started : {nightly, autostarted}) {
    ASSERT_FALSE(started.empty()) << overview;
    bool found = false;
    for (const std::string& candidate : candidates) found = found || started.find(candidate) != std::string::npos;
    EXPECT_TRUE(found) << started;
  }
  // A job that never started shows "-", whatever another uid logged.
  EXPECT_THAT(yearly, ::testing::MatchesRegex(".*  -  +--yearly"));
}

}  // namespace
