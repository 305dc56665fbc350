// The log: one line per message to the system log (syslog) and to standard
// error, each with a time stamp, the process name and the process ID.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

/// log - Writes `message` as one line. A line break inside the message is
/// written as a space so that one message stays one line.
/// Notes: never blocks for long (syslog is connectionless); never fails.
void log(std::string_view message);

/// While a LogCapture lives, messages go to its sink instead of the system
/// log and standard error. Meant for tests; captures do not nest.
class LogCapture {
public:
  explicit LogCapture(std::function<void(std::string_view)> sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace platform
