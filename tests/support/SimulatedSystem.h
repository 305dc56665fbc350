// A simulated clock and run loop for driving the real delegate through long
// stretches of time in moments, and the local minutes that a zone's clock
// shows, worked out the slow way for comparison.
#pragma once

#include "Pendrel/PDAppDelegate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;
using platform::Instant;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------------------
// Local minutes, the reference way
// ---------------------------------------------------------------------------

struct LocalMinute {
  int year, month, day, hour, minute, weekday;  // weekday 0 Sunday
  /// Orders by wall-clock reading; one number keeps the sorting of a year's
  /// minutes quick in unoptimised builds.
  std::int64_t key() const { return ((((std::int64_t{year} * 13 + month) * 32 + day) * 24 + hour) * 60) + minute; }
  bool operator<(const LocalMinute& o) const { return key() < o.key(); }
  bool operator==(const LocalMinute& o) const { return key() == o.key(); }
};

inline std::string Describe(const LocalMinute& m) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", m.year, m.month, m.day, m.hour, m.minute);
  return text;
}

inline LocalMinute LocalMinuteOf(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_wday};
}

inline std::time_t SecondsOf(Instant instant) {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

inline LocalMinute LocalMinuteOf(Instant instant) { return LocalMinuteOf(SecondsOf(instant)); }

/// The instant of a local midnight in the current TZ.
inline Instant LocalMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

/// Every local minute that the clock shows between `from` and `to`, once for
/// every time it shows it.
inline std::vector<LocalMinute> LocalMinutesBetween(Instant from, Instant to) {
  std::vector<LocalMinute> minutes;
  for (std::time_t t = SecondsOf(from); t < SecondsOf(to); t += 60) minutes.push_back(LocalMinuteOf(t));
  return minutes;
}

/// A slow, obvious reading of the forms these expressions use: "*", "*/n",

// ---------------------------------------------------------------------------
// The simulated clock and run loop
// ---------------------------------------------------------------------------

/// A run loop that never waits: when a timer is armed the clock jumps by its
/// interval plus a wake-up latency and the next tick runs. Each tick takes a
/// while between its two looks at the clock. Launches are told apart by
/// their one argument, an entry of `labels`.
class SimulatedSystem final : public PDSystem {
public:
  struct Launch {
    std::size_t tick;
    int job;  // index into labels; -1 for anything else
  };

  SimulatedSystem() = default;
  SimulatedSystem(const SimulatedSystem&) = delete;
  SimulatedSystem& operator=(const SimulatedSystem&) = delete;

  /// Each tick takes a random time in [tickDurationLeast, tickDurationMost];
  /// each timer fires up to latencyMost late.
  nanoseconds tickDurationLeast{0}, tickDurationMost{250ms}, latencyMost{50ms};
  /// One tick in so many (none when 0) takes 30 to 100 s instead, so that the
  /// minute turns while it runs; short of two turns no minute is lost.
  int longTickOneIn = 0;
  /// Before the timer that would start tick number `sleepBeforeTick`, the
  /// machine sleeps for `sleepFor` on top of the armed interval.
  std::size_t sleepBeforeTick = SIZE_MAX;
  nanoseconds sleepFor{0};

  std::vector<std::string> labels;

  /// The instant at which each tick took the current time, in tick order.
  std::vector<Instant> evaluated;
  std::vector<double> intervals;
  std::vector<Launch> launches;

  /// Launches the delegate at `start` and runs ticks until the next one would
  /// come at or after `end`.
  void run(Instant start, Instant end) {
    clock_ = start;
    const std::size_t tickLimit = static_cast<std::size_t>((end - start) / 1s) + 10;
    PDAppDelegate delegate(*this);
    nowCalls_ = 0;
    delegate.applicationDidFinishLaunching();
    while (fire_) {
      // A tick that armed no timer, or a timer of no length, would loop here
      // for ever: a year has fewer ticks than seconds.
      ASSERT_LT(evaluated.size(), tickLimit) << "the timer chain stopped advancing";
      auto fire = std::exchange(fire_, nullptr);
      clock_ += std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(intervals.back())) +
                randomBetween(0ns, latencyMost);
      if (evaluated.size() == sleepBeforeTick) {
        clock_ += sleepFor;
        slept_ += sleepFor;
      }
      if (clock_ >= end) return;
      nowCalls_ = 0;
      fire();
    }
  }

  /// The wall clock is never set here: it runs with the boot-time clock,
  /// and the monotonic one stops while the machine sleeps. One boot.
  TickClocks readClocks() override {
    if (nowCalls_++ == 0) {
      evaluated.push_back(clock_);
    } else {
      const bool slow = longTickOneIn > 0 && std::uniform_int_distribution<int>(1, longTickOneIn)(random_) == 1;
      clock_ += slow ? randomBetween(30s, 100s) : randomBetween(tickDurationLeast, tickDurationMost);
    }
    return {.wall = clock_,
            .monotonic = clock_.time_since_epoch() - slept_,
            .bootTime = clock_.time_since_epoch(),
            .local = {},
            .boot = "0123456789abcdef0123456789abcdef"};
  }
  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override {
    int job = -1;
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (options.arguments.size() == 1 && options.arguments[0] == labels[i]) job = static_cast<int>(i);
    launches.push_back({evaluated.size() - 1, job});
    return static_cast<pid_t>(1000);
  }
  void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) override {
    intervals.push_back(interval.count());
    fire_ = std::move(fire);
  }
  platform::Result<std::string> bundlePath() override {
    return std::string("/P/Contents/Library/LoginItems/Pendrel.app");
  }

private:
  nanoseconds randomBetween(nanoseconds least, nanoseconds most) {
    return nanoseconds(std::uniform_int_distribution<std::int64_t>(least.count(), most.count())(random_));
  }

  std::mt19937_64 random_{20260101};
  Instant clock_;
  nanoseconds slept_{0};
  int nowCalls_ = 0;
  std::function<void()> fire_;
};

}  // namespace testing_support
