// The locale's first weekday, which every tick needs twice (the fields of
// the tick's instant and of its end): loaded afresh from the locale data,
// and kept from the call before as the agent does while the environment
// stays as it was. The locale is LANG's, or C.UTF-8 when LANG is unset.
#include "platform/Clock.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

std::string benchLocale() {
  const char* lang = std::getenv("LANG");
  return lang != nullptr && *lang != '\0' ? lang : "C.UTF-8";
}

void BM_Clock_FirstWeekdayLoaded(benchmark::State& state) {
  const std::string locale = benchLocale();
  for (auto _ : state) benchmark::DoNotOptimize(platform::localeFirstWeekdayOf(locale));
}
BENCHMARK(BM_Clock_FirstWeekdayLoaded)->Unit(benchmark::kMicrosecond);

void BM_Clock_FirstWeekdayKept(benchmark::State& state) {
  ::setenv("LC_TIME", benchLocale().c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(platform::localeFirstWeekday());
}
BENCHMARK(BM_Clock_FirstWeekdayKept)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
