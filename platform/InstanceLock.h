// An exclusive lock on a file in a folder of the caller's own, held for as
// long as the process wants it: the means by which one process of a kind makes
// sure it is the only one working on what that folder holds.
//
// The lock is flock(LOCK_EX) on the file's open description, so it ends when
// the holder closes the file or ends in any way (a crash included): no stale
// lock is ever left behind, whatever the file's content. The descriptor is
// close-on-exec, so programs the holder starts never hold it. While holding
// it, the holder's pid stands in the file as decimal text, for others to name
// in what they say, on a line of its own; a second line may hold a note of
// the holder's (see note), which the next holder finds (previousNote).
//
// Only a regular file of the caller's own, mode 0600, serves as the lock file,
// so that no other user can open it, and so lock it. What else stands at the
// path cannot be any holder's lock and is cleared out of the way (see
// acquire). Two claimants that both hold a lock always hold it on one file:
// a claimant locks the file, then checks that the path still names it.
#pragma once

#include "platform/Result.h"

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace platform {

class InstanceLock {
public:
  enum class Wait {
    no,         // fail at once with EWOULDBLOCK when another holds the lock
    untilFree,  // sleep until the holder gives the lock up, then take it
  };

  /// acquire - Takes the lock on the file at `path`, whose folder must exist.
  /// A missing file is created (mode 0600, exclusively). A regular file of
  /// the caller's own is used as it is, given mode 0600 when it has another
  /// (one of mode 0400 included): it may be a holder's lock, so it is never
  /// replaced. Anything else is cleared, under a lock of the folder so that
  /// two claimants never clear one entry after another has taken its place:
  /// a FIFO, link (dangling or not), socket, device or another user's file is
  /// removed, an empty folder too, and a folder with entries is renamed to
  /// "<path>.in-the-way-<inode>". Nothing is ever opened through a link.
  /// Errors: EWOULDBLOCK when another open description holds the lock
  /// (Wait::no); ENOLCK, EOPNOTSUPP or ENOSYS when the file system has no
  /// locks (see noLocksHere); EPERM when something must be cleared out of a
  /// folder that is not the caller's own; EBUSY when something must be
  /// cleared and the folder's lock stays taken (by anyone who can read the
  /// folder) for a second; ESTALE when the path kept naming another file;
  /// otherwise the failed call's errno, the message naming it.
  /// Notes: with Wait::untilFree, blocks in flock() for as long as the
  /// holder lives; a signal whose action ends the process still ends it.
  /// Clearing waits at most a second for the folder's lock.
  static Result<InstanceLock> acquire(const std::string& path, Wait wait);

  /// noLocksHere - Whether acquire's error `code` means that the file system
  /// offers no locks at all, so that no claimant can exclude another there.
  static bool noLocksHere(int code);

  /// recordedHolder - The pid that the file names; nullopt when it cannot be
  /// read or names none (a holder may not have written it yet).
  static std::optional<pid_t> recordedHolder(const std::string& path);

  /// note - Puts `text` (one line of at most 200 bytes: no line end in it)
  /// in the file after the holder's pid, in place of any note before; false
  /// when it is longer or cannot be written. The note outlives the lock, for
  /// the next holder to read.
  bool note(std::string_view text) const;

  /// previousNote - The note that stood in the file when this lock was
  /// taken (the last holder's); empty when there was none.
  const std::string& previousNote() const { return previousNote_; }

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
  std::string previousNote_;
};

}  // namespace platform
