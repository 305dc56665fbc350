/*
 * Starts an executable in a forked child, follows it by process ID and turns the files it leaves
 * into vectors for a test. The destructor and exitStatus(), which alive() relies on, both reap the
 * child, and status_ tells the one that the other has done so. The waiting functions all end in
 * the polling loop of WaitFor().
 */
#include "tests/support/AgentProcess.h"

#include "tests/support/TempHome.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace testing_support {

AgentProcess::AgentProcess(const std::string& executable, const std::string& workingFolder, std::optional<uid_t> runAs,
                           const std::function<void()>& inChild)
    : stderrPath_(workingFolder + "/agent.stderr") {
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves by _exit, so that the test's copied stdio buffers and exit handlers don't
    // run twice. A test tells the failures apart by code: 126 for folder or streams, 125 for the
    // change of user, 127 for exec.
    if (::chdir(workingFolder.c_str()) != 0) ::_exit(126);
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int null = ::open("/dev/null", O_RDWR);
    if (err < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    // The group first: once the user has changed, it may no longer be set.
    if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0)) ::_exit(125);
    // This runs with the rights of runAs already in force, and may still replace the streams set
    // above.
    if (inChild) inChild();
    ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

AgentProcess::~AgentProcess() {
  // Once status_ is set the child has been reaped, and its process ID may belong to another
  // process by now.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  // 100 rounds of 10 ms give the child about a second to end on SIGTERM.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool AgentProcess::alive() const { return pid_ > 0 && !exitStatus(); }

std::optional<int> AgentProcess::exitStatus() const {
  // waitpid, not kill(0): a zombie still answers kill.
  int status = 0;
  // waitpid hands out a child's status only once, so it is kept for later calls.
  if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return status_;
}

std::vector<std::string> AgentProcess::logLines() const {
  std::vector<std::string> errors;
  for (std::string& line : allLogLines())
    if (line.rfind("error", 0) == 0) errors.push_back(std::move(line));
  return errors;
}

std::vector<std::string> AgentProcess::allLogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadWholeFile(stderrPath_));
  // With process ID 4321, "... [4321] error when" becomes "error when"; a line without the marker
  // is kept whole.
  const std::string marker = "[" + std::to_string(pid_) + "] ";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(marker);
    lines.push_back(at == std::string::npos ? line : line.substr(at + marker.size()));
  }
  return lines;
}

std::vector<ReportedStart> ReadReportedStarts(const std::string& reportPath) {
  std::vector<ReportedStart> starts;
  std::istringstream in(ReadWholeFile(reportPath));
  ReportedStart current;
  for (std::string line; std::getline(in, line);) {
    // Cuts at the first '=' only: "env=A=B" gives "A=B". Without any '=', npos + 1 wraps to 0 and
    // the whole line remains.
    const std::string value = line.substr(line.find('=') + 1);
    if (line.rfind("argv[", 0) == 0)
      current.argv.push_back(value);
    else if (line.rfind("env=", 0) == 0)
      current.env.push_back(value);
    else if (line.rfind("fd=", 0) == 0)
      current.fds.push_back(value);
    else if (line.rfind("sigign=", 0) == 0)
      current.ignoredSignals = value;
    else if (line == "end")
      starts.push_back(std::exchange(current, ReportedStart{}));
  }
  // A report still lacking its "end" line stays in current and is left out, so the file can be
  // polled while it grows.
  return starts;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so even a zero timeout checks the condition once.
  return condition();
}

bool WaitUntilBlockedIn(pid_t pid, const std::vector<long>& numbers, std::chrono::milliseconds timeout) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return WaitFor(
      [&] {
        // The state follows the last ')' of /proc/<pid>/stat: "S" for a
        // sleep that a signal may end; /proc/<pid>/syscall names the call.
        const std::string stat = ReadWholeFile(proc + "/stat");
        // The process name stands in parentheses and may contain ')' itself, hence the search from
        // the end.
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.compare(paren, 3, ") S") != 0) return false;
        std::ifstream in(proc + "/syscall");
        long number = -1;
        // For a running process the file holds the word "running", so reading a number fails and
        // the answer is false.
        return in >> number && std::find(numbers.begin(), numbers.end(), number) != numbers.end();
      },
      timeout);
}

bool WaitForIdle(pid_t pid, std::chrono::milliseconds timeout) {
  // Some architectures have no poll system call, and there the C library's poll() enters ppoll.
  return WaitUntilBlockedIn(pid,
                            {
#ifdef SYS_poll
                                SYS_poll,
#endif
                                SYS_ppoll},
                            timeout);
}

bool WaitForLockWait(pid_t pid, std::chrono::milliseconds timeout) {
  return WaitUntilBlockedIn(pid, {SYS_flock}, timeout);
}

}  // namespace testing_support
