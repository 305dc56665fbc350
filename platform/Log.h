// The log: one line per message, at a priority, with optional structured
// fields.
//
// Where a line goes:
// - When standard error is a stream into the systemd journal (JOURNAL_STREAM
//   names it), the line goes to the journal as one datagram of its native
//   protocol on /run/systemd/journal/socket: PRIORITY (3 error, 4 warning, 6 info),
//   SYSLOG_IDENTIFIER (the program name), MESSAGE (the message alone: the
//   journal stamps time and PID itself) and the fields given, in their
//   order, but those whose value is empty. Nothing goes to standard error or
//   syslog, which would bring the line a second time.
// - Otherwise, and whenever the journal's socket refuses a line (none there,
//   nobody listening, a line too big for a datagram), to syslog (LOG_ERR, LOG_WARNING or LOG_INFO under LOG_USER,
//   tagged with the program name and PID) and to standard error as
//     "YYYY-MM-DD HH:MM:SS.mmm <name>[<pid>] <message>\n"
//   in local time, in one write of at most PIPE_BUF bytes (a longer line is
//   cut). The fields are not shown there: the message names what matters.
//
// Logging never blocks. A line that the journal's full queue or a full
// standard error cannot take now is dropped and counted, and the count goes
// out as a line of its own ("error: N log lines were dropped: ...") before
// the next line that goes there; a count that the journal holds when its
// socket goes away goes out with the line that falls back. A standard error
// that leads nowhere (closed, a pipe without reader) counts lines that no
// one will read. The syslog socket is written without waiting too; what a
// stuck syslog daemon cannot take is lost to it, not to standard error.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class LogPriority {
  error,    // "error..." lines: something failed
  warning,  // what the agent could not do though nothing failed, such as a due minute no tick evaluated
  info,     // what the agent did, such as starting a job
};

/// One structured field of a line: a name as the journal's native protocol
/// takes it (capitals, digits and '_', not beginning with '_') and its value.
struct LogField {
  std::string name;
  std::string value;
};

/// log - Writes `message` as one line at `priority`. A line break inside the
/// message is written as a space so that one message stays one line; other
/// control characters are escaped as outsideText() does.
/// Notes: never blocks and never fails. A write into a pipe whose reader
/// has gone raises SIGPIPE, which prepareProcess() ignores.
void log(LogPriority priority, std::string_view message, std::span<const LogField> fields = {});

/// log - An error line without fields.
void log(std::string_view message);

/// The most bytes of one outside text that a log line takes.
inline constexpr std::size_t kMaxOutsideText = 256;

/// outsideText - `text` from outside the agent (a job name, a path, a reason
/// that holds one), made fit for a log line and told apart from every other:
/// escapeUnambiguously (controls and bytes that are not UTF-8 as \xNN, bidi
/// and zero-width characters as \uNNNN, a backslash as \\), and a text
/// longer than kMaxOutsideText bytes keeps its first 192 and last 64 bytes
/// (at character boundaries) around a marker that says how many were cut
/// and gives the FNV-1a 64 digest of the whole text.
///   "a" ESC "[2Jb"          => "a\x1b[2Jb"
///   "a\x1b" (4 characters)  => "a\\x1b"
///   5,000 times "x"        => 192 "x", "...[4744 bytes cut, FNV-1a 0123456789abcdef]...", 64 "x"
std::string outsideText(std::string_view text);

/// One line as a LogCapture sees it.
struct LogRecord {
  LogPriority priority;
  std::string message;  // line breaks already turned into spaces
  std::vector<LogField> fields{};

  /// field - The value of the field named `name`; "" when the line has none.
  std::string_view field(std::string_view name) const;
};

/// While a LogCapture lives, lines go to its sink instead of the system log,
/// the journal and standard error. Meant for tests; captures do not nest (a
/// second capture replaces the first, and either one's end ends both).
class LogCapture {
public:
  /// The whole line: priority, message and fields.
  explicit LogCapture(std::function<void(const LogRecord&)> sink);
  /// The messages of error lines alone, without time stamp, name or fields.
  explicit LogCapture(std::function<void(std::string_view)> sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

/// Where the log's datagrams go.
struct LogSockets {
  std::string journal = "/run/systemd/journal/socket";
  std::string syslog = "/dev/log";
};

/// While a LogSocketOverride lives, journal and syslog datagrams go to the
/// sockets it names instead of the system's. Meant for tests; overrides do not
/// nest.
class LogSocketOverride {
public:
  explicit LogSocketOverride(LogSockets sockets);
  ~LogSocketOverride();
  LogSocketOverride(const LogSocketOverride&) = delete;
  LogSocketOverride& operator=(const LogSocketOverride&) = delete;

private:
  LogSockets saved_;
};

}  // namespace platform
