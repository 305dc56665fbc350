// The minute tick matches every job at every tick, so the match must stay
// cheap and must not allocate; expansion is timed beside it for scale.
#include "Pendrel/TimeExpression.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Counts every allocation the program makes, so a benchmark can show how
// many its loop made.
std::atomic<long> allocations{0};

void* countedAllocation(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

// Reports the allocations made since its construction, per iteration.
class AllocationCounter {
public:
  AllocationCounter() : start_(allocations.load()) {}
  void report(benchmark::State& state) const {
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations.load() - start_), benchmark::Counter::kAvgIterations);
  }

private:
  long start_;
};

// Times the match of `time` against `current` and counts its allocations.
void timeMatch(benchmark::State& state, std::string_view time, const CurrentTimeFields& current) {
  const TimeFieldTexts fields = SplitTimeExpression(time);
  AllocationCounter counter;
  for (auto _ : state) benchmark::DoNotOptimize(TimeExpressionMatches(fields, current));
  counter.report(state);
}

void BM_TimeExpression_TypicalMatch(benchmark::State& state) {
  timeMatch(state, "30 */6 * * 1-5", {"30", "12", "4", "7", "3"});
}
BENCHMARK(BM_TimeExpression_TypicalMatch);

// Sixty minute elements, the current minute last in line.
void BM_TimeExpression_LongMinuteList(benchmark::State& state) {
  std::string time;
  for (int m = 59; m >= 0; --m) time += std::to_string(m) + (m > 0 ? "," : " * * * *");
  timeMatch(state, time, {"0", "12", "4", "7", "3"});
}
BENCHMARK(BM_TimeExpression_LongMinuteList);

void BM_TimeExpression_ExpandStepOne(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ExpandTimeField(std::string_view("*/1"), 0));
}
BENCHMARK(BM_TimeExpression_ExpandStepOne);

void BM_TimeExpression_ExpandFullRange(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ExpandTimeField(std::string_view("0-59"), 0));
}
BENCHMARK(BM_TimeExpression_ExpandFullRange);

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

BENCHMARK_MAIN();
