// Whole minute ticks, as the agent runs them: read the schedule afresh, form
// the time fields, match every job, start the due ones, arm the next timer.
// The schedule sits in a temporary home that this program sets up; the real
// home is never touched.
//
// BM_Tick_<Form>/N: N jobs with a launcher that only counts, so that the
// figure is the agent's own work (1 job in 120 is due at the chosen minute).
// BM_Tick_HundredDueJobs: 100 jobs due at once, started with the real
// launcher as /bin/true standing in for the main application.
#include "Pendrel/PDAppDelegate.h"
#include "bench/BenchSchedules.h"
#include "platform/Process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace plist = platform::plist;
using bench_support::BenchFolder;

namespace {

constexpr const char* kMainName = "Dorvane for PostgreSQL";

/// A temporary home and a product bundle laid out as installed:
///   <root>/P/Contents/MacOS/Dorvane for PostgreSQL  (a copy of /bin/true)
///   <root>/P/Contents/Library/LoginItems/Pendrel.app
/// Everything the agent resolves from HOME and XDG_DATA_HOME lands under it.
class BenchHome {
public:
  BenchHome() : folder_("pendrel-tick-bench") {
    const std::string& root = folder_.path();
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
    // Fixed fields for a fixed instant, wherever the bench runs.
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    std::error_code ec;
    fs::create_directories(root + "/P/Contents/MacOS", ec);
    fs::create_directories(root + "/P/Contents/Library/LoginItems/Pendrel.app", ec);
    fs::copy_file("/bin/true", root + "/P/Contents/MacOS/" + kMainName, ec);
    if (std::optional<std::string> data = DorvaneApplicationSupportFolder()) schedule_ = *data + "/schedule.plist";
  }

  std::string agentBundle() const { return folder_.path() + "/P/Contents/Library/LoginItems/Pendrel.app"; }

  /// Puts `source` where the agent reads its schedule.
  bool install(const std::string& source) const {
    std::error_code ec;
    return !schedule_.empty() && !source.empty() &&
           fs::copy_file(source, schedule_, fs::copy_options::overwrite_existing, ec);
  }
  bool installText(const std::string& text) const {
    std::ofstream out(schedule_, std::ios::trunc);
    return static_cast<bool>(out << text);
  }

private:
  BenchFolder folder_;
  std::string schedule_;
};

BenchHome& benchHome() {
  static BenchHome home;
  return home;
}

enum class Launcher { Counting, Real };

/// The system of one tick: a fixed instant (Wednesday 2026-12-16 05:05:10
/// UTC), the bench's bundle, and a timer that is only recorded.
class BenchSystem final : public PDSystem {
public:
  explicit BenchSystem(Launcher launcher) : launcher_(launcher) {}

  long launches = 0;
  long failures = 0;

  platform::Instant now() override { return platform::Instant(std::chrono::seconds(1797397510)); }
  platform::LocalTimeFields localTimeFields(platform::Instant instant) override {
    return platform::localTimeFields(instant);
  }
  platform::Result<pid_t> launch(const platform::LaunchOptions& options) override {
    ++launches;
    if (launcher_ == Launcher::Counting) {
      benchmark::DoNotOptimize(options.arguments.data());
      return static_cast<pid_t>(launches);
    }
    platform::Result<pid_t> pid = platform::launch(options);
    if (!pid) ++failures;
    return pid;
  }
  void armOneShotTimer(std::chrono::duration<double> interval, std::function<void()>) override {
    benchmark::DoNotOptimize(interval);
  }
  platform::Result<std::string> bundlePath() override { return benchHome().agentBundle(); }

private:
  Launcher launcher_;
};

void tick(benchmark::State& state, plist::Format form) {
  const int jobs = static_cast<int>(state.range(0));
  if (!benchHome().install(bench_support::BenchScheduleFile(form, jobs))) {
    state.SkipWithError("schedule file could not be written");
    return;
  }
  BenchSystem system(Launcher::Counting);
  PDAppDelegate delegate(system);
  for (auto _ : state) delegate.loadSchedule();
  // Jobs i with i % 60 == 5 and i % 24 == 5 are due at 05:05.
  const long expected = (jobs + 114) / 120;
  if (system.launches != expected * static_cast<long>(state.iterations())) state.SkipWithError("wrong jobs started");
  state.counters["per_job"] = benchmark::Counter(static_cast<double>(jobs) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["due"] = static_cast<double>(expected);
}

void BM_Tick_Xml(benchmark::State& state) { tick(state, plist::Format::Xml); }
void BM_Tick_Binary(benchmark::State& state) { tick(state, plist::Format::Binary); }
void BM_Tick_Text(benchmark::State& state) { tick(state, plist::Format::OldText); }

BENCHMARK(BM_Tick_Xml)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tick_Binary)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tick_Text)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_Tick_HundredDueJobs(benchmark::State& state) {
  constexpr int kJobs = 100;
  std::string text = "{ Jobs = {\n";
  for (int i = 0; i < kJobs; ++i)
    text += "  job-" + std::to_string(i) + " = { time = \"* * * * *\"; command = (--run, job-" + std::to_string(i) +
            ", --quiet); };\n";
  text += "}; oci = { PATH = /usr/bin:/bin; LANG = C.UTF-8; }; }\n";
  if (!benchHome().installText(text)) {
    state.SkipWithError("schedule file could not be written");
    return;
  }
  platform::enableAutomaticReaping();
  BenchSystem system(Launcher::Real);
  PDAppDelegate delegate(system);
  for (auto _ : state) delegate.loadSchedule();
  if (system.failures != 0 || system.launches != kJobs * static_cast<long>(state.iterations()))
    state.SkipWithError("not every due job started");
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_Tick_HundredDueJobs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
