// An exclusive lock on a file in a folder of the caller's own, held for as
// long as the process wants it: the means by which one process of a kind makes
// sure it is the only one working on what that folder holds.
//
// The lock is flock(LOCK_EX) on the file's open description, so it ends when
// the holder closes the file or ends in any way (a crash included): no stale
// lock is ever left behind, whatever the file's content. The descriptor is
// close-on-exec, so programs the holder starts never hold it, and a holder
// that execs another program gives it up. While holding it, the holder's pid
// stands in the file as decimal text, for others to name in what they say.
//
// Only a regular file of the caller's own serves as the lock file. Whatever
// else stands at the path (a folder, a link, a FIFO, another user's file) is
// refused with a reason that names it; nothing is ever removed or replaced,
// and nothing is opened through a link. Two claimants that both hold a lock
// always hold it on one file: a claimant locks the file, then checks that
// the path still names it.
#pragma once

#include "platform/Result.h"

#include <optional>
#include <string>

#include <sys/types.h>

namespace platform {

class InstanceLock {
public:
  /// acquire - Takes the lock on the file at `path`, whose folder must exist,
  /// without waiting. A missing file is created (mode 0600, exclusively); a
  /// regular file of the caller's own is used as it is.
  /// Errors: EWOULDBLOCK when another open description holds the lock;
  /// ENOLCK, EOPNOTSUPP or ENOSYS when the file system has no locks (see
  /// noLocksHere); EEXIST when something other than a lock file stands at the
  /// path, the message naming what ("... is a folder, not a lock file:
  /// remove it"); ESTALE when the path kept naming another file; otherwise
  /// the failed call's errno, the message naming it.
  /// Notes: never blocks, also not on a FIFO put at the path.
  static Result<InstanceLock> acquire(const std::string& path);

  /// noLocksHere - Whether acquire's error `code` means that the file system
  /// offers no locks at all, so that no claimant can exclude another there.
  static bool noLocksHere(int code);

  /// recordedHolder - The pid that the file names; nullopt when it cannot be
  /// read or names none (a holder may not have written it yet).
  static std::optional<pid_t> recordedHolder(const std::string& path);

  /// isAt - Whether `path` still names the locked file. False once the file
  /// has been removed or replaced from outside: claimants now lock whatever
  /// stands there, so this lock no longer excludes them.
  bool isAt(const std::string& path) const;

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
