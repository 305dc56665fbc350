#include "platform/InstanceLock.h"

#include "platform/SystemError.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Each attempt follows a change that someone else made at the path; only a
// path that keeps changing under the claimant's hands runs out of them.
constexpr int kAttempts = 16;

int flockRetrying(int fd, int operation) {
  int result;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::string& path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Result<detail::UniqueFd> file = detail::openOwnFile(path, "a lock file");
    if (!file) return file.error();
    if (flockRetrying(file->get(), LOCK_EX | LOCK_NB) != 0) return detail::systemError("flock", path);
    InstanceLock lock(file->release());
    // Whoever removed or replaced the file while this one opened it has left
    // other claimants a new file to lock: a lock on the old one would exclude
    // none of them.
    if (!lock.isAt(path)) continue;
    // Only a courtesy to whoever finds the lock taken: a failed write leaves
    // the lock held all the same.
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)(::pwrite(lock.fd_, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) &&
           ::ftruncate(lock.fd_, static_cast<off_t>(pid.size())) == 0);
    return lock;
  }
  return Error{"the lock file " + path + " kept changing", ESTALE};
}

bool InstanceLock::noLocksHere(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS; }

std::optional<pid_t> InstanceLock::recordedHolder(const std::string& path) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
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

bool InstanceLock::isAt(const std::string& path) const {
  struct stat held {
  }, named{};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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
