// The cost of starting job processes: a tick starts every due job one after
// the other and waits for none, so what counts is launches in a row.
#include "platform/Process.h"
#include "tests/support/AutomaticReaping.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr int kLaunchesInARow = 100;

void launchInARow(benchmark::State& state, const platform::LaunchOptions& options) {
  testing_support::ReapChildrenAutomatically();
  for (auto _ : state) {
    for (int i = 0; i < kLaunchesInARow; ++i) {
      auto pid = platform::launch(options);
      if (!pid.ok()) {
        state.SkipWithError(pid.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(*pid);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLaunchesInARow);
}

void BM_Launch_TrueInheritedEnvironment(benchmark::State& state) { launchInARow(state, {.path = "/bin/true"}); }
BENCHMARK(BM_Launch_TrueInheritedEnvironment)->Unit(benchmark::kMillisecond);

void BM_Launch_TrueGivenEnvironment(benchmark::State& state) {
  launchInARow(state, {.path = "/bin/true",
                       .arguments = {"--job", "nightly backup"},
                       .environment = {{{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", "/tmp"}}}});
}
BENCHMARK(BM_Launch_TrueGivenEnvironment)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
