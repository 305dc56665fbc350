// Job ends through the real agent into a real journald of the test's own (a
// private mount namespace; root only, skipped otherwise), as journalctl
// reads them back: each outcome's line, priority and fields; a job still
// running, whose next start says so; a job that runs across the agent's
// upgrade (its executable replaced, the agent restarted in it in the same
// process), whose end the new executable logs with the time since its start;
// and a job that outlives its agent, whose end no agent can know; the
// upgrade's check of the new executable never ends as a job.
//
// Waits for the agent's second tick (the upgrade is noticed at a tick): slow.
#include "tests/support/AgentScene.h"
#include "tests/support/PrivateJournal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

extern char** environ;

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

/// Runs `argv` to its end with standard output into `output`.
void Run(const std::vector<std::string>& argv, const std::string& output) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
  ::posix_spawn_file_actions_destroy(&actions);
}

std::string StreamId(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The journal's entries, one JSON object a line.
std::vector<std::string> JournalEntries(const std::string& scratch) {
  Run({kJournalctlPath, "-D", kPrivateJournalFolder, "-o", "json", "--no-pager"}, scratch);
  return Lines(ReadWholeFile(scratch));
}

std::vector<std::string> EntriesWith(const std::vector<std::string>& entries, const std::string& message) {
  std::vector<std::string> found;
  for (const std::string& entry : entries)
    if (entry.find("\"MESSAGE\":\"" + message) != std::string::npos) found.push_back(entry);
  return found;
}

/// A field's value in one JSON entry; "" when it has none.
std::string FieldOf(const std::string& entry, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = entry.find(key);
  if (at == std::string::npos) return {};
  return entry.substr(at + key.size(), entry.find('"', at + key.size()) - at - key.size());
}

bool WaitForEntries(const std::string& scratch, const std::string& message, std::size_t count,
                    std::chrono::seconds limit) {
  return WaitFor([&] { return EntriesWith(JournalEntries(scratch), message).size() >= count; }, limit);
}

void Touch(const std::string& path) { std::ofstream{path}; }

/// Inside the namespace: journald, the agent under a stream into it, the
/// upgrade, the agent ended and another started, each job released in turn.
/// Leaves the journal in <out>/all.json and the first agent's pid in
/// <out>/agent-pid. Returns 0, or the failed step.
int RunAgentsInPrivateJournal(const std::string& out, Scene& scene) {
  pid_t journald = -1;
  if (const int started = StartPrivateJournald(journald, out + "/journald-pid"); started != 0) return started;
  const std::string scratch = out + "/so-far.json";
  int status = 0;
  const int stream = ::sd_journal_stream_fd("Pendrel", LOG_INFO, 0);
  if (stream < 0) status = 20;
  if (status == 0) {
    ::setenv("JOURNAL_STREAM", StreamId(stream).c_str(), 1);
    // Time for the first tick and the replacement before the minute turns,
    // so that the second tick is the one that restarts the agent.
    WaitForTimeLeftInMinute(std::chrono::seconds(20));
    scene.start(std::nullopt, [stream] { ::dup2(stream, STDERR_FILENO); });
    std::ofstream(out + "/agent-pid") << scene.agent->pid();
    if (!WaitForEntries(scratch, "job killed ", 1, std::chrono::seconds(20))) status = 21;
  }
  if (status == 0) {
    // The upgrade: a new file renamed over the agent's executable.
    const std::string executable = scene.bundle.agentExecutable;
    fs::copy_file(PENDREL_AGENT_EXE, executable + ".new");
    fs::rename(executable + ".new", executable);
    if (!WaitForEntries(scratch, "agent started ", 2, std::chrono::seconds(130))) status = 22;
  }
  if (status == 0) {
    Touch(scene.root() + "/release-upgrade");
    if (!WaitForEntries(scratch, "job upgrade ", 2, std::chrono::seconds(20))) status = 23;
  }
  if (status == 0) {
    // The agent ends; another one starts; then the jobs of the first end.
    scene.agent.reset();
    scene.start(std::nullopt, [stream] { ::dup2(stream, STDERR_FILENO); });
    if (!WaitForEntries(scratch, "agent started ", 3, std::chrono::seconds(20))) status = 24;
    Touch(scene.root() + "/release-outlive");
    Touch(scene.root() + "/release-running");
    // The new agent's own runs of them, if its first tick started any, end
    // now too and are logged; the first agent's never are. A second is
    // long enough for either to reach the journal.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    scene.agent.reset();
  }
  if (stream >= 0) ::close(stream);
  Run({kJournalctlPath, "-D", kPrivateJournalFolder, "-o", "json", "--no-pager"}, out + "/all.json");
  StopJournald(journald);
  return status;
}

class JobEndsJournalTest : public SceneTest {};

TEST_F(JobEndsJournalTest, EachOutcomeTheUpgradeAndAnOutlivedAgentAsTheJournalHoldsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for journald needs root";
  if (!fs::exists(kJournaldPath) || !fs::exists(kJournalctlPath)) GTEST_SKIP() << "journald or journalctl missing";

  Scene scene(PENDREL_JOB_CHILD);
  const auto waitFor = [&](const char* name) {
    return std::vector<std::string>{"--wait-for", scene.root() + "/release-" + name};
  };
  WriteSchedule(scene.dataHome, ScheduleXml({
                                    {"ok", "* * * * *", std::vector<std::string>{"--exit", "0", "200"}},
                                    {"three", "* * * * *", std::vector<std::string>{"--exit", "3", "400"}},
                                    {"max", "* * * * *", std::vector<std::string>{"--exit", "255", "600"}},
                                    {"killed", "* * * * *", std::vector<std::string>{"--signal", "9", "800"}},
                                    {"running", "* * * * *", waitFor("running")},
                                    {"upgrade", "* * * * *", waitFor("upgrade")},
                                    {"outlive", "* * * * *", waitFor("outlive")},
                                }));
  // The ends come a fifth of a second apart: journald's socket queues ten
  // datagrams at most (net.unix.max_dgram_qlen), and a loaded machine's
  // journald may read none of a burst of starts and ends in time, which the
  // agent would then count as dropped.
  TempFolder out;
  const int status = RunInChild(out.path(), [&] { return RunAgentsInPrivateJournal(out.path(), scene); });
  // Whatever still waits for a release ends now.
  for (const char* name : {"running", "upgrade", "outlive"}) Touch(scene.root() + "/release-" + name);
  if (NoPrivateNamespace(status))
    GTEST_SKIP() << "no private mount namespace here (step " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFEXITED(status)) << "the namespace's process was killed";
  const std::string all = ReadWholeFile(out.path() + "/all.json");
  ASSERT_EQ(WEXITSTATUS(status), 0) << all;

  const std::vector<std::string> entries = Lines(all);
  const std::string agentPid = ReadWholeFile(out.path() + "/agent-pid");
  // The pid of each job's first start, by the first agent.
  std::map<std::string, std::string> firstPid;
  for (const std::string& start : EntriesWith(entries, "started job "))
    if (FieldOf(start, "_PID") == agentPid)
      firstPid.emplace(FieldOf(start, "PENDREL_JOB"), FieldOf(start, "PENDREL_PID"));
  ASSERT_EQ(firstPid.size(), 7u) << all;
  const auto endsOf = [&](const std::string& job, const std::string& pid) {
    std::vector<std::string> ends;
    for (const std::string& end : EntriesWith(entries, "job " + job + " (pid " + pid + ") ")) ends.push_back(end);
    return ends;
  };

  const struct {
    const char* job;
    const char* priority;
    const char* words;  // after "job NAME (pid N) ", before " after"
    const char* exitStatus;
    const char* signal;
  } cases[] = {
      {"ok", "6", "ended: exit status 0", "0", ""},
      {"three", "4", "failed: exit status 3", "3", ""},
      {"max", "4", "failed: exit status 255", "255", ""},
      {"killed", "4", "failed: killed by signal 9 \\(SIGKILL\\)", "", "9"},
      {"upgrade", "6", "ended: exit status 0", "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    const std::string pid = firstPid.at(c.job);
    const std::vector<std::string> ends = endsOf(c.job, pid);
    ASSERT_EQ(ends.size(), 1u) << all;
    const std::string& end = ends.front();
    // The time as people read it: "12.4 s", "3 min 20 s", "3 h 5 min".
    EXPECT_TRUE(std::regex_match(FieldOf(end, "MESSAGE"),
                                 std::regex("job " + std::string(c.job) + " \\(pid " + pid + "\\) " + c.words +
                                            " after ([0-9]+(\\.[0-9])? s|[0-9]+ min [0-9]+ s|[0-9]+ h [0-9]+ min)")))
        << FieldOf(end, "MESSAGE");
    EXPECT_EQ(FieldOf(end, "PRIORITY"), c.priority);
    EXPECT_EQ(FieldOf(end, "PENDREL_JOB"), c.job);
    EXPECT_EQ(FieldOf(end, "PENDREL_PID"), pid);
    EXPECT_EQ(FieldOf(end, "PENDREL_SCHEDULE"), scene.schedulePath());
    EXPECT_EQ(FieldOf(end, "PENDREL_EXIT_STATUS"), c.exitStatus);
    EXPECT_EQ(FieldOf(end, "PENDREL_SIGNAL"), c.signal);
    EXPECT_FALSE(FieldOf(end, "PENDREL_DURATION_USEC").empty());
    EXPECT_FALSE(FieldOf(end, "MESSAGE_ID").empty());
    // Logged by the agent that started it: the same process, before or
    // after its upgrade.
    EXPECT_EQ(FieldOf(end, "_PID"), agentPid);
  }
  // Across the upgrade: ended after the second start of the agent, timed
  // from its start before it.
  const std::string upgradeEnd = endsOf("upgrade", firstPid.at("upgrade")).at(0);
  const std::vector<std::string> agentStarts = EntriesWith(entries, "agent started ");
  ASSERT_GE(agentStarts.size(), 2u);
  EXPECT_GT(std::stoll(FieldOf(upgradeEnd, "__REALTIME_TIMESTAMP")),
            std::stoll(FieldOf(agentStarts[1], "__REALTIME_TIMESTAMP")));
  EXPECT_GT(std::stoll(FieldOf(upgradeEnd, "PENDREL_DURATION_USEC")),
            std::stoll(FieldOf(agentStarts[1], "__REALTIME_TIMESTAMP")) -
                std::stoll(FieldOf(EntriesWith(entries, "started job upgrade ").at(0), "__REALTIME_TIMESTAMP")));

  // Still running at the second tick: the start said so, and no end came
  // while its agent lived.
  std::vector<std::string> overlaps;
  for (const std::string& start : EntriesWith(entries, "started job running "))
    if (!FieldOf(start, "PENDREL_RUNNING_PID").empty()) overlaps.push_back(start);
  ASSERT_FALSE(overlaps.empty()) << all;
  EXPECT_EQ(FieldOf(overlaps[0], "PENDREL_RUNNING_PID"), firstPid.at("running"));
  EXPECT_TRUE(std::regex_search(
      FieldOf(overlaps[0], "MESSAGE"),
      std::regex("; its run from [0-9]{2}:[0-9]{2} \\(pid " + firstPid.at("running") + "\\) is still running$")));
  EXPECT_TRUE(endsOf("running", firstPid.at("running")).empty());
  // Only jobs end: the upgrade's check of the new executable (its
  // --version, a child of the agent too) is never logged as a job.
  std::set<std::string> startedPids;
  for (const std::string& start : EntriesWith(entries, "started job "))
    startedPids.insert(FieldOf(start, "PENDREL_PID"));
  for (const std::string& entry : entries)
    if (FieldOf(entry, "MESSAGE").rfind("job ", 0) == 0) {
      EXPECT_TRUE(startedPids.count(FieldOf(entry, "PENDREL_PID"))) << FieldOf(entry, "MESSAGE");
    }
  // Outlived: released after its agent ended; no agent logs its end.
  EXPECT_TRUE(endsOf("outlive", firstPid.at("outlive")).empty()) << all;
  // Nothing went wrong on the way.
  for (const std::string& entry : entries)
    if (FieldOf(entry, "SYSLOG_IDENTIFIER") == "Pendrel") {
      EXPECT_THAT(FieldOf(entry, "MESSAGE"), Not(HasSubstr("error")));
    }
}

}  // namespace
