#include "platform/InstanceLock.h"

#include "platform/SystemError.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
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

// A holder's note is a line of a few words (see InstanceLock::note).
constexpr std::size_t kMaxNote = 200;

// Never through a link; non-blocking, so that a FIFO put at the path
// between a look and the open cannot stall it; never a controlling terminal.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int flockRetrying(int fd, int operation) {
  int result;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

/// A file that can be a claimant's lock: claimants make nothing else.
bool isLockFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600;
}

/// Clears the entry `name` of `folder`, or gives a regular file of the
/// caller's own mode 0600; nothing when the entry is gone.
Result<void> clearEntry(int folder, const std::string& name, const std::string& path) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>() : detail::systemError("stat", path);
  if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) {
    // Maybe a holder's lock under a mode made by hand: replacing it would
    // let a second claimant lock a new file beside it.
    if ((status.st_mode & 07777) != 0600 && ::fchmodat(folder, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0)
      return detail::systemError("chmod", path);
    return {};
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) != 0) return detail::systemError("unlink", path);
    return {};
  }
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return detail::systemError("rmdir", path);
  // A folder with entries may hold something the user wants: kept, aside.
  const std::string aside = name + ".in-the-way-" + std::to_string(status.st_ino);
  if (::renameat(folder, name.c_str(), folder, aside.c_str()) != 0) return detail::systemError("rename", path);
  return {};
}

/// Takes the folder's own flock. Claimants hold it for a few calls; anyone
/// who can read the folder may hold it for ever, so this waits a moment,
/// never for good.
Result<void> lockFolder(int folder, const std::string& folderPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (flockRetrying(folder, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) return detail::systemError("flock", folderPath);
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return Error{"cannot clear the lock's way: " + folderPath + " stays locked by another process", EBUSY};
}

/// clearEntry under the folder's own flock. Claimants change the path only
/// here or by creating a missing file exclusively, so what this looks at
/// stays until it acts: it never removes a file that another claimant has
/// just put in place of what it saw.
Result<void> makeWay(int folder, const std::string& folderPath, const std::string& name, const std::string& path) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) return detail::systemError("fstat", folderPath);
  // Another user's folder is not ours to clear, and its owner could put
  // back at will whatever was cleared.
  if (status.st_uid != ::geteuid()) return Error{"cannot clear " + path + ": the folder is another user's", EPERM};
  if (Result<void> locked = lockFolder(folder, folderPath); !locked) return locked;
  Result<void> cleared = clearEntry(folder, name, path);
  (void)flockRetrying(folder, LOCK_UN);
  return cleared;
}

/// Opens the lock file `name` of `folder`, creating it or clearing the way
/// first as acquire() says.
Result<detail::UniqueFd> openLockFile(int folder, const std::string& folderPath, const std::string& name,
                                      const std::string& path) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat seen {};
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return detail::systemError("stat", path);
      detail::UniqueFd created(::openat(folder, name.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600));
      if (created) {
        // Exactly 0600 whatever the umask, so that the next claimant finds
        // a lock file and never a mode to repair.
        if (::fchmod(created.get(), 0600) != 0) return detail::systemError("chmod", path);
        return created;
      }
      if (errno == EEXIST) continue;  // another claimant made it first
      return detail::systemError("open", path);
    }
    if (!isLockFile(seen)) {
      if (Result<void> made = makeWay(folder, folderPath, name, path); !made) return made.error();
      continue;
    }
    detail::UniqueFd file(::openat(folder, name.c_str(), kOpenFlags));
    if (!file) {
      // Changed since the look: look again.
      if (errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO) continue;
      return detail::systemError("open", path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return detail::systemError("fstat", path);
    if (isLockFile(status)) return file;
  }
  return Error{"the lock file " + path + " kept changing", ESTALE};
}

}  // namespace

Result<InstanceLock> InstanceLock::acquire(const std::string& path, Wait wait) {
  const std::size_t slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    detail::UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return detail::systemError("open", folderPath);
    Result<detail::UniqueFd> file = openLockFile(folder.get(), folderPath, name, path);
    if (!file) return file.error();
    if (flockRetrying(file->get(), LOCK_EX | (wait == Wait::no ? LOCK_NB : 0)) != 0)
      return detail::systemError("flock", path);
    InstanceLock lock(file->release());
    // Whoever cleared or replaced the file while this one opened it or waited
    // for its holder has left other claimants a new file to lock: a lock on
    // the old one would exclude none of them.
    if (!lock.isAt(path)) continue;

    // The last holder's note goes on into this holder's file until it
    // writes one of its own. The pid is only a courtesy to whoever finds the
    // lock taken: a failed write leaves the lock held all the same.
    char text[kMaxNote + 32];
    const ssize_t got = ::pread(lock.fd_, text, sizeof text, 0);
    const std::string_view content(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (const std::size_t first = content.find('\n'); first != std::string_view::npos) {
      const std::string_view rest = content.substr(first + 1);
      if (const std::size_t end = rest.find('\n'); end != std::string_view::npos)
        lock.previousNote_ = rest.substr(0, end);
    }
    (void)lock.note(lock.previousNote_);
    return lock;
  }
  return Error{"the lock file " + path + " kept changing", ESTALE};
}

bool InstanceLock::note(std::string_view text) const {
  if (text.size() > kMaxNote || text.find('\n') != std::string_view::npos) return false;
  std::string content = std::to_string(::getpid()) + "\n";
  if (!text.empty()) content.append(text).append("\n");
  // Written over the old content, then cut to the new length: a reader sees
  // the pid at every moment.
  return ::pwrite(fd_, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()) &&
         ::ftruncate(fd_, static_cast<off_t>(content.size())) == 0;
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

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), previousNote_(std::move(other.previousNote_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    previousNote_ = std::move(other.previousNote_);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
