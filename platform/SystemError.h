// Private to platform/: turns errno into an Error that names the call.
#pragma once

#include "platform/Result.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace platform::detail {

/// "open /a/b: No such file or directory" for call "open", subject "/a/b".
inline Error systemError(std::string_view call, std::string_view subject, int code = errno) {
  std::string message(call);
  if (!subject.empty()) {
    message += ' ';
    message += subject;
  }
  message += ": ";
  message += std::strerror(code);
  return Error{std::move(message), code};
}

/// Closes a descriptor when it goes out of scope.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  /// close() is not retried on EINTR: on Linux the descriptor is gone either way.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_ = -1;
};

/// openOwnFile - As OwnFile::open, the descriptor bare (InstanceLock's
/// file is one too); `noun` names what the file should be ("a lock file").
Result<UniqueFd> openOwnFile(const std::string& path, std::string_view noun);

}  // namespace platform::detail
