// The log against real log daemons, each in a private mount namespace so
// that the machine's own are never touched (root only; skipped otherwise):
// - a systemd-journald of the test's own (tmpfs on /run, and on
//   /var/log/journal when there is one): the real agent runs with standard
//   error a stream into it, as a systemd unit has it (JOURNAL_STREAM
//   included), and journalctl reads what arrived; then the journald is
//   stopped and logging must not wait for it; then it ends and its socket
//   goes, and lines must fall back to standard error and syslog until it is
//   back;
// - a syslog daemon at /dev/log (tmpfs on /dev) that never reads.
#include "platform/Log.h"
#include "tests/support/AgentScene.h"
#include "tests/support/PrivateJournal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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

constexpr const char* kJournald = kJournaldPath;
constexpr const char* kJournalctl = kJournalctlPath;

/// Starts `argv` with standard output into `output` (when given); its pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output = {}) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!output.empty())
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Run(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = Spawn(argv, output);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
}

/// "<device>:<inode>" of a descriptor, as JOURNAL_STREAM names a stream.
std::string StreamId(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

/// The journal's entries as journalctl -o json gives them, one JSON object a line.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> entries;
  std::istringstream in(ReadWholeFile(path));
  for (std::string line; std::getline(in, line);) entries.push_back(line);
  return entries;
}

/// The entry whose MESSAGE begins with `message`; "" when none.
std::string EntryWithMessage(const std::vector<std::string>& entries, const std::string& message) {
  for (const std::string& entry : entries)
    if (entry.find("\"MESSAGE\":\"" + message) != std::string::npos) return entry;
  return {};
}

std::string Field(const std::string& name, const std::string& value) { return "\"" + name + "\":\"" + value + "\""; }

/// A datagram socket bound at `path` that nobody reads until asked; -1 on failure.
int BindDatagramSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

/// Every datagram queued at `fd`, one a line, into the file `path`.
void SaveDatagrams(int fd, const std::string& path) {
  std::ofstream received(path);
  char buffer[2048];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received << std::string(buffer, n) << '\n';
}

/// What runs inside the namespace: sets it up, starts journald, runs the
/// agent and then this process's own logging against a stopped journald,
/// and leaves journalctl's answers in `out`. Returns the exit status.
/// Whether process `pid` is stopped (state "T" after the last ')' of its stat).
bool JournaldStopped(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") T") == 0;
}

