// Ends the test binary with a reason when a call hangs, instead of stalling
// the whole test run.
#pragma once

#include <csignal>

#include <unistd.h>

namespace testing_support {

class Watchdog {
public:
  explicit Watchdog(unsigned seconds) {
    struct sigaction action {};
    action.sa_handler = [](int) {
      const char text[] = "\nwatchdog: the test hung\n";
      (void)!::write(STDERR_FILENO, text, sizeof text - 1);
      ::_exit(3);
    };
    ::sigaction(SIGALRM, &action, &previous_);
    ::alarm(seconds);
  }
  ~Watchdog() {
    ::alarm(0);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

private:
  struct sigaction previous_ {};
};

}  // namespace testing_support
