#include "platform/InstanceLock.h"

#include "platform/Log.h"
#include "platform/SystemError.h"

#include <cerrno>
#include <optional>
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

// Never through a link; non-blocking, so that a FIFO put at the path
// between a look and the open cannot stall it; never a controlling terminal.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int flockRetrying(int fd, int operation) {
  int result;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

/// What stands at the path, in the words of the refusal.
const char* kindOf(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "a folder";
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISREG(status.st_mode)) return "another user's file";
  return "a device";
}

/// `path` as one shell word without a backslash, which the log would
/// double: in single quotes, else (it holds one) in double quotes when
/// nothing in it is special there; nullopt when neither reads it back.
std::optional<std::string> shellWord(const std::string& path) {
  if (path.find('\'') == std::string::npos) return "'" + path + "'";
  if (path.find_first_of("\"$`\\!") == std::string::npos) return "\"" + path + "\"";
  return std::nullopt;
}

/// Refuses what is not a regular file of the caller's own, naming it and
/// how to clear the way: only the user (or root) can have put it in the
/// user's own folder, and only they know what it is for. The command is
/// one to paste as the log shows it: quoted for the shell, and left out
/// when the log would escape or cut it (outsideText), which would make it
/// another.
Result<void> refuseUnlessLockFile(const struct stat& status, const std::string& path) {
  if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) return {};
  const std::string refusal = path + " is " + kindOf(status) + ", not a lock file: remove it";
  const std::optional<std::string> word = shellWord(path);
  const std::string withCommand = word ? refusal + " (rm -r -- " + *word + ")" : refusal;
  return Error{outsideText(withCommand) == withCommand ? withCommand : refusal, EEXIST};
}

/// Opens the lock file at `path`, creating it when missing.
Result<detail::UniqueFd> openLockFile(const std::string& path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    detail::UniqueFd file(::open(path.c_str(), kOpenFlags));
    if (!file && errno == ENOENT) {
      file = detail::UniqueFd(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600));
      if (!file && errno == EEXIST) continue;  // another claimant made it first
      // Exactly 0600 whatever the umask, so that the next claimant can open
      // it as this one did.
      if (file && ::fchmod(file.get(), 0600) != 0) return detail::systemError("chmod", path);
    }
    if (!file && errno == ENOENT) return detail::systemError("open", path);  // no folder
    if (!file) {
      struct stat seen {};
      // ELOOP (a link), ENXIO (a socket), EISDIR: say what stands there.
      if (::lstat(path.c_str(), &seen) == 0) {
        if (Result<void> refused = refuseUnlessLockFile(seen, path); !refused) return refused.error();
      }
      return detail::systemError("open", path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return detail::systemError("fstat", path);
    if (Result<void> refused = refuseUnlessLockFile(status, path); !refused) return refused.error();
    return file;
  }
  return Error{"the lock file " + path + " kept changing", ESTALE};
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::string& path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Result<detail::UniqueFd> file = openLockFile(path);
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