int RunInPrivateJournal(const std::string& out, Scene& scene) {
  pid_t journald = -1;
  const int started = StartPrivateJournald(journald, out + "/journald-pid");
  if (started == 10 || started == 11 || started == 12 || started == 13 || started == 14) return started;
  const bool listening = started == 0;
  // What journalctl reads of the journal so far holds `message`.
  const auto arrived = [&out](const std::string& message) {
    return WaitFor(
        [&] {
          Run({kJournalctl, "-D", "/run/log/journal", "-o", "cat", "--no-pager"}, out + "/so-far");
          return ReadWholeFile(out + "/so-far").find(message) != std::string::npos;
        },
        std::chrono::seconds(10));
  };
  int status = listening ? 0 : 15;

  if (status == 0) {
    // 1. The agent under a stream into the journal, as a systemd unit runs it.
    const int stream = ::sd_journal_stream_fd("Pendrel", LOG_INFO, 0);
    if (stream < 0) status = 16;
    if (status == 0) {
      ::setenv("JOURNAL_STREAM", StreamId(stream).c_str(), 1);
      scene.start(std::nullopt, [stream] { ::dup2(stream, STDERR_FILENO); });
      if (!WaitFor([&] { return scene.starts().size() == 1; }, std::chrono::seconds(10))) status = 17;
      // The tick's last line.
      if (status == 0 && !arrived("started job nightly")) status = 18;
      scene.agent.reset();
      ::close(stream);
    }
  }

  if (status == 0) {
    // 2. This process logs through the same interface while journald reads
    // nothing: every call must come back at once.
    const int stream = ::sd_journal_stream_fd("JournalTest", LOG_INFO, 0);
    ::dup2(stream, STDERR_FILENO);
    ::setenv("JOURNAL_STREAM", StreamId(STDERR_FILENO).c_str(), 1);
    platform::log(
        platform::LogPriority::warning,
        "missed job nightly: due 2 times from 2026-12-17 03:00 +0100 to 2026-12-18 03:00 +0100 while no tick ran "
        "(asleep)",
        std::vector<platform::LogField>{{"PENDREL_JOB", "nightly"},
                                        {"PENDREL_MISSED", "2"},
                                        {"PENDREL_MISSED_FIRST", "2026-12-17 03:00 +0100"},
                                        {"PENDREL_MISSED_LAST", "2026-12-18 03:00 +0100"},
                                        {"PENDREL_REASON", "asleep"}});
    platform::log(platform::LogPriority::info, "before journald stopped");
    ::kill(journald, SIGSTOP);
    // Unless it has stopped, the timing below proves nothing.
    if (!WaitFor([&] { return JournaldStopped(journald); }, std::chrono::seconds(10))) status = 23;
    ::alarm(20);  // a call that hangs ends this process, and the test fails
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) platform::log("error: line " + std::to_string(i) + " while journald is stopped");
    const auto took = std::chrono::steady_clock::now() - start;
    ::alarm(0);
    std::ofstream(out + "/stopped-ms") << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    ::kill(journald, SIGCONT);
    // Once journald has read its queue (it sleeps in its wait again), the
    // count of dropped lines goes out ahead of the next line.
    WaitUntilBlockedIn(journald, {SYS_epoll_wait, SYS_epoll_pwait}, std::chrono::seconds(10));
    platform::log(platform::LogPriority::info, "after journald went on");
    arrived("after journald went on");
  }

  if (status == 0) {
    // 3. Standard error is a file that JOURNAL_STREAM names, so that what
    // falls back to it shows; syslog is a socket of the test's own. Then
    // journald goes away and comes back.
    const int file = ::open((out + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    ::setenv("JOURNAL_STREAM", StreamId(STDERR_FILENO).c_str(), 1);
    platform::LogSockets sockets;
    sockets.syslog = out + "/syslog.socket";
    const int syslog = BindDatagramSocket(sockets.syslog);
    const platform::LogSocketOverride override(sockets);
    const platform::LogField fields[] = {{"PENDREL_JOB", "first\nsecond"}};
    platform::log(platform::LogPriority::info, "while journald runs", fields);
    if (syslog < 0) status = 19;
    if (status == 0 && !arrived("while journald runs")) status = 20;
    StopJournald(journald);
    platform::log("error: after journald stopped");  // its socket's file stays: refused
    fs::remove(kJournalSocket);
    platform::log("error: after its socket was removed");
    if (status == 0 && StartJournald(journald, out + "/journald-pid") != 0) status = 21;
    platform::log(platform::LogPriority::info, "journald is back");
    if (status == 0 && !arrived("journald is back")) status = 22;
    SaveDatagrams(syslog, out + "/syslog");
  }

  Run({kJournalctl, "-D", "/run/log/journal", "-o", "json", "--no-pager"}, out + "/all.json");
  Run({kJournalctl, "-D", "/run/log/journal", "-p", "err", "-o", "json", "--no-pager"}, out + "/errors.json");
  StopJournald(journald);
  return status;
}

class JournalTest : public SceneTest {};

TEST_F(JournalTest, LinesReachARealJournaldWithPriorityAndFieldsNeverWaitForItAndFallBackWhileItIsGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for journald needs root";
  if (!fs::exists(kJournald) || !fs::exists(kJournalctl)) GTEST_SKIP() << "systemd-journald or journalctl missing";

  Scene scene;
  WriteSchedule(scene.dataHome, ScheduleXml({
                                    {"broken", "* * * * *", std::nullopt},
                                    {"nightly", "* * * * *", std::vector<std::string>{"--nightly"}},
                                }));
  TempFolder out;
  const int status = RunInChild(out.path(), [&] { return RunInPrivateJournal(out.path(), scene); });
  if (NoPrivateNamespace(status))
    GTEST_SKIP() << "no private mount namespace here (step " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFEXITED(status)) << "the namespace's process was killed (a log call hung?)";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::vector<std::string> all = Entries(out.path() + "/all.json");
  const std::vector<std::string> errors = Entries(out.path() + "/errors.json");
  const std::string schedule = scene.schedulePath();

  // The error: priority 3, the message alone (no time stamp or name of the
  // agent's own), the job and schedule as fields; found by -p err.
  const std::string error = EntryWithMessage(all, "error in job broken: no command");
  ASSERT_FALSE(error.empty()) << ReadWholeFile(out.path() + "/all.json");
  EXPECT_THAT(error, HasSubstr(Field("MESSAGE", "error in job broken: no command")));
  EXPECT_THAT(error, HasSubstr(Field("PRIORITY", "3")));
  EXPECT_THAT(error, HasSubstr(Field("PENDREL_JOB", "broken")));
  EXPECT_THAT(error, HasSubstr(Field("PENDREL_SCHEDULE", schedule)));
  EXPECT_THAT(error, HasSubstr(Field("SYSLOG_IDENTIFIER", "Pendrel")));
  EXPECT_THAT(error, HasSubstr(Field("_TRANSPORT", "journal")));
  EXPECT_FALSE(EntryWithMessage(errors, "error in job broken: no command").empty());

  // The start: priority 6, job, schedule and pid; not an error.
  const std::string started = EntryWithMessage(all, "started job nightly (pid ");
  ASSERT_FALSE(started.empty());
  EXPECT_THAT(started, HasSubstr(Field("PRIORITY", "6")));
  EXPECT_THAT(started, HasSubstr(Field("PENDREL_JOB", "nightly")));
  EXPECT_THAT(started, HasSubstr(Field("PENDREL_SCHEDULE", schedule)));
  EXPECT_THAT(started, HasSubstr("\"PENDREL_PID\":\""));
  EXPECT_TRUE(EntryWithMessage(errors, "started job").empty());
  // The agent said that it started, before its tick.
  const std::string agentStarted = EntryWithMessage(all, "agent started (version ");
  EXPECT_THAT(agentStarted, HasSubstr(Field("PRIORITY", "6")));
  EXPECT_THAT(agentStarted, HasSubstr(Field("PENDREL_SCHEDULE", schedule)));
  // A missed job: priority 4, with its count, first and last minute and reason.
  const std::string missed = EntryWithMessage(all, "missed job nightly: due 2 times ");
  ASSERT_FALSE(missed.empty());
  EXPECT_THAT(missed, HasSubstr(Field("PRIORITY", "4")));
  EXPECT_THAT(missed, HasSubstr(Field("PENDREL_JOB", "nightly")));
  EXPECT_THAT(missed, HasSubstr(Field("PENDREL_MISSED", "2")));
  EXPECT_THAT(missed, HasSubstr(Field("PENDREL_MISSED_FIRST", "2026-12-17 03:00 +0100")));
  EXPECT_THAT(missed, HasSubstr(Field("PENDREL_MISSED_LAST", "2026-12-18 03:00 +0100")));
  EXPECT_THAT(missed, HasSubstr(Field("PENDREL_REASON", "asleep")));
  EXPECT_TRUE(EntryWithMessage(errors, "missed job").empty());
  // Nothing came a second time through standard error.
  for (const std::string& entry : all) EXPECT_THAT(entry, Not(HasSubstr(Field("_TRANSPORT", "stdout"))));

  // A stopped journald: 2,000 lines came back at once, the dropped ones were
  // counted, and the count reached the journal once it read again.
  // A sender that waited even 5 ms a line for the stopped journald would
  // take 10 s over the 2,000; one that does not takes milliseconds, or a
  // few seconds under the sanitizers on a loaded machine.
  const long stoppedMs = std::stol("0" + ReadWholeFile(out.path() + "/stopped-ms"));
  EXPECT_LT(stoppedMs, 10'000);
  EXPECT_FALSE(EntryWithMessage(all, "before journald stopped").empty());
  EXPECT_THAT(ReadWholeFile(out.path() + "/all.json"), HasSubstr("log lines were dropped: the journal was full"));
  EXPECT_FALSE(EntryWithMessage(all, "after journald went on").empty());

  // A value with a line break came whole, through the length form.
  EXPECT_THAT(EntryWithMessage(all, "while journald runs"), HasSubstr(Field("PENDREL_JOB", "first\\nsecond")));
  // While journald was gone, lines went to standard error and syslog, and
  // only there; once it was back, to the journal again.
  const std::string fellBack = ReadWholeFile(out.path() + "/stderr");
  const std::string syslog = ReadWholeFile(out.path() + "/syslog");
  for (const char* line : {"error: after journald stopped", "error: after its socket was removed"}) {
    SCOPED_TRACE(line);
    EXPECT_THAT(fellBack, HasSubstr(std::string("] ") + line + "\n"));
    EXPECT_THAT(syslog, ::testing::ContainsRegex(std::string("<11>[^\n]*]: ") + line + "\n"));
    EXPECT_TRUE(EntryWithMessage(all, line).empty());
  }
  EXPECT_EQ(std::count(fellBack.begin(), fellBack.end(), '\n'), 2) << fellBack;
  EXPECT_FALSE(EntryWithMessage(all, "journald is back").empty());
}

/// In a private mount namespace with a tmpfs on /dev: a syslog daemon at
/// /dev/log that never reads. Logs `lines` lines to it and to standard error
/// (a file), and leaves how long that took and the first datagrams in `out`.
int LogToAStuckSyslog(const std::string& out, int lines) {
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return 12;
  const int daemon = BindDatagramSocket("/dev/log");
  if (daemon < 0) return 14;
  const int err = ::open((out + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(err, STDERR_FILENO);
  ::unsetenv("JOURNAL_STREAM");

  ::alarm(20);  // a call that hangs ends this process, and the test fails
  const auto start = std::chrono::steady_clock::now();
  platform::log(platform::LogPriority::info, "started job a (pid 1)");
  for (int i = 1; i < lines; ++i) platform::log("error: line " + std::to_string(i));
  const auto took = std::chrono::steady_clock::now() - start;
  ::alarm(0);
  std::ofstream(out + "/took-ms") << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  SaveDatagrams(daemon, out + "/datagrams");
  return 0;
}

TEST(SyslogTest, AStuckSyslogDaemonNeverStopsTheLogAndGetsTheDecidedFormat) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for /dev/log needs root";
  TempFolder out;
  constexpr int kLines = 2000;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(LogToAStuckSyslog(out.path(), kLines));
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12)
    GTEST_SKIP() << "no private mount namespace here (step " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFEXITED(status)) << "the namespace's process was killed (a log call hung?)";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // As with a stopped journald: waiting 5 ms a line would take 10 s.
  EXPECT_LT(std::stol("0" + ReadWholeFile(out.path() + "/took-ms")), 10'000);
  // Every line still reached standard error, which takes them all.
  const std::string written = ReadWholeFile(out.path() + "/stderr");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), kLines);
  // The daemon got what fitted its queue: the first lines, each an RFC 3164
  // datagram at its priority (user.info 14, user.err 11).
  std::istringstream datagrams(ReadWholeFile(out.path() + "/datagrams"));
  std::vector<std::string> received;
  for (std::string line; std::getline(datagrams, line);) received.push_back(line);
  ASSERT_GE(received.size(), 2u);
  EXPECT_LT(received.size(), static_cast<std::size_t>(kLines));
  const std::string tag = std::string(program_invocation_short_name) + "\\[[0-9]+\\]: ";
  EXPECT_THAT(received[0], ::testing::MatchesRegex("<14>[A-Z][a-z][a-z] [ 1-3][0-9] [0-9:]{8} " + tag +
                                                   "started job a \\(pid 1\\)"));
  EXPECT_THAT(received[1],
              ::testing::MatchesRegex("<11>[A-Z][a-z][a-z] [ 1-3][0-9] [0-9:]{8} " + tag + "error: line 1"));
}

}  // namespace
