// Runs the real agent executable as a child of the test, with the test's
// environment (so a TempHome is in force), a working folder of the test's
// choosing and its standard error captured in a file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

class AgentProcess {
public:
  /// Starts `executable` in `workingFolder`; standard error goes to
  /// <workingFolder>/agent.stderr. With `runAs` (root only), the agent runs
  /// as that user ID and the group ID of the same number, so that root's
  /// tests can meet folders that the agent may not write.
  /// `inChild`, when given, runs in the child after its standard streams are
  /// set and just before exec: to hand the agent other descriptors or limits.
  AgentProcess(const std::string& executable, const std::string& workingFolder,
               std::optional<uid_t> runAs = std::nullopt, const std::function<void()>& inChild = {});
  /// Ends the agent (SIGTERM, then SIGKILL) and collects it.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() const;
  /// The wait status once the agent has ended (as waitpid gives it); nullopt
  /// while it runs.
  std::optional<int> exitStatus() const;

  /// The error lines logged so far, without time stamp, name and pid.
  std::vector<std::string> logLines() const;
  /// Every line logged so far (error and informational), likewise.
  std::vector<std::string> allLogLines() const;

private:
  pid_t pid_ = -1;
  std::string stderrPath_;
  mutable std::optional<int> status_;
};

/// One start of the stand-in main application (ReportChild), as it reported
/// it: argv (argv[0] included), environment entries and open descriptors,
/// with "\\" and line breaks still escaped.
struct ReportedStart {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<std::string> fds;
  std::string ignoredSignals;  // SigIgn of /proc/self/status, in hex
};

/// ReadReportedStarts - Every complete report in the file, in order; none
/// when the file is missing.
std::vector<ReportedStart> ReadReportedStarts(const std::string& reportPath);

/// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

/// WaitUntilBlockedIn - Waits until process `pid` sleeps in one of the system calls
/// `numbers` (SYS_...); false when it does not within `timeout`. A stopped
/// or runnable process is in none.
bool WaitUntilBlockedIn(pid_t pid, const std::vector<long>& numbers, std::chrono::milliseconds timeout);

/// WaitForIdle - Waits until process `pid` sits in poll() (the run loop's
/// wait for its next timer), which the agent reaches only once its tick is
/// over; false when it does not within `timeout`.
bool WaitForIdle(pid_t pid, std::chrono::milliseconds timeout);

/// WaitForLockWait - Waits until process `pid` sleeps in flock(), where an
/// agent waits while another agent of its schedule runs; false when it does
/// not within `timeout`.
bool WaitForLockWait(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace testing_support
