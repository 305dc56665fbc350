// The log on Linux: the journal's native interface when standard error is the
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
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

namespace platform {

namespace {

using detail::UniqueFd;

std::function<void(const LogRecord&)>& captureSink() {
  static std::function<void(const LogRecord&)> sink;
  return sink;
}

const char* programName() {
#if defined(__GLIBC__)
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

/// The message as one line: line breaks become spaces, other controls are
/// escaped.
std::string messageLine(std::string_view message) {
  std::string line(message);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return escapeControls(line);
}

// Standard error --------------------------------------------------------------

/// "2024-05-01 10:00:01.042 name[pid] message\n"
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
  text += '\n';
  return text;
}

enum class Sent { whole, part, full, nowhere };

/// Writes standard error without ever waiting for its reader.
///
/// A pipe or terminal is written through a descriptor of its own, opened
/// anew with O_NONBLOCK (through /proc/self/fd/2): setting O_NONBLOCK on
/// descriptor 2 itself would change the stream that the jobs inherit too. A
/// socket is sent to with MSG_DONTWAIT. A regular file never keeps a writer
/// waiting for a reader, and is written as it is.
///
/// A pipe takes a line of up to PIPE_BUF bytes whole or not at all; a longer
/// line, or any line into a stream socket, may go in part: the rest is kept
/// and goes first at the next line.
class StandardError {
public:
  void write(std::string_view line) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return;  // closed: nowhere to report
    if (st.st_dev != dev_ || st.st_ino != ino_) {
      // Another stream than before: what was kept for the old one is moot.
      own_.reset();
      ownFailed_ = false;
      pending_.clear();
      dropped_ = 0;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    if (!pending_.empty()) {
      std::string rest = std::exchange(pending_, {});
      const Sent sent = send(st, rest);
      if (sent == Sent::full) pending_ = std::move(rest);
      if (sent == Sent::full || sent == Sent::part) {
        ++dropped_;  // this line: the stream is still busy with the last one
        return;
      }
    }
    if (dropped_ > 0) {
      const std::string note =
          standardErrorLine("error: " + std::to_string(dropped_) + " log lines were dropped: standard error was full");
      const Sent sent = send(st, note);
      if (sent == Sent::full) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
      if (sent == Sent::part) {
        ++dropped_;  // the line waits behind the note's rest
        return;
      }
    }
    if (send(st, line) == Sent::full) ++dropped_;
  }

private:
  /// Sends `text`, keeping an unsent rest in pending_.
  Sent send(const struct stat& st, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = writeSome(st, text.substr(done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (done == 0) return Sent::full;
        pending_.assign(text.substr(done));
        return Sent::part;
      }
      return Sent::nowhere;  // EPIPE, EBADF, EIO...: nowhere left to report
    }
    return Sent::whole;
  }

  ssize_t writeSome(const struct stat& st, std::string_view text) {
    if (S_ISSOCK(st.st_mode)) return ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return ::write(STDERR_FILENO, text.data(), text.size());
    if (!own_ && !ownFailed_) {
      own_ = UniqueFd(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      ownFailed_ = !own_;  // no /proc, or a pipe without reader (ENXIO)
    }
    if (own_) return ::write(own_.get(), text.data(), text.size());
    // Without a descriptor of our own: write only what the stream says it
    // takes now.
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) {
      errno = (out.revents & (POLLERR | POLLHUP | POLLNVAL)) ? EPIPE : EAGAIN;
      return -1;
    }
    return ::write(STDERR_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
  }

  UniqueFd own_;
  bool ownFailed_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string pending_;
  unsigned long long dropped_ = 0;
};

// syslog ----------------------------------------------------------------------

/// syslog(3) sends on a blocking socket: a log daemon that stops reading
/// would stop the agent. This sends the same datagram, "<priority>Mmm dd
/// hh:mm:ss name[pid]: message" as RFC 3164 has it, on a non-blocking socket;
/// what the daemon cannot take now is lost.
class Syslog {
public:
  void write(LogPriority priority, std::string_view line) {
    const int level = priority == LogPriority::error ? LOG_ERR : LOG_INFO;
    const std::string datagram = "<" + std::to_string(LOG_USER | level) + ">" + stamp() + ' ' + programName() + '[' +
                                 std::to_string(::getpid()) + "]: " + std::string(line);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_ && !connect()) return;
      if (::send(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
      // The daemon went away or was restarted: connect anew once.
      if (errno != ECONNREFUSED && errno != ENOTCONN && errno != EDESTADDRREQ) return;
      fd_.reset();
    }
  }

private:
  bool connect() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, _PATH_LOG);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    fd_ = std::move(fd);
    return true;
  }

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

