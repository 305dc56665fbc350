// The log: one line per message to the system log (syslog) and to standard
// error, each with a time stamp, the process name and the process ID.
//
// syslog gets the message at LOG_ERR under LOG_USER, tagged with the program
// name and PID. Standard error gets
//   "YYYY-MM-DD HH:MM:SS.mmm <name>[<pid>] <message>\n"
// in local time, in one write(). When standard error is itself a stream into
// the systemd journal (JOURNAL_STREAM names it), only standard error is
// written, since syslog would bring each line to the journal a second time.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

/// log - Writes `message` as one line. A line break inside the message is
/// written as a space so that one message stays one line.
/// Notes: never blocks for long (syslog is connectionless); never fails.
void log(std::string_view message);

/// While a LogCapture lives, messages go to its sink instead of the system
/// log and standard error: the message alone, line breaks already turned
/// into spaces, without time stamp or name. Meant for tests; captures do not
/// nest (a second capture replaces the first, and either one's end ends both).
class LogCapture {
public:
  explicit LogCapture(std::function<void(std::string_view)> sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace platform
