// The main run loop and its one-shot timers.
//
// A RunLoop runs callbacks on the thread that calls run(), one at a time:
// callbacks never overlap, and a timer armed from inside a callback is
// honoured. Between timers the loop sleeps in one blocking wait whose
// deadline is the earliest armed timer: no polling, no periodic wake-ups, one
// wake-up per timer. Deadlines are kept on a clock that goes on counting
// while the machine is suspended (CLOCK_BOOTTIME on Linux), so a timer that
// fell due during a suspend fires promptly on resume.
//
// The loop also collects the process's children as they end, when asked to
// (watchChildEnds): an end wakes the same one wait, so a loop with no child
// running still wakes once per timer and never else.
//
// Not for: work on other threads (there are none), repeating timers (arm the
// next one-shot timer at the end of the callback instead).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <sys/types.h>

namespace platform {

/// One child process's end, as the loop collected it.
struct ChildEnd {
  pid_t pid = 0;
  int status = 0;  // the wait status: WIFEXITED/WEXITSTATUS, WIFSIGNALED/WTERMSIG
  /// When it was collected, on the loop's clock (bootTimeNow(), suspends
  /// counted): at once while the loop waits, or at the next turn of the loop
  /// or the next collectChildEnds() of a long callback after the child ended.
  std::chrono::nanoseconds bootTime{};
};

class RunLoop {
public:
  using Callback = std::function<void()>;

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  /// main - The process's main run loop, made on first use.
  /// Notes: start-up ends the process (one log line, then abort) when the
  /// loop's descriptors cannot be made, since it could never wake.
  static RunLoop& main();

  /// addOneShotTimer - Arms a timer that calls `callback` once, on the loop's
  /// thread, no sooner than `interval` after this call. A negative or zero
  /// interval fires at the next turn of the loop. Timers with the same
  /// deadline fire in the order they were armed.
  void addOneShotTimer(std::chrono::nanoseconds interval, Callback callback);

  /// run - Runs timers until stop() is called; without stop(), for ever.
  /// Notes: EINTR is retried; a loop with no timer armed sleeps until stop().
  /// A wait that fails otherwise (a descriptor limit lowered from outside,
  /// say) never makes the loop spin: it logs one line per kind of failure
  /// (call and errno) until a wait works again, sleeps until the earliest
  /// timer is due or for a second, whichever comes first, and tries again.
  /// A timer that cannot be armed is waited for by the wait's own timeout.
  /// The clock is read after every wake-up, so a wake-up that comes early
  /// fires nothing. Timers still armed when run() returns stay armed for the
  /// next run(); those left when the loop is destroyed never fire.
  void run();

  /// stop - Makes run() return after the current callback, or at once when
  /// it sleeps; a stop() before run() makes the next run() return at once.
  /// Notes: meant for tests and orderly shutdown. Callable from a callback,
  /// from another thread and from a signal handler (an atomic flag and one
  /// write() to an eventfd).
  void stop();

  /// watchChildEnds - From this call on, the loop collects every child of the
  /// process as it ends (no zombie stays) and hands each end to `callback`
  /// (an empty one: collected silently), on the loop's thread, before the
  /// timers that fall due in the same turn. Children that had ended before
  /// the call, zombies already, are collected at the loop's next turn: a
  /// program started in place of another one in the same process
  /// (restartApplication) inherits that one's children, running or ended. A
  /// later call replaces the callback.
  /// Notes: process-wide, for one loop of the process. SIGCHLD is blocked in
  /// the calling thread and read through a descriptor (signalfd), at its
  /// default disposition without stop notices (SA_NOCLDSTOP); launch() gives
  /// children their own default mask and dispositions. Each wake-up collects
  /// every child that has ended (waitpid(-1, WNOHANG) until none), so a
  /// burst of ends costs one wake-up or a few, never one per child, and
  /// nothing waits for a child still running. A child someone else waited
  /// for by its own pid is theirs: the loop never sees it. When the
  /// descriptor cannot be made (one error line), the loop collects at every
  /// wake-up instead, so that an end waits at most for the next timer.
  void watchChildEnds(std::function<void(const ChildEnd&)> callback);

  /// watchChildEnd - The end of child `pid`, once the loop collects it, goes
  /// to `callback` (once) instead of watchChildEnds' callback: a program run
  /// for its own purpose (runForOutput) is not one of the caller's jobs.
  /// Notes: for a child started after watchChildEnds(); a pid whose end has
  /// already been collected never calls `callback`.
  void watchChildEnd(pid_t pid, std::function<void(const ChildEnd&)> callback);

  /// collectChildEnds - Collects now, from inside a callback that runs for a
  /// while (a tick starting thousands of jobs), the children that ended since
  /// the loop last looked, and hands each end on as a turn of the loop does,
  /// timed now rather than when the callback returns.
  /// Notes: never waits; costs one read() of the descriptor when no child
  /// has ended. Does nothing before watchChildEnds().
  void collectChildEnds();

  /// pendingTimers - The number of armed timers that have not fired yet.
  std::size_t pendingTimers() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
