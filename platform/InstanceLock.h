// An exclusive lock on a file, held for as long as the process wants it: the
// means by which one process of a kind makes sure it is the only one.
//
// The lock is flock(LOCK_EX) on the file's open description, so it ends when
// the holder closes the file or ends in any way (a crash included): no stale
// lock is ever left behind, whatever the file's content. The descriptor is
// close-on-exec, so programs the holder starts never hold it. While holding
// it, the holder's pid stands in the file as decimal text, for others to name
// in what they say.
#pragma once

#include "platform/Result.h"

#include <optional>
#include <string>

#include <sys/types.h>

namespace platform {

class InstanceLock {
public:
  /// tryLock - Opens or creates the file (mode 0600, not through a symbolic
  /// link) and takes the lock without waiting. Fails with code EWOULDBLOCK
  /// when another open description holds it, and with the failed call's
  /// errno otherwise (EINVAL when something other than a regular file stands
  /// at the path).
  static Result<InstanceLock> tryLock(const std::string& path);

  /// recordedHolder - The pid that the file names; nullopt when it cannot be
  /// read or names none (a holder may not have written it yet).
  static std::optional<pid_t> recordedHolder(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  /// Gives the lock up. The file stays: removing it would let a third process
  /// lock a new file while a second one still holds the old one.
  ~InstanceLock();

private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