  UniqueFd fd_;
};

// The journal -----------------------------------------------------------------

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

/// The lowest descriptor number not in use, which the next socket() takes.
int lowestFreeDescriptor() {
  const int probe = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) {
    // Descriptor 0 itself may be the free one.
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return null.get();
  }
  ::close(probe);
  return probe;
}

bool isDatagramSocket(int fd) {
  int type = 0, domain = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  return type == SOCK_DGRAM && domain == AF_UNIX;
}

/// Whether the journal takes a datagram now: a socket connected to it polls
/// writable only while journald's queue has room.
bool journalTakesADatagramNow() {
  UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/journal/socket");
  // No journal listening: libsystemd's send fails at once, without waiting.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return true;
  pollfd out{probe.get(), POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
}

/// Lines to the journal through sd_journal_sendv.
///
/// libsystemd opens one datagram socket at its first send, keeps it for the
/// life of the process and sends on it without MSG_DONTWAIT: a journald that
/// stops reading would block the sender once its queue is full. So the first
/// send goes only when a probe finds room in journald's queue, and right
/// after it the socket that libsystemd made (the lowest free descriptor,
/// taken by its socket() call) is switched to O_NONBLOCK. From then on a full
/// queue makes a send fail with EAGAIN at once: the line is dropped and
/// counted, and the count goes out before the next line that gets through.
class Journal {
public:
  void write(LogPriority priority, std::string_view message, const LogFields& fields) {
    if (dropped_ > 0) {
      const std::string note = "error: " + std::to_string(dropped_) + " log lines were dropped: the journal was full";
      if (!send(LogPriority::error, note, {})) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    if (!send(priority, message, fields)) ++dropped_;
  }

private:
  bool send(LogPriority priority, std::string_view message, const LogFields& fields) {
    std::vector<std::string> entries;
    entries.push_back("MESSAGE=" + std::string(message));
    entries.push_back(priority == LogPriority::error ? "PRIORITY=3" : "PRIORITY=6");
    if (!fields.job.empty()) entries.push_back("PENDREL_JOB=" + std::string(fields.job));
    if (!fields.schedule.empty()) entries.push_back("PENDREL_SCHEDULE=" + std::string(fields.schedule));
    if (fields.pid > 0) entries.push_back("PENDREL_PID=" + std::to_string(fields.pid));
    std::vector<iovec> vector;
    for (std::string& entry : entries) vector.push_back(iovec{entry.data(), entry.size()});

    if (!nonBlocking_) {
      if (!journalTakesADatagramNow()) return false;
      const int expected = lowestFreeDescriptor();
      const int result = ::sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
      if (expected >= 0 && isDatagramSocket(expected)) {
        const int flags = ::fcntl(expected, F_GETFL);
        nonBlocking_ = flags >= 0 && ::fcntl(expected, F_SETFL, flags | O_NONBLOCK) == 0;
      }
      return result >= 0;
    }
    return ::sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0;
  }

  bool nonBlocking_ = false;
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

void log(LogPriority priority, std::string_view message, const LogFields& fields) {
  const std::string line = messageLine(message);
  if (auto& sink = captureSink()) {
    sink(LogRecord{priority, line, std::string(fields.job), std::string(fields.schedule), fields.pid});
    return;
  }
  if (standardErrorIsJournal()) {
    journal().write(priority, line, fields);
    return;
  }
  systemLog().write(priority, line);
  standardError().write(standardErrorLine(line));
}

void log(std::string_view message) { log(LogPriority::error, message); }

LogCapture::LogCapture(std::function<void(const LogRecord&)> sink) { captureSink() = std::move(sink); }

LogCapture::LogCapture(std::function<void(std::string_view)> sink)
    : LogCapture([sink = std::move(sink)](const LogRecord& record) {
        if (record.priority == LogPriority::error) sink(record.message);
      }) {}

LogCapture::~LogCapture() { captureSink() = nullptr; }

}  // namespace platform
