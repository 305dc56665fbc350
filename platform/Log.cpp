// The log on Linux: the journal's native protocol when standard error is the
// journal, else syslog plus a time-stamped line on standard error. Nothing
// here waits: every descriptor is written without blocking.
#include "platform/Log.h"

#include "platform/SystemError.h"
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {

using detail::UniqueFd;

std::function<void(const LogRecord&)>& captureSink() {
  static std::function<void(const LogRecord&)> sink;
  return sink;
}

LogSockets& logSockets() {
  static LogSockets sockets;
  return sockets;
}

const char* programName() {
#if defined(__GLIBC__)
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

/// The syslog level of a priority, which is also the journal's PRIORITY.
int level(LogPriority priority) {
  return priority == LogPriority::error ? LOG_ERR : priority == LogPriority::warning ? LOG_WARNING : LOG_INFO;
}

/// The message as one line: line breaks become spaces, other controls are
/// escaped.
std::string messageLine(std::string_view message) {
  std::string line(message);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return escapeControls(line);
}

std::string droppedNote(unsigned long long dropped, std::string_view where) {
  return "error: " + std::to_string(dropped) + " log lines were dropped: " + std::string(where) + " was full";
}

// Standard error --------------------------------------------------------------

/// "2024-05-01 10:00:01.042 name[pid] message\n", at most PIPE_BUF bytes: a
/// longer line is cut at a character boundary and still ends with its line
/// break.
std::string standardErrorLine(std::string_view line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // localtime_r alone keeps the zone it first saw; tzset() follows TZ.
  ::tzset();
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[64];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03ld", now.tv_nsec / 1'000'000);
  std::string text = std::string(stamp) + ' ' + programName() + '[' + std::to_string(::getpid()) + "] ";
  text += line;
  if (text.size() >= PIPE_BUF) {
    std::size_t cut = PIPE_BUF - 1;
    for (int k = 0; k < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) --cut;
    text.resize(cut);
  }
  text += '\n';
  return text;
}

/// Writes standard error without ever waiting for its reader.
///
/// A pipe or terminal is written through a descriptor of its own, opened
/// anew with O_NONBLOCK (through /proc/self/fd/2): setting O_NONBLOCK on
/// descriptor 2 itself would change the stream that the jobs inherit too. A
/// socket is sent to with MSG_DONTWAIT. A regular file never keeps a writer
/// waiting for a reader, and is written as it is.
///
/// A line of at most PIPE_BUF bytes goes into a pipe whole or not at all. A
/// line that does not go whole is dropped and counted, and the count goes out
/// as a line of its own before the next line that goes.
class StandardError {
public:
  void write(std::string_view line) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return;  // closed: nowhere to report
    if (st.st_dev != dev_ || st.st_ino != ino_) {
      // Another stream than before: what the old one missed is moot.
      own_.reset();
      dropped_ = 0;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    if (dropped_ > 0) {
      if (!writeWhole(st, standardErrorLine(droppedNote(dropped_, "standard error")))) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    if (!writeWhole(st, line)) ++dropped_;
  }

private:
  bool writeWhole(const struct stat& st, std::string_view text) {
    ssize_t n = 0;
    do n = writeOnce(st, text);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
  }

  ssize_t writeOnce(const struct stat& st, std::string_view text) {
    if (S_ISSOCK(st.st_mode)) return ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return ::write(STDERR_FILENO, text.data(), text.size());
    // Without /proc, or a pipe without reader (ENXIO), there is no descriptor
    // to write without waiting: the line is counted, and the next one tries
    // to open it again.
    if (!own_) own_ = UniqueFd(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!own_) return -1;
    return ::write(own_.get(), text.data(), text.size());
  }

  UniqueFd own_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  unsigned long long dropped_ = 0;
};

// Datagrams: syslog and the journal ---------------------------------------------

enum class Sent {
  whole,
  full,     // the daemon's queue has no room now
  refused,  // nothing listens at the path, or the datagram is too big for it
};

/// A datagram socket of the log's own that sends to a socket path without
/// waiting. It stays unconnected and names the path at every send, so a
/// daemon restarted in between is reached without connecting anew.
class DatagramSocket {
public:
  Sent send(const std::string& path, std::string_view datagram) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Sent::refused;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (!fd_) fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return Sent::refused;
    for (;;) {
      if (::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0)
        return Sent::whole;
      if (errno == EINTR) continue;
      // ENOBUFS: the kernel found no memory for it now, which passes as a full queue does.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Sent::full;
      return Sent::refused;  // ENOENT, ECONNREFUSED, EMSGSIZE...
    }
  }

private:
  UniqueFd fd_;
};

/// syslog(3) sends on a blocking socket: a log daemon that stops reading
/// would stop the agent. This sends the same datagram, "<priority>Mmm dd
/// hh:mm:ss name[pid]: message" as RFC 3164 has it, without waiting; what
/// the daemon cannot take now is lost (standard error has the line too).
class Syslog {
public:
  void write(LogPriority priority, std::string_view line) {
    const std::string datagram = "<" + std::to_string(LOG_USER | level(priority)) + ">" + stamp() + ' ' +
                                 programName() + '[' + std::to_string(::getpid()) + "]: " + std::string(line);
    socket_.send(logSockets().syslog, datagram);
  }

private:
  /// "Dec  7 09:05:01" in local time, month names in English whatever the locale.
  static std::string stamp() {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    return text;
  }

  DatagramSocket socket_;
};

/// systemd hands a service a stream into the journal as standard error and
/// names it in JOURNAL_STREAM ("<device>:<inode>").
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

/// One entry of the journal's native protocol: a "NAME=value\n" line per
/// field; a value that holds a line break goes as "NAME\n", its length in 64
/// bits little-endian, the bytes and "\n".
class JournalEntry {
public:
  void add(std::string_view name, std::string_view value) {
    text_ += name;
    if (value.find('\n') == std::string_view::npos) {
      text_ += '=';
    } else {
      text_ += '\n';
      for (int byte = 0; byte < 8; ++byte)
        text_ += static_cast<char>((std::uint64_t{value.size()} >> (8 * byte)) & 0xFF);
    }
    text_ += value;
    text_ += '\n';
  }
  const std::string& text() const { return text_; }

private:
  std::string text_;
};

std::string journalEntry(LogPriority priority, std::string_view message, std::span<const LogField> fields) {
  JournalEntry entry;
  entry.add("PRIORITY", std::to_string(level(priority)));
  entry.add("SYSLOG_IDENTIFIER", programName());
  entry.add("MESSAGE", message);
  for (const LogField& field : fields)
    if (!field.value.empty()) entry.add(field.name, field.value);
  return entry.text();
}

/// Lines to the journal, one datagram each, never waiting: a line that
/// journald's full queue cannot take is dropped and counted, and the count
/// goes out ahead of the next line that gets through. An entry of this log
/// is a few kB at most (outside texts are cut to kMaxOutsideText), far below
/// the size of a datagram that the socket takes, so there is no second path
/// for big entries: one that is refused all the same goes out as outside
/// the journal.
class Journal {
public:
  /// write - Sends the line, or counts it when the queue is full. False when
  /// the journal refused it (no socket, nobody listening, too big): the line
  /// is the caller's to write elsewhere, and takeDropped() says what else is.
  bool write(LogPriority priority, std::string_view message, std::span<const LogField> fields) {
    if (dropped_ > 0) {
      const Sent sent = socket_.send(logSockets().journal,
                                     journalEntry(LogPriority::error, droppedNote(dropped_, "the journal"), {}));
      if (sent == Sent::refused) return false;
      if (sent == Sent::full) {
        ++dropped_;
        return true;
      }
      dropped_ = 0;
    }
    const Sent sent = socket_.send(logSockets().journal, journalEntry(priority, message, fields));
    if (sent == Sent::full) ++dropped_;
    return sent != Sent::refused;
  }

  /// The lines dropped and not yet reported, which the caller now reports.
  unsigned long long takeDropped() { return std::exchange(dropped_, 0); }

private:
  DatagramSocket socket_;
  unsigned long long dropped_ = 0;
};

StandardError& standardError() {
  static StandardError stream;
  return stream;
}

Syslog& systemLog() {
  static Syslog log;
  return log;
}

Journal& journal() {
  static Journal log;
  return log;
}

/// A line where there is no journal: syslog, and standard error with a time
/// stamp, name and pid of its own.
void writeOutsideTheJournal(LogPriority priority, std::string_view line) {
  systemLog().write(priority, line);
  standardError().write(standardErrorLine(line));
}

}  // namespace

std::string outsideText(std::string_view text) {
  if (text.size() <= kMaxOutsideText) return escapeUnambiguously(text);
  // Both ends tell the most (a path's file name, a reason after its path),
  // so the middle goes; neither cut splits a character. The digest of the
  // whole keeps two names that differ only in their middles apart, in the
  // journal's fields as on a reader's screen.
  const auto isContinuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t head = kMaxOutsideText * 3 / 4, tail = text.size() - kMaxOutsideText / 4;
  for (int k = 0; k < 3 && isContinuation(head); ++k) --head;
  for (int k = 0; k < 3 && tail < text.size() && isContinuation(tail); ++k) ++tail;
  std::uint64_t digest = 0xcbf29ce484222325u;  // FNV-1a, 64 bits
  for (const char c : text) digest = (digest ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return escapeUnambiguously(text.substr(0, head)) + "...[" + std::to_string(tail - head) + " bytes cut, FNV-1a " +
         hex + "]..." + escapeUnambiguously(text.substr(tail));
}

void log(LogPriority priority, std::string_view message, std::span<const LogField> fields) {
  const std::string line = messageLine(message);
  if (auto& sink = captureSink()) {
    sink(LogRecord{priority, line, {fields.begin(), fields.end()}});
    return;
  }
  if (standardErrorIsJournal()) {
    if (journal().write(priority, line, fields)) return;
    // No journal to take it: the line goes out as it would outside the
    // journal, after the count of those that the journal never took.
    if (const unsigned long long dropped = journal().takeDropped())
      writeOutsideTheJournal(LogPriority::error, droppedNote(dropped, "the journal"));
  }
  writeOutsideTheJournal(priority, line);
}

void log(std::string_view message) { log(LogPriority::error, message); }

std::string_view LogRecord::field(std::string_view name) const {
  for (const LogField& field : fields)
    if (field.name == name) return field.value;
  return {};
}

LogCapture::LogCapture(std::function<void(const LogRecord&)> sink) { captureSink() = std::move(sink); }

LogCapture::LogCapture(std::function<void(std::string_view)> sink)
    : LogCapture([sink = std::move(sink)](const LogRecord& record) {
        if (record.priority == LogPriority::error) sink(record.message);
      }) {}

LogCapture::~LogCapture() { captureSink() = nullptr; }

LogSocketOverride::LogSocketOverride(LogSockets sockets) : saved_(std::exchange(logSockets(), std::move(sockets))) {}

LogSocketOverride::~LogSocketOverride() { logSockets() = std::move(saved_); }

}  // namespace platform
