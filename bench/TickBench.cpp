// Whole minute ticks, as the agent runs them: read the schedule afresh, form
// the time fields, match every job, start the due ones, arm the next timer.
// The schedule sits in a temporary home that this program sets up; the real
// home is never touched.
//
// BM_Tick_<Form>/N: N jobs with a launcher that only counts, so that the
// figure is the agent's own work (1 job in 120 is due at the chosen minute).
// BM_ReadSchedule_<Form>/N: the schedule file alone read into every one of
// its N jobs, as the agent's reader does it (the tick keeps only due ones).
// BM_Tick_HundredDueJobs: 100 jobs due at once, started with the real
// launcher as /bin/true standing in for the main application.
#include "Pendrel/PDAppDelegate.h"
#include "Pendrel/Schedule.h"
#include "bench/BenchTick.h"
#include "platform/Process.h"
#include "tests/support/AutomaticReaping.h"

#include <benchmark/benchmark.h>

#include <string>

namespace plist = platform::plist;
using namespace bench_support;

namespace {

void tick(benchmark::State& state, plist::Format form) {
  const int jobs = static_cast<int>(state.range(0));
  if (!TheBenchHome().install(bench_support::BenchScheduleFile(form, jobs))) {
    state.SkipWithError("schedule file could not be written");
    return;
  }
  BenchSystem system(Launcher::Counting);
  PDAppDelegate delegate(system);
  for (auto _ : state) delegate.loadSchedule();
  const long expected = DueAtBenchInstant(jobs);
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

void readSchedule(benchmark::State& state, plist::Format form) {
  const int jobs = static_cast<int>(state.range(0));
  const std::string path = bench_support::BenchScheduleFile(form, jobs);
  for (auto _ : state) {
    platform::Result<Schedule> schedule = ReadScheduleFile(path);
    if (!schedule || schedule->jobs.size() != static_cast<std::size_t>(jobs)) {
      state.SkipWithError("the schedule did not read whole");
      return;
    }
  }
  state.counters["per_job"] = benchmark::Counter(static_cast<double>(jobs) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadSchedule_Xml(benchmark::State& state) { readSchedule(state, plist::Format::Xml); }
void BM_ReadSchedule_Binary(benchmark::State& state) { readSchedule(state, plist::Format::Binary); }
void BM_ReadSchedule_Text(benchmark::State& state) { readSchedule(state, plist::Format::OldText); }

BENCHMARK(BM_ReadSchedule_Xml)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSchedule_Binary)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSchedule_Text)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_Tick_HundredDueJobs(benchmark::State& state) {
  constexpr int kJobs = 100;
  std::string text = "{ Jobs = {\n";
  for (int i = 0; i < kJobs; ++i)
    text += "  job-" + std::to_string(i) + " = { time = \"* * * * *\"; command = (--run, job-" + std::to_string(i) +
            ", --quiet); };\n";
  text += "}; oci = { PATH = /usr/bin:/bin; LANG = C.UTF-8; }; }\n";
  if (!TheBenchHome().installText(text)) {
    state.SkipWithError("schedule file could not be written");
    return;
  }
  testing_support::ReapChildrenAutomatically();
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
