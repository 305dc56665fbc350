#include "platform/RunLoop.h"

#include "platform/Log.h"
#include "platform/Process.h"

#include "tests/support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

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
  // A loop that backs off a whole second whatever its timers say fires them
  // 900, 600 and 500 ms late; a loaded machine may delay any wake-up by a
  // few hundred, so the line between the two lies at 450.
  for (long late : result.firedLateMs) {
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 450) << "a failing wait slept past a timer's deadline";
  }
  EXPECT_LT(result.processorMs, 300) << "the loop spins";
}

// ---------------------------------------------------------------------------
// Child ends
// ---------------------------------------------------------------------------

/// The children of this process that have ended and are not collected yet.
std::vector<pid_t> OurZombies() {
  std::vector<pid_t> zombies;
  std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (pid_t pid = 0; list >> pid;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ...", where comm may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close, 3, ") Z") == 0) zombies.push_back(pid);
  }
  return zombies;
}

pid_t Launch(const std::string& path, std::vector<std::string> arguments = {}) {
  const platform::Result<pid_t> pid = platform::launch({.path = path, .arguments = std::move(arguments)});
  EXPECT_TRUE(pid) << pid.error().message;
  return pid ? *pid : -1;
}

/// What a wait status says, as the cases below spell it.
std::string Outcome(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "other " + std::to_string(status);
}

class ChildEndsTest : public RunLoopTest {
protected:
  /// Runs the loop until `ends` ends have come, or `limit` has passed.
  void runUntilEnds(std::size_t ends, nanoseconds limit = 5s) {
    target_ = ends;
    loop_.addOneShotTimer(limit, [&] { loop_.stop(); });
    if (ended_.size() < target_) loop_.run();
  }

  void watch() {
    loop_.watchChildEnds([this](const platform::ChildEnd& end) {
      EXPECT_TRUE(ended_.emplace(end.pid, end).second) << "pid " << end.pid << " reported twice";
      EXPECT_LE(end.bootTime, bootTime());
      if (ended_.size() == target_) loop_.stop();
    });
  }

  std::map<pid_t, platform::ChildEnd> ended_;
  std::size_t target_ = 0;
};

TEST_F(ChildEndsTest, EachEndComesOnceWithItsStatusAndNoZombieStays) {
  watch();
  const nanoseconds before = bootTime();
  const struct {
    const char* why;
    pid_t pid;
    std::string outcome;
  } cases[] = {
      {"exit 0", Launch("/bin/true"), "exit 0"},
      {"exit 1", Launch("/bin/false"), "exit 1"},
      {"exit 3", Launch("/bin/sh", {"-c", "exit 3"}), "exit 3"},
      {"exit 255", Launch("/bin/sh", {"-c", "exit 255"}), "exit 255"},
      {"killed", Launch("/bin/sh", {"-c", "kill -KILL $$"}), "signal 9"},
      {"terminated after a while", Launch("/bin/sh", {"-c", "sleep 0.2; kill -TERM $$"}), "signal 15"},
  };
  runUntilEnds(std::size(cases));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(ended_.count(c.pid));
    EXPECT_EQ(Outcome(ended_.at(c.pid).status), c.outcome);
    EXPECT_GE(ended_.at(c.pid).bootTime, before);
  }
  EXPECT_EQ(ended_.size(), std::size(cases));
  EXPECT_TRUE(OurZombies().empty());
}

TEST_F(ChildEndsTest, TimersFireWhileAChildRunsAndItsEndComesLater) {
  watch();
  const pid_t sleeper = Launch("/bin/sleep", {"0.5"});
  bool timerFired = false;
  loop_.addOneShotTimer(20ms, [&] {
    timerFired = true;
    EXPECT_TRUE(ended_.empty()) << "the loop waited for a running child";
  });
  runUntilEnds(1);
  EXPECT_TRUE(timerFired);
  ASSERT_TRUE(ended_.count(sleeper));
  EXPECT_EQ(Outcome(ended_.at(sleeper).status), "exit 0");
}

TEST_F(ChildEndsTest, ABurstOfAThousandEndsComesWholeWithoutHoldingUpTheTimers) {
  Watchdog watchdog(90);  // a thousand starts take a while under the sanitizers
  watch();
  constexpr int kChildren = 1000;
  std::set<pid_t> started;
  // Timers every 10 ms all through the burst: each must fire, none much late.
  nanoseconds worstLateness{};
  int ticks = 0;
  std::function<void()> tick = [&] {
    const nanoseconds due = bootTime() + 10ms;
    loop_.addOneShotTimer(10ms, [&, due] {
      worstLateness = std::max(worstLateness, bootTime() - due);
      ++ticks;
      tick();
    });
  };
  tick();
  // Started from inside the loop, ten at a time (a start takes a while on a
  // loaded machine, and the loop waits for it), so that ends arrive while it runs.
  std::function<void()> startSome = [&] {
    for (int i = 0; i < 10; ++i) started.insert(Launch("/bin/true"));
    if (started.size() < kChildren) loop_.addOneShotTimer(0ms, startSome);
  };
  loop_.addOneShotTimer(0ms, startSome);
  runUntilEnds(kChildren, 60s);

  ASSERT_EQ(started.size(), static_cast<std::size_t>(kChildren));
  EXPECT_EQ(ended_.size(), started.size());
  for (const auto& [pid, end] : ended_) {
    EXPECT_TRUE(started.count(pid)) << "pid " << pid << " was never started here";
    EXPECT_EQ(Outcome(end.status), "exit 0") << "pid " << pid;
  }
  EXPECT_TRUE(OurZombies().empty());
  EXPECT_GT(ticks, 0);
  // Generous: what matters is that a burst never holds the loop for long.
  EXPECT_LT(worstLateness, 1s);
}

