// The run loop on Linux: one timerfd on CLOCK_BOOTTIME, armed with an absolute
// deadline at the earliest timer, one eventfd that stop() writes to so that a
// loop asleep with nothing armed can still be told to return, and, while the
// loop watches child ends, the descriptor of platform/<system>/ChildEnds.inc.
#include "platform/RunLoop.h"

#include "platform/Log.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include <csignal>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

// openChildEndsFd(), a descriptor that turns readable when a child may have
// ended, and drainChildEndsFd(), which reads what made it so and says whether
// anything did.
#if defined(__linux__)
#include "platform/Linux/ChildEnds.inc"
#elif defined(__APPLE__)
#include "platform/Darwin/ChildEnds.inc"
#else
namespace platform {
namespace {
// FIXME: BSDs have kqueue's EVFILT_SIGNAL as macOS has; until then the loop
// collects at every wake-up.
int openChildEndsFd() {
  errno = ENOSYS;
  return -1;
}
bool drainChildEndsFd(int) { return true; }
}  // namespace
}  // namespace platform
#endif

namespace platform {

namespace {

using std::chrono::nanoseconds;

/// Time since boot, suspends included: a deadline that passed while the
/// machine slept is overdue at once on resume.
nanoseconds bootTime() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

timespec toTimespec(nanoseconds t) {
  // An all-zero it_value would disarm the timerfd instead of firing it.
  if (t <= nanoseconds::zero()) t = nanoseconds(1);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((t - seconds).count())};
}

struct Timer {
  nanoseconds deadline;
  std::uint64_t sequence;  // arming order, breaks ties between equal deadlines
  RunLoop::Callback callback;
};

/// Heap order for std::push_heap/pop_heap: the earliest deadline on top.
bool firesLater(const Timer& a, const Timer& b) {
  if (a.deadline != b.deadline) return a.deadline > b.deadline;
  return a.sequence > b.sequence;
}

/// Start-up cannot go on without its descriptors: the loop would never wake.
detail::UniqueFd requireFd(int fd, const char* call) {
  if (fd < 0) {
    log("error: " + detail::systemError(call, "").message);
    std::abort();
  }
  return detail::UniqueFd(fd);
}

}  // namespace

struct RunLoop::Impl {
  detail::UniqueFd timerFd = requireFd(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
  detail::UniqueFd wakeFd = requireFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd");
  std::vector<Timer> heap;
  std::uint64_t nextSequence = 0;
  std::atomic<bool> stopRequested{false};
  /// The failures (call and errno) logged since the last wait that worked.
  std::vector<std::pair<const char*, int>> loggedFailures;
  /// Child ends, once watchChildEnds() was called.
  bool watchingChildren = false;
  detail::UniqueFd childFd;  // none: collected at every wake-up
  bool childEndsDue = false;
  std::function<void(const ChildEnd&)> childEnded;
  /// The children whose end goes to a callback of its own (watchChildEnd): a
  /// few at most, so a vector.
  std::vector<std::pair<pid_t, std::function<void(const ChildEnd&)>>> ownEnds;

  bool armForEarliest();
  void waitForWakeUp(bool timerArmed);
  void fireDueTimers();
  void reportFailure(const char* call, int error);
  void backOff();
  nanoseconds untilEarliest(nanoseconds cap) const;
  void collectChildEnds();
};

/// A failure that persists would otherwise be logged at every turn of the
/// loop: each kind goes out once, until a wait works again.
void RunLoop::Impl::reportFailure(const char* call, int error) {
  for (const auto& [loggedCall, loggedError] : loggedFailures)
    if (loggedCall == call && loggedError == error) return;
  loggedFailures.emplace_back(call, error);
  log("error: " + detail::systemError(call, "", error).message);
}

/// The time until the earliest timer, at most `cap` (`cap` with none armed).
nanoseconds RunLoop::Impl::untilEarliest(nanoseconds cap) const {
  if (heap.empty()) return cap;
  return std::clamp(heap.front().deadline - bootTime(), nanoseconds::zero(), cap);
}

/// After a failed wait: sleep until the next timer is due, or a second, so
/// that a wait that keeps failing neither spins nor starves the timers.
void RunLoop::Impl::backOff() {
  const nanoseconds pause = untilEarliest(std::chrono::seconds(1));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
  const timespec length{static_cast<time_t>(seconds.count()), static_cast<long>((pause - seconds).count())};
  ::nanosleep(&length, nullptr);  // a signal may end it early: the loop looks again
}

bool RunLoop::Impl::armForEarliest() {
  itimerspec setting{};  // all zero: disarmed, the loop sleeps until stop()
  if (!heap.empty()) setting.it_value = toTimespec(heap.front().deadline);
  if (::timerfd_settime(timerFd.get(), TFD_TIMER_ABSTIME, &setting, nullptr) == 0) return true;
  reportFailure("timerfd_settime", errno);
  return false;
}

void RunLoop::Impl::waitForWakeUp(bool timerArmed) {
  // poll() passes over the negative descriptor of a loop that watches no
  // child.
  pollfd fds[3] = {{timerFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}, {childFd.get(), POLLIN, 0}};
  // Without the timer, the wait itself ends at the earliest deadline.
  int timeout = -1;
  if (!timerArmed && !heap.empty()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(untilEarliest(std::chrono::hours(24)));
    timeout = static_cast<int>(wait.count());
  }
  int ready;
  while ((ready = ::poll(fds, 3, timeout)) < 0 && errno == EINTR) {
  }
  if (ready < 0) {
    reportFailure("poll", errno);
    backOff();
    return;
  }
  if (timerArmed) loggedFailures.clear();
  // Both are non-blocking: draining an fd that has nothing to give is harmless.
  std::uint64_t count = 0;
  if (fds[0].revents) (void)!::read(timerFd.get(), &count, sizeof count);
  if (fds[1].revents) (void)!::read(wakeFd.get(), &count, sizeof count);
  if (fds[2].revents) {
    (void)drainChildEndsFd(childFd.get());
    childEndsDue = true;
  }
}

void RunLoop::Impl::collectChildEnds() {
  if (!watchingChildren || !(childEndsDue || !childFd)) return;
  childEndsDue = false;
  // Every child that has ended, until none has: WNOHANG returns 0 while the
  // others still run, and ECHILD when there are none.
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    const ChildEnd end{pid, status, bootTime()};
    const auto own =
        std::find_if(ownEnds.begin(), ownEnds.end(), [pid](const auto& entry) { return entry.first == pid; });
    if (own != ownEnds.end()) {
      const std::function<void(const ChildEnd&)> callback = std::move(own->second);
      ownEnds.erase(own);
      if (callback) callback(end);
    } else if (childEnded) {
      childEnded(end);
    }
  }
}

