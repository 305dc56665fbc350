#include "platform/InstanceLock.h"

#include "platform/SystemError.h"

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

Result<InstanceLock> InstanceLock::tryLock(const std::string& path) {
  // Non-blocking, so that a FIFO put at the path cannot stall the open.
  detail::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return detail::systemError("open", path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return detail::systemError("fstat", path);
  if (!S_ISREG(status.st_mode)) return detail::systemError("open", path, EINVAL);
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return detail::systemError("flock", path);

  // The pid is only a courtesy to whoever finds the lock taken: a failed
  // write leaves the lock held all the same.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return InstanceLock(fd.release());
}

std::optional<pid_t> InstanceLock::recordedHolder(const std::string& path) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  char text[32];
  const ssize_t got = ::pread(fd.get(), text, sizeof text, 0);
  if (got <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || pid <= 0 || end == text || (end != text + got && *end != '\n')) return std::nullopt;
  return pid;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
