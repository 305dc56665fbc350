// What the first tick after a gap pays to say which jobs were due in the
// minutes no tick evaluated: the minutes themselves (one local reading per
// minute instant, 10,080 for the longest gap of 7 days), then each job's due
// minutes among them. Zone Europe/Berlin, the 7 days over the spring-forward
// night, so that the jumped-over hour counts too.
//
// BM_GapMinutes/N: a gap of N minutes, read into local hours.
// BM_MissedJobs_<Times>/N: N jobs over the 7-day gap, as the tick counts them;
// Daily: "m h * * *" as the generated schedules have it; EveryMinute:
// "* * * * *", the most hours that hold; LongLists: every field a list of
// all its values, the dearest match that a realistic time has.
#include "Pendrel/MissedMinutes.h"
#include "Pendrel/TickTimeFields.h"
#include "Pendrel/TimeExpression.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;

/// 12:00:01 in Berlin on the Wednesday after the spring-forward night.
platform::Instant GapEnd() {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::setenv("LC_ALL", "C", 1);
  ::tzset();
  return platform::Instant{sys_days{2026y / April / 1} + 10h + 1s};
}

TickClocks ClocksAt(platform::Instant wall) {
  TickClocks clocks;
  clocks.wall = wall;
  clocks.local = platform::localTimeFields(wall);
  return clocks;
}

/// The gap of `minutes` minutes that ends at 12:00 on the Wednesday after the
/// spring-forward night.
UnevaluatedMinutes Gap(int minutes) {
  const platform::Instant end = GapEnd();
  return MinutesBetweenTicks(ClocksAt(end - std::chrono::minutes(minutes + 1)), ClocksAt(end),
                             platform::localTimeFields);
}

void BM_GapMinutes(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const platform::Instant end = GapEnd();
  const TickClocks previous = ClocksAt(end - std::chrono::minutes(minutes + 1)), current = ClocksAt(end);
  std::size_t hours = 0;
  for (auto _ : state) {
    const UnevaluatedMinutes gap = MinutesBetweenTicks(previous, current, platform::localTimeFields);
    hours = gap.hours.size();
    benchmark::DoNotOptimize(hours);
  }
  state.counters["hours"] = static_cast<double>(hours);
  state.counters["per_minute"] =
      benchmark::Counter(static_cast<double>(minutes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GapMinutes)->Arg(60)->Arg(8 * 60)->Arg(kMissedMinutesWindow)->Unit(benchmark::kMillisecond);

std::vector<std::string> DailyTimes(int jobs) {
  std::vector<std::string> times;
  for (int i = 0; i < jobs; ++i) times.push_back(std::to_string(i % 60) + " " + std::to_string(i % 24) + " * * *");
  return times;
}

std::vector<std::string> EveryMinuteTimes(int jobs) { return std::vector<std::string>(jobs, "* * * * *"); }

std::vector<std::string> LongListTimes(int jobs) {
  std::string time;
  const int lasts[] = {59, 23, 31, 12, 6};
  const int firsts[] = {0, 0, 1, 1, 0};
  for (int field = 0; field < 5; ++field) {
    // The values backwards, so that the current value lies late in the list.
    for (int v = lasts[field]; v >= firsts[field]; --v) time += std::to_string(v) + (v > firsts[field] ? "," : "");
    time += field < 4 ? " " : "";
  }
  return std::vector<std::string>(jobs, time);
}

void countMissed(benchmark::State& state, const std::vector<std::string>& times) {
  const UnevaluatedMinutes gap = Gap(kMissedMinutesWindow);
  long long due = 0;
  for (auto _ : state) {
    due = 0;
    for (const std::string& time : times)
      if (const std::optional<MissedSpan> runs = MissedRunsOf(SplitTimeExpression(std::string_view(time)), gap))
        due += runs->count;
    benchmark::DoNotOptimize(due);
  }
  state.counters["due"] = static_cast<double>(due);
  state.counters["per_job"] =
      benchmark::Counter(static_cast<double>(times.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MissedJobs_Daily(benchmark::State& state) { countMissed(state, DailyTimes(static_cast<int>(state.range(0)))); }
void BM_MissedJobs_EveryMinute(benchmark::State& state) {
  countMissed(state, EveryMinuteTimes(static_cast<int>(state.range(0))));
}
void BM_MissedJobs_LongLists(benchmark::State& state) {
  countMissed(state, LongListTimes(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_MissedJobs_Daily)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MissedJobs_EveryMinute)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MissedJobs_LongLists)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