void RunLoop::Impl::fireDueTimers() {
  // The clock is read after waking, never trusted from the wake-up itself, so
  // an early or stray wake fires nothing. Reading it once per turn also means
  // a zero-interval timer armed by a callback waits for the next turn instead
  // of starving the loop.
  const nanoseconds now = bootTime();
  while (!heap.empty() && heap.front().deadline <= now && !stopRequested.load()) {
    std::pop_heap(heap.begin(), heap.end(), firesLater);
    Timer timer = std::move(heap.back());
    heap.pop_back();
    timer.callback();
  }
}

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
  static RunLoop loop;
  return loop;
}

void RunLoop::addOneShotTimer(nanoseconds interval, Callback callback) {
  Impl& self = *impl_;
  self.heap.push_back(
      Timer{bootTime() + std::max(interval, nanoseconds::zero()), self.nextSequence++, std::move(callback)});
  std::push_heap(self.heap.begin(), self.heap.end(), firesLater);
}

void RunLoop::run() {
  Impl& self = *impl_;
  while (!self.stopRequested.load()) {
    // Before the wait too: the ends that came before a watch began.
    self.collectChildEnds();
    self.waitForWakeUp(self.armForEarliest());
    self.collectChildEnds();
    self.fireDueTimers();
  }
  // Consume this stop, so that a later run() neither returns at once nor
  // wakes once for nothing.
  std::uint64_t count = 0;
  (void)!::read(self.wakeFd.get(), &count, sizeof count);
  self.stopRequested.store(false);
}

void RunLoop::stop() {
  impl_->stopRequested.store(true);
  const std::uint64_t one = 1;
  (void)!::write(impl_->wakeFd.get(), &one, sizeof one);
}

void RunLoop::watchChildEnds(std::function<void(const ChildEnd&)> callback) {
  Impl& self = *impl_;
  self.childEnded = std::move(callback);
  self.childEndsDue = true;
  if (self.watchingChildren) return;
  self.watchingChildren = true;
  // At its default, so that the system keeps each end for waitpid(): an
  // inherited SIG_IGN, or SA_NOCLDWAIT, would discard them. No notice of a
  // child that stops or goes on, which would only wake the loop.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  action.sa_flags = SA_NOCLDSTOP;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGCHLD, &action, nullptr) != 0) log("error: " + detail::systemError("sigaction", "SIGCHLD").message);
  self.childFd = detail::UniqueFd(openChildEndsFd());
  if (!self.childFd)
    log("error: " + detail::systemError("signalfd", "SIGCHLD").message +
        "; child processes are collected at the next timer instead");
}

void RunLoop::watchChildEnd(pid_t pid, std::function<void(const ChildEnd&)> callback) {
  impl_->ownEnds.emplace_back(pid, std::move(callback));
}

void RunLoop::collectChildEnds() {
  Impl& self = *impl_;
  if (!self.watchingChildren) return;
  // The descriptor says whether anything ended; without one, look anyway.
  if (self.childFd && drainChildEndsFd(self.childFd.get())) self.childEndsDue = true;
  self.collectChildEnds();
}

std::size_t RunLoop::pendingTimers() const { return impl_->heap.size(); }

}  // namespace platform
