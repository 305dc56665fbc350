// Runs the real agent executable as a child of the test, with the test's
// environment (so a TempHome is in force), a working folder of the test's
// choosing and its standard error captured in a file.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

class AgentProcess {
public:
  /// Starts `executable` in `workingFolder`; standard error goes to
  /// <workingFolder>/agent.stderr.
  AgentProcess(const std::string& executable, const std::string& workingFolder);
  /// Ends the agent (SIGTERM, then SIGKILL) and collects it.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() const;

  /// The messages logged so far, without time stamp, name and pid.
  std::vector<std::string> logLines() const;

private:
  pid_t pid_ = -1;
  std::string stderrPath_;
};

/// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace testing_support
