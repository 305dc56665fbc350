// What a benchmark needs to run whole ticks: a temporary home with a product
// bundle laid out as installed, and a system with a fixed instant.
#pragma once

#include "Pendrel/PDAppDelegate.h"

#include "bench/BenchSchedules.h"

#include <string>

namespace bench_support {

/// A temporary home and a product bundle laid out as installed:
///   <root>/P/Contents/MacOS/Dorvane for PostgreSQL  (a copy of /bin/true)
///   <root>/P/Contents/Library/LoginItems/Pendrel.app
/// Sets HOME and XDG_DATA_HOME (and TZ=UTC0, so that a fixed instant gives
/// fixed fields) for the whole program; the real home is never touched.
class BenchHome {
public:
  BenchHome();
  std::string agentBundle() const;
  /// Puts a copy of `source` where the agent reads its schedule.
  bool install(const std::string& source) const;
  /// Writes `text` where the agent reads its schedule.
  bool installText(const std::string& text) const;

private:
  BenchFolder folder_;
  std::string schedule_;
};

/// The program's one bench home, made on first use.
BenchHome& TheBenchHome();

enum class Launcher { Counting, Real };

/// The system of one tick: the fixed instant Wednesday 2026-12-16 05:05:10
/// UTC on the wall clock (the others real), the bench home's bundle, a timer
/// that is only recorded, and either a launcher that only counts or the real
/// one.
class BenchSystem final : public PDSystem {
public:
  explicit BenchSystem(Launcher launcher) : launcher_(launcher) {}

  long launches = 0;
  long failures = 0;
  double lastInterval = 0;

  TickClocks readClocks() override;
  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override;
  void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()> fire) override;
  platform::Result<std::string> bundlePath() override;
  /// Every tick a claim that finds no record, so that each one evaluates the
  /// bench instant's minute as a steady agent evaluates each new minute; the
  /// record's own write is not part of the figure.
  ScheduleClaim claimSchedule() override { return {.sole = true, .taken = true}; }
  RecordStore& recordStore() override { return noRecord_; }

private:
  struct NoRecord final : RecordStore {
    platform::Result<std::string> read() override { return std::string(); }
    platform::Result<void> write(std::string_view) override { return {}; }
  } noRecord_;
  Launcher launcher_;
  const std::string boot_ = platform::bootIdentity();
};

/// DueAtBenchInstant - How many of the generated schedule's first `jobs`
/// jobs are due at the bench instant: those with i % 120 == 5.
long DueAtBenchInstant(int jobs);

}  // namespace bench_support
