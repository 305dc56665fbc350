#include "platform/OwnFile.h"

#include "platform/Log.h"
#include "platform/SystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace platform {

namespace detail {

namespace {

// Each attempt follows a change that someone else made at the path; only a
// path that keeps changing under the caller's hands runs out of them.
constexpr int kAttempts = 16;

// Never through a link; non-blocking, so that a FIFO put at the path
// between a look and the open cannot stall it; never a controlling terminal.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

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
Result<void> refuseUnlessOwnFile(const struct stat& status, const std::string& path, std::string_view noun) {
  if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid()) return {};
  // The path once, in the command, so that the line stays within the log's
  // bound for outside text; without a command, named in the words.
  const std::optional<std::string> word = shellWord(path);
  const std::string withCommand = std::string(kindOf(status)) + " stands where " + std::string(noun) +
                                  " goes: remove it (rm -r -- " + word.value_or("") + ")";
  if (word && outsideText(withCommand) == withCommand) return Error{withCommand, EEXIST};
  return Error{path + " is " + kindOf(status) + ", not " + std::string(noun) + ": remove it", EEXIST};
}

}  // namespace

Result<UniqueFd> openOwnFile(const std::string& path, std::string_view noun) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd file(::open(path.c_str(), kOpenFlags));
    if (!file && errno == ENOENT) {
      file = UniqueFd(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600));
      if (!file && errno == EEXIST) continue;  // another one made it first
      // Exactly 0600 whatever the umask, so that the next one can open it
      // as this one did.
      if (file && ::fchmod(file.get(), 0600) != 0) return systemError("chmod", path);
    }
    if (!file) {
      // Kept before the look below, which sets errno too.
      const int error = errno;
      if (error == ENOENT) return systemError("open", path, error);  // no folder
      struct stat seen {};
      // ELOOP (a link), ENXIO (a socket), EISDIR: say what stands there.
      if (::lstat(path.c_str(), &seen) == 0) {
        if (Result<void> refused = refuseUnlessOwnFile(seen, path, noun); !refused) return refused.error();
      }
      return systemError("open", path, error);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return systemError("fstat", path);
    if (Result<void> refused = refuseUnlessOwnFile(status, path, noun); !refused) return refused.error();
    return file;
  }
  return Error{path + " kept changing", ESTALE};
}

}  // namespace detail

Result<OwnFile> OwnFile::open(const std::string& path, std::string_view noun) {
  Result<detail::UniqueFd> file = detail::openOwnFile(path, noun);
  if (!file) return file.error();
  return OwnFile(file->release(), path);
}

Result<std::string> OwnFile::read(std::size_t limit) const {
  std::string content(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t part = ::pread(fd_, content.data() + got, limit - got, static_cast<off_t>(got));
    if (part < 0 && errno == EINTR) continue;
    if (part < 0) return detail::systemError("read", path_);
    if (part == 0) break;
    got += static_cast<std::size_t>(part);
  }
  content.resize(got);
  return content;
}

bool OwnFile::isAt() const {
  struct stat held {}, named{};
  if (::fstat(fd_, &held) != 0 || ::lstat(path_.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Result<void> OwnFile::writeAtStart(std::string_view bytes) {
  const bool first = reserved_ < bytes.size();
  if (first) {
    // Returns the error rather than setting errno.
    if (const int error = ::posix_fallocate(fd_, 0, static_cast<off_t>(bytes.size())); error != 0)
      return detail::systemError("fallocate", path_, error);
    reserved_ = bytes.size();
  }
  ssize_t put;
  while ((put = ::pwrite(fd_, bytes.data(), bytes.size(), 0)) < 0 && errno == EINTR) {
  }
  if (put < 0) return detail::systemError("write", path_);
  if (static_cast<std::size_t>(put) != bytes.size()) return detail::systemError("write", path_, EIO);
  // Whatever lay past it (a longer file found there) goes, once.
  if (first && ::ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) return detail::systemError("truncate", path_);
  return {};
}

OwnFile::OwnFile(OwnFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), reserved_(other.reserved_) {}

OwnFile& OwnFile::operator=(OwnFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    reserved_ = other.reserved_;
  }
  return *this;
}

OwnFile::~OwnFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