TEST_F(ChildEndsTest, ChildrenThatEndedBeforeTheWatchAreCollectedAtTheFirstTurn) {
  // As a program restarted in the same process finds them: zombies already,
  // with SIGCHLD long gone.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &plain, nullptr);
  const pid_t early = Launch("/bin/sh", {"-c", "exit 7"});
  for (int i = 0; i < 500 && OurZombies().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(OurZombies(), std::vector<pid_t>{early});

  watch();
  runUntilEnds(1);
  ASSERT_TRUE(ended_.count(early));
  EXPECT_EQ(Outcome(ended_.at(early).status), "exit 7");
  EXPECT_TRUE(OurZombies().empty());
}

TEST_F(ChildEndsTest, AProgramRunForItsOutputOnTheLoopIsNoneOfTheLoopsEnds) {
  watch();
  // The child, as every launched one, starts with an empty mask and SIGCHLD
  // at its default, whatever the loop did to them here. Its end is the
  // run's: the loop's callback never sees it.
  std::optional<platform::Result<std::string>> status;
  const platform::OutputRun run =
      platform::runForOutput(loop_, {.path = "/bin/cat", .arguments = {"/proc/self/status"}}, 5s, 65536,
                             [&](platform::Result<std::string> output) {
                               status = std::move(output);
                               loop_.stop();
                             });
  loop_.run();
  ASSERT_TRUE(status && *status) << (status ? status->error().message : "no answer");
  EXPECT_NE((*status)->find("SigBlk:\t0000000000000000"), std::string::npos) << **status;
  const std::size_t ignored = (*status)->find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  const unsigned long long mask = std::stoull((*status)->substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGCHLD - 1)), 0u) << "SIGCHLD ignored in the child";

  const pid_t own = Launch("/bin/true");
  runUntilEnds(1);
  EXPECT_EQ(ended_.size(), 1u);
  EXPECT_TRUE(ended_.count(own));
}

TEST_F(ChildEndsTest, ALongCallbackCollectsTheEndsAsTheyCome) {
  watch();
  // A callback busy for a second, as a tick of thousands of starts is; a
  // child ends a tenth of a second into it.
  // A program run for its output ends then too: its answer waits for a
  // callback of its own, never comes inside the long one.
  nanoseconds launched{}, busyUntil{};
  pid_t child = -1;
  bool inLongCallback = false, answered = false, answeredInside = false;
  platform::OutputRun run;
  loop_.addOneShotTimer(0ms, [&] {
    inLongCallback = true;
    launched = bootTime();
    child = Launch("/bin/sh", {"-c", "sleep 0.1"});
    run = platform::runForOutput(loop_, {.path = "/bin/sh", .arguments = {"-c", "sleep 0.1; echo done"}}, 5s, 100,
                                 [&](const platform::Result<std::string>& output) {
                                   EXPECT_TRUE(output && *output == "done\n");
                                   answered = true;
                                   answeredInside = inLongCallback;
                                 });
    busyUntil = launched + 1s;
    while (bootTime() < busyUntil) {
      std::this_thread::sleep_for(5ms);
      loop_.collectChildEnds();
    }
    inLongCallback = false;
  });
  runUntilEnds(1);
  ASSERT_TRUE(ended_.count(child));
  const nanoseconds timed = ended_.at(child).bootTime - launched;
  EXPECT_GE(timed, 100ms);
  EXPECT_LT(timed, 600ms) << "timed when the callback returned, not when the child ended";
  loop_.addOneShotTimer(100ms, [&] { loop_.stop(); });
  loop_.run();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(answeredInside);
}

TEST(ProcessNamesTest, SignalNamesAndOwnChildren) {
  EXPECT_EQ(platform::signalName(SIGKILL), "SIGKILL");
  EXPECT_EQ(platform::signalName(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(platform::signalName(0), "");
  EXPECT_EQ(platform::signalName(200), "");

  EXPECT_FALSE(platform::isWaitableChild(1));
  EXPECT_FALSE(platform::isWaitableChild(::getpid()));
  EXPECT_FALSE(platform::isWaitableChild(0));
  const pid_t child = Launch("/bin/sh", {"-c", "exit 4"});
  EXPECT_TRUE(platform::isWaitableChild(child));
  // Ended and not collected: still one to wait for, and asking collects nothing.
  int status = 0;
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(platform::isWaitableChild(child));
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(Outcome(status), "exit 4");
  EXPECT_FALSE(platform::isWaitableChild(child));
}

}  // namespace
