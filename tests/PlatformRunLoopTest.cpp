#include "platform/RunLoop.h"

#include "platform/Log.h"

#include "tests/support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include <poll.h>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using testing_support::Watchdog;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

nanoseconds bootTime() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

class RunLoopTest : public testing::Test {
protected:
  Watchdog watchdog_{10};
  platform::RunLoop loop_;
};

TEST_F(RunLoopTest, TimersNeverFireBeforeTheirIntervalAndFireInDeadlineOrder) {
  // Armed out of order, so that a loop that fires in arming order, or at the
  // first wake-up for all, shows.
  const nanoseconds intervals[] = {120ms, 0ms, 15ms, 1us, 50ms, 1ms, -5ms, 30ms};
  struct Fired {
    nanoseconds interval, elapsed, deadline;
  };
  std::vector<Fired> fired;
  for (nanoseconds interval : intervals) {
    const nanoseconds armedAt = bootTime();
    loop_.addOneShotTimer(interval, [&, interval, armedAt] {
      fired.push_back({interval, bootTime() - armedAt, armedAt + std::max(interval, 0ns)});
      if (fired.size() == std::size(intervals)) loop_.stop();
    });
  }
  loop_.run();

  ASSERT_EQ(fired.size(), std::size(intervals));
  for (const Fired& f : fired) {
    SCOPED_TRACE(testing::Message() << "interval " << f.interval.count() << "ns");
    EXPECT_GE(f.elapsed, f.interval);
  }
  EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end(),
                             [](const Fired& a, const Fired& b) { return a.deadline < b.deadline; }));
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(RunLoopTest, ChainOfTimersArmedFromTheirCallbacksKeepsGoing) {
  constexpr int kLinks = 20;
  constexpr nanoseconds kInterval = 2ms;
  int links = 0;
  bool inCallback = false;
  std::function<void()> link = [&] {
    EXPECT_FALSE(inCallback) << "callbacks overlapped";
    inCallback = true;
    if (++links == kLinks) {
      loop_.stop();
    } else {
      const nanoseconds armedAt = bootTime();
      loop_.addOneShotTimer(kInterval, [&, armedAt] {
        EXPECT_GE(bootTime() - armedAt, kInterval) << "link " << links << " fired early";
        link();
      });
    }
    inCallback = false;
  };
  loop_.addOneShotTimer(0ms, link);
  loop_.run();

  EXPECT_EQ(links, kLinks);
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

TEST_F(RunLoopTest, TimersWithEqualIntervalsFireInArmingOrder) {
  // Deadlines this close often tie on a coarse clock; a heap without a tie
  // break then hands them out in any order.
  constexpr int kTimers = 64;
  std::vector<int> order, expected;
  for (int i = 0; i < kTimers; ++i) {
    expected.push_back(i);
    loop_.addOneShotTimer(2ms, [&, i] {
      order.push_back(i);
      if (order.size() == kTimers) loop_.stop();
    });
  }
  loop_.run();
  EXPECT_EQ(order, expected);
}

TEST_F(RunLoopTest, StopFromACallbackReturnsAfterItAndKeepsTheRestArmed) {
  std::vector<char> fired;
  loop_.addOneShotTimer(1ms, [&] {
    fired.push_back('a');
    loop_.stop();
  });
  loop_.addOneShotTimer(1ms, [&] { fired.push_back('b'); });  // due in the same turn as 'a'
  loop_.addOneShotTimer(1h, [&] { fired.push_back('c'); });   // run() must not wait for it
  std::this_thread::sleep_for(5ms);
  loop_.run();
  EXPECT_EQ(fired, std::vector<char>{'a'});
  EXPECT_EQ(loop_.pendingTimers(), 2u);

  // The stop is used up: the loop runs on with what is still armed.
  loop_.addOneShotTimer(0ms, [&] { loop_.stop(); });
  loop_.run();
  EXPECT_EQ(fired, (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(loop_.pendingTimers(), 1u);
}

TEST_F(RunLoopTest, StopFromAnotherThreadWakesALoopWithNothingArmed) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop_.stop();
  });
  loop_.run();
  stopper.join();
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

/// What a loop whose every wait fails did, as a child process reports it.
struct FailingWaitReport {
  int logLines = -1;
  long firedLateMs[3] = {-1, -1, -1};
  long processorMs = -1;
};

TEST(RunLoopFailingWaitTest, TimersStillFireOnTimeWithoutSpinningOrFloodingTheLog) {
  // In a child, since the descriptor limit is process-wide: with a limit of
  // one, every poll() on the loop's two descriptors fails with EINVAL.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    FailingWaitReport result;
    result.logLines = 0;
    platform::LogCapture capture([&](std::string_view) { ++result.logLines; });
    platform::RunLoop loop;
    const nanoseconds intervals[] = {100ms, 400ms, 1500ms};
    for (int i = 0; i < 3; ++i) {
      const nanoseconds deadline = bootTime() + intervals[i];
      loop.addOneShotTimer(intervals[i], [&, i, deadline] {
        result.firedLateMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(bootTime() - deadline).count();
        if (i == 2) loop.stop();
      });
    }
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NOFILE, &one) != 0) ::_exit(2);
    loop.run();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    result.processorMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    (void)!::write(report[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(report[1]);
  // A loop that hangs or spins for ever is ended by the watchdog's deadline.
  pollfd wait{report[0], POLLIN, 0};
  const bool answered = ::poll(&wait, 1, 10'000) == 1;
  if (!answered) ::kill(child, SIGKILL);
  FailingWaitReport result;
  const bool read = answered && ::read(report[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(read) << "the loop never reached its last timer";

  EXPECT_EQ(result.logLines, 1);  // "error: poll: Invalid argument", once
  for (long late : result.firedLateMs) {
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 200) << "a failing wait slept past a timer's deadline";
  }
  EXPECT_LT(result.processorMs, 300) << "the loop spins";
}

}  // namespace
