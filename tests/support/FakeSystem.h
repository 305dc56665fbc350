// A scripted system for driving the delegate's tick in tests: a clock that
// answers from a list of instants, a launcher that records, and a timer that
// records what was armed instead of waiting.
#pragma once

#include "Pendrel/PDAppDelegate.h"
#include "platform/Process.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class FakeSystem : public PDSystem {
public:
  /// Instants that now() returns, in order; the last one repeats.
  std::vector<platform::Instant> nows;
  std::size_t nowCalls = 0;

  /// The clocks that are never set, as tests set them; unset, both follow
  /// the wall clock's last reading (no sleep, no clock set).
  std::optional<std::chrono::nanoseconds> monotonic, bootTime;

  std::vector<platform::LaunchOptions> launches;
  /// When set, launch() fails with this message.
  std::string failLaunchWith;

  std::vector<double> armedIntervals;
  std::function<void()> armedCallback;

  std::string bundle = "/P/Contents/Library/LoginItems/Pendrel.app";

  platform::Instant now() override {
    const platform::Instant t = nows.at(nowCalls < nows.size() ? nowCalls : nows.size() - 1);
    ++nowCalls;
    lastNow_ = t;
    return t;
  }
  std::chrono::nanoseconds monotonicNow() override { return monotonic.value_or(lastNow_.time_since_epoch()); }
  std::chrono::nanoseconds bootTimeNow() override { return bootTime.value_or(lastNow_.time_since_epoch()); }
  platform::LocalTimeFields localTimeFields(platform::Instant instant) override {
    return platform::localTimeFields(instant);
  }
  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override {
    launches.push_back(options);
    if (!failLaunchWith.empty()) return platform::Error{failLaunchWith, 2};
    return static_cast<pid_t>(1000 + launches.size());
  }
  void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) override {
    armedIntervals.push_back(interval.count());
    armedCallback = std::move(fire);
  }
  platform::Result<std::string> bundlePath() override { return bundle; }

  /// What executableOnDisk() says; the minutes that restarts were asked to
  /// hand on (each one fails with "execv: Exec format error", as a
  /// restart that returns does); what minuteEvaluatedBeforeStart() says.
  platform::ExecutableOnDisk onDisk = platform::ExecutableOnDisk::same;
  std::vector<std::int64_t> restarts;
  std::optional<std::int64_t> evaluatedBeforeStart;
  bool ended = false;

  /// What tookOverFromAnotherAgent() says once.
  bool tookOver = false;
  bool tookOverFromAnotherAgent() override { return std::exchange(tookOver, false); }
  /// What minuteEvaluatedByLastHolder() says once; the minutes recorded as
  /// evaluated, in order.
  std::optional<std::int64_t> lastHolderMinute;
  std::vector<std::int64_t> recordedMinutes;
  std::optional<std::int64_t> minuteEvaluatedByLastHolder() override {
    return std::exchange(lastHolderMinute, std::nullopt);
  }
  void recordEvaluatedMinute(std::int64_t minute) override { recordedMinutes.push_back(minute); }
  platform::ExecutableOnDisk executableOnDisk() override { return onDisk; }
  platform::Error restartInUpgradedExecutable(std::int64_t evaluated) override {
    restarts.push_back(evaluated);
    return platform::Error{"execv: Exec format error", 8};
  }
  std::optional<std::int64_t> minuteEvaluatedBeforeStart() override { return evaluatedBeforeStart; }
  void endAgent() override { ended = true; }

private:
  platform::Instant lastNow_;
};

/// The scripted clock and timer with the real launcher.
class RealLauncherSystem final : public FakeSystem {
public:
  std::size_t started = 0;
  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override {
    platform::Result<pid_t> pid = platform::launch(options);
    if (pid) ++started;
    return pid;
  }
};

/// JobFolderUnder - The command drop's job folder of this build's
/// application under a per-user data folder.
inline std::string JobFolderUnder(const std::string& dataFolder) {
  const std::string id = AppIDByServerType(GetServerTypeForCurrentApp()).value_or("<none>");
  return dataFolder + "/Group Containers/Q4XR8TJ2LM." + id + ".scheduleGroup/job";
}

/// An instant from UTC calendar fields.
platform::Instant UtcInstant(int year, int month, int day, int hour, int minute, int second);

}  // namespace testing_support
