// The log on Linux: syslog(3) plus a time-stamped line on standard error.
#include "platform/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {

std::function<void(std::string_view)>& captureSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

const char* programName() {
#if defined(__GLIBC__)
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

std::string oneLine(std::string_view message) {
  std::string line(message);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

/// systemd hands a service a stream into the journal as standard error and
/// names it in JOURNAL_STREAM; syslog reaches the journal too, so writing to
/// both would record every message twice.
bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

void writeToSyslog(const std::string& line) {
  // openlog keeps the pointer; program_invocation_short_name lives as long as
  // the process.
  static const bool opened = (::openlog(programName(), LOG_PID, LOG_USER), true);
  (void)opened;
  ::syslog(LOG_ERR, "%s", line.c_str());
}

/// "2024-05-01 10:00:01.042 name[pid] message\n"
std::string standardErrorLine(const std::string& line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // localtime_r alone keeps the zone it first saw; tzset() follows TZ.
  ::tzset();
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[64];
  std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03ld", now.tv_nsec / 1'000'000);
  return std::string(stamp) + ' ' + programName() + '[' + std::to_string(::getpid()) + "] " + line + '\n';
}

/// One write() keeps the line whole when other processes share the stream.
void writeToStandardError(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void log(std::string_view message) {
  std::string line = oneLine(message);
  if (auto& sink = captureSink()) {
    sink(line);
    return;
  }
  if (!standardErrorIsJournal()) writeToSyslog(line);
  writeToStandardError(standardErrorLine(line));
}

LogCapture::LogCapture(std::function<void(std::string_view)> sink) { captureSink() = std::move(sink); }

LogCapture::~LogCapture() { captureSink() = nullptr; }

}  // namespace platform
