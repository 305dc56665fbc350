// For tests and benchmarks that start real children without a run loop to
// collect them (RunLoop::watchChildEnds): the system discards each child's
// end at once, so that none lingers as a zombie into the next case.
#pragma once

#include <csignal>

#include <sys/wait.h>

namespace testing_support {

/// ReapChildrenAutomatically - SIGCHLD at its default with SA_NOCLDWAIT, and
/// the zombies that are there already collected. waitpid() then reports no
/// child's status: it fails with ECHILD once every child has ended.
inline void ReapChildrenAutomatically() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  action.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace testing_support
