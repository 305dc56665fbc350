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
  /// The wall clock of each readClocks(), in order; the last one repeats.
  std::vector<platform::Instant> nows;
  std::size_t nowCalls = 0;

  /// The clocks that are never set, as tests set them; unset, both follow
  /// the wall clock (no sleep, no clock set).
  std::optional<std::chrono::nanoseconds> monotonic, bootTime;

  std::vector<platform::LaunchOptions> launches;
  /// When set, launch() fails with this message.
  std::string failLaunchWith;

  std::vector<double> armedIntervals;
  std::function<void()> armedCallback;

  std::string bundle = "/P/Contents/Library/LoginItems/Pendrel.app";

  TickClocks readClocks() override {
    const platform::Instant t = nows.at(nowCalls < nows.size() ? nowCalls : nows.size() - 1);
    ++nowCalls;
    return {.wall = t,
            .monotonic = monotonic.value_or(t.time_since_epoch()),
            .bootTime = bootTime.value_or(t.time_since_epoch()),
            .local = {},
            .boot = boot};
  }
  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override {
    if (dead) return static_cast<pid_t>(999);
    launches.push_back(options);
    if (!failLaunchWith.empty()) return platform::Error{failLaunchWith, 2};
    return static_cast<pid_t>(1000 + launches.size());
  }
  void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) override {
    armedIntervals.push_back(interval.count());
    armedCallback = std::move(fire);
  }
  platform::Result<std::string> bundlePath() override { return bundle; }

  /// What executableOnDisk() says; how many replacements were asked for
  /// their --version, and what they answer: nothing (an agent's answer) or
  /// `refusal`, at once, or when the test calls `pendingCheck` (with
  /// `answerLater`); how many restarts were asked for (each one fails with
  /// "execv: Exec format error", as a restart that returns does), and the
  /// running jobs the last one was to hand on.
  platform::ExecutableOnDisk onDisk = platform::ExecutableOnDisk::same;
  int checks = 0;
  std::optional<platform::Error> refusal;
  bool answerLater = false;
  std::function<void(std::optional<platform::Error>)> pendingCheck;
  int restarts = 0;
  std::string handedOver;
  bool ended = false;
  /// What the next claim finds: whether this agent may tick, and the record
  /// on disk when the claim takes the lock (the first claim does, and any
  /// claim after `retake`). The records stored, in order. With `failWrites`
  /// or `failReads`, each write or read fails with it.
  bool sole = true;
  bool retake = true;
  RecordOnDisk onDiskRecord;
  std::vector<EvaluatedRecord> stored;
  std::optional<platform::Error> failWrites, failReads;
  /// Called with each record stored. Once `dead` (a kill that the test
  /// plays), nothing more is stored or launched: the agent's code runs on,
  /// but nothing it does reaches the world.
  std::function<void(const EvaluatedRecord&)> onStore;
  bool dead = false;
  std::string boot = "0123456789abcdef0123456789abcdef";
  ScheduleClaim claimSchedule() override {
    if (!sole) return {.sole = false, .taken = false};
    return {.sole = true, .taken = std::exchange(retake, false)};
  }
  RecordStore& recordStore() override { return store_; }

  /// The version of the file at the executable's path.
  std::optional<platform::FileVersion> version = platform::FileVersion{.device = 1, .inode = 2, .size = 3,
                                                                       .modifiedNanoseconds = 4};
  ExecutableFile executableOnDisk() override { return {.state = onDisk, .version = version}; }
  void checkUpgradedExecutable(std::function<void(std::optional<platform::Error>)> answered) override {
    ++checks;
    if (answerLater) {
      pendingCheck = std::move(answered);
      return;
    }
    answered(refusal);
  }
  platform::Error restartInUpgradedExecutable(const std::string& runningJobs) override {
    ++restarts;
    handedOver = runningJobs;
    return platform::Error{"execv: Exec format error", 8};
  }
  void endAgent() override { ended = true; }

private:
  /// The record as `onDiskRecord` holds it; an unreadable one as bytes that hold none.
  struct ScriptedStore final : RecordStore {
    explicit ScriptedStore(FakeSystem* system) : system_(system) {}
    ScriptedStore(const ScriptedStore&) = delete;
    /// A system assigned anew keeps its own store.
    ScriptedStore& operator=(const ScriptedStore&) { return *this; }
    platform::Result<std::string> read() override {
      if (system_->failReads) return *system_->failReads;
      switch (system_->onDiskRecord.state) {
        case RecordOnDisk::State::none: return std::string();
        case RecordOnDisk::State::unreadable: return std::string("torn");
        case RecordOnDisk::State::read: break;
      }
      return RecordText(system_->onDiskRecord.record);
    }
    platform::Result<void> write(std::string_view block) override {
      if (system_->failWrites) return *system_->failWrites;
      if (system_->dead) return {};
      system_->onDiskRecord = RecordOfBytes(block);
      system_->stored.push_back(system_->onDiskRecord.record);
      if (system_->onStore) system_->onStore(system_->onDiskRecord.record);
      return {};
    }
    FakeSystem* system_;
  } store_{this};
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
