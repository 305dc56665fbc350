#include "pendrel-schedule/Watch.h"

#include "pendrel-schedule/Follow.h"
#include "pendrel-schedule/Notify.h"
#include "pendrel-schedule/NotifyBus.h"
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <poll.h>

namespace inspector {

namespace {

constexpr const char* kProgram = "pendrel-schedule";
/// Lines taken from the journal before the bus and the timers get a turn.
constexpr int kLinesAtOnce = 1000;
/// The first and the longest wait before asking for the session bus again.
constexpr std::chrono::seconds kFirstRetry{1}, kLongestRetry{10};

using Millis = std::chrono::milliseconds;

/// The earlier of two waits; nullopt is for ever.
std::optional<Millis> earlier(std::optional<Millis> a, std::optional<Millis> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Millis until(SteadyTime when) {
  const auto left = std::chrono::ceil<Millis>(when - std::chrono::steady_clock::now());
  return std::max(left, Millis(0));
}

/// One wait for any of `fds` (a descriptor below 0 left out) or `timeout`.
/// True when the stop descriptor became readable.
bool waitFor(std::vector<pollfd> fds, std::optional<Millis> timeout, int stopFd) {
  if (stopFd >= 0) fds.push_back({.fd = stopFd, .events = POLLIN, .revents = 0});
  fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd < 0; }), fds.end());
  const int millis = timeout ? static_cast<int>(std::min<Millis::rep>(timeout->count(), 3600000)) : -1;
  const int ready = ::poll(fds.data(), fds.size(), millis);
  return ready > 0 && stopFd >= 0 && fds.back().revents != 0;
}

std::optional<JournalFollower> openFollower(const WatchSettings& settings, std::ostream& err) {
  std::optional<JournalFollower> follower = JournalFollower::open(settings.directory, settings.schedule, settings.since);
  if (!follower) err << kProgram << ": cannot open the journal to follow\n";
  return follower;
}

}  // namespace

int RunFollow(const WatchSettings& settings, std::ostream& out, std::ostream& err) {
  std::optional<JournalFollower> follower = openFollower(settings, err);
  if (!follower) return 2;
  for (;;) {
    int taken = 0;
    for (; taken < kLinesAtOnce; ++taken) {
      const std::optional<FollowEvent> event = follower->next();
      if (!event) break;
      if (!Concerns(event->line, settings.job)) continue;
      out << (settings.json ? FollowJson(*event, settings.schedule) : FollowText(*event)) << '\n';
    }
    out.flush();
    const std::optional<Millis> timeout = taken == kLinesAtOnce ? Millis(0) : follower->timeout();
    if (waitFor({{.fd = follower->fd(), .events = static_cast<short>(follower->events()), .revents = 0}}, timeout,
                settings.stopFd))
      return 0;
    follower->process();
  }
}

namespace {

/// The notifier's state beside the batcher: the bus, and what it has said.
class Notifier {
public:
  Notifier(const WatchSettings& settings, std::ostream& err) : settings_(settings), err_(err) {}

  int run(JournalFollower& follower) {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (!bus_.connected() && now >= retryAt_) connect(now);
      int taken = 0;
      for (; taken < kLinesAtOnce; ++taken) {
        const std::optional<FollowEvent> event = follower.next();
        if (!event) break;
        if (Concerns(event->line, settings_.job)) batcher_.add(*event, std::chrono::steady_clock::now());
      }
      serviceBus();
      flush();
      std::optional<Millis> timeout = taken == kLinesAtOnce ? Millis(0) : follower.timeout();
      timeout = earlier(timeout, bus_.timeout());
      if (!bus_.connected()) timeout = earlier(timeout, until(retryAt_));
      // Only a bus that can take it makes a due notification a reason to wake.
      if (ready() && batcher_.due()) timeout = earlier(timeout, until(*batcher_.due()));
      const std::vector<pollfd> fds = {
          {.fd = follower.fd(), .events = static_cast<short>(follower.events()), .revents = 0},
          {.fd = bus_.fd(), .events = static_cast<short>(bus_.events()), .revents = 0}};
      if (waitFor(fds, timeout, settings_.stopFd)) return 0;
      follower.process();
    }
  }

private:
  bool ready() const { return bus_.connected() && !noService_; }

  void connect(SteadyTime now) {
    if (const std::optional<std::string> problem = bus_.connect()) {
      if (!saidNoBus_) err_ << kProgram << ": no session bus (" << *problem << "); waiting for one\n" << std::flush;
      saidNoBus_ = true;
      retryAt_ = now + retry_;
      retry_ = std::min<std::chrono::seconds>(retry_ * 2, kLongestRetry);
      return;
    }
    if (saidNoBus_) err_ << kProgram << ": the session bus is back\n" << std::flush;
    saidNoBus_ = false;
    retry_ = kFirstRetry;
    // A new connection: whether a service runs is found out by the next call.
    noService_ = false;
  }

  void serviceBus() {
    if (!bus_.connected()) return;
    if (!bus_.process()) {
      err_ << kProgram << ": the session bus went away; waiting for it\n" << std::flush;
      saidNoBus_ = true;
      retryAt_ = std::chrono::steady_clock::now() + retry_;
    }
    for (const NotifyReply& reply : bus_.takeReplies()) {
      switch (reply.result) {
        case NotifyReply::Result::shown:
          batcher_.shown(reply.id);
          saidFailure_ = false;
          break;
        case NotifyReply::Result::noService:
          // Not shown: sent again, with what came since, once a service runs.
          if (!noService_)
            err_ << kProgram << ": no notification service on the session bus; waiting for one\n" << std::flush;
          noService_ = true;
          batcher_.unsent(std::chrono::steady_clock::now());
          break;
        case NotifyReply::Result::timedOut:
        case NotifyReply::Result::failed:
          // Perhaps shown all the same: never sent twice.
          if (!saidFailure_)
            err_ << kProgram << ": the notification service failed a notification: "
                 << platform::escapeControls(reply.error) << '\n'
                 << std::flush;
          saidFailure_ = true;
          break;
      }
    }
    if (bus_.serviceAppeared() && noService_) {
      err_ << kProgram << ": a notification service runs now\n" << std::flush;
      noService_ = false;
    }
  }

  void flush() {
    if (!ready()) return;
    const std::optional<Notice> notice = batcher_.flush(std::chrono::steady_clock::now());
    // A call that cannot even be sent is dropped as a failed one is: trying
    // it again at once would only fail again.
    if (notice && !bus_.send(*notice) && !std::exchange(saidFailure_, true))
      err_ << kProgram << ": a notification could not be sent on the session bus\n" << std::flush;
  }

  const WatchSettings& settings_;
  std::ostream& err_;
  NotificationBus bus_;
  NoticeBatcher batcher_;
  SteadyTime retryAt_{};
  std::chrono::seconds retry_ = kFirstRetry;
  bool saidNoBus_ = false, noService_ = false, saidFailure_ = false;
};

}  // namespace

int RunNotify(const WatchSettings& settings, std::ostream& err) {
  std::optional<JournalFollower> follower = openFollower(settings, err);
  if (!follower) return 2;
  Notifier notifier(settings, err);
  return notifier.run(*follower);
}

}  // namespace inspector
