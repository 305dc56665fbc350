// Reading a whole schedule file, as the agent does every minute, in each of
// the three forms, from 10 to 100,000 jobs. The files come from the shared
// generator (bench/make_schedules.py): each job has a "time" and a "command"
// of three short strings, and the root an "oci" of five strings.

#include "bench/BenchSchedules.h"
#include "platform/PropertyList.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

namespace plist = platform::plist;

namespace {

void readSchedule(benchmark::State& state, plist::Format form) {
  const int jobs = static_cast<int>(state.range(0));
  const std::string& path = bench_support::BenchScheduleFile(form, jobs);
  // Timing a reader that refuses the file would time nothing: check first.
  platform::Result<plist::Tree> check =
      path.empty() ? platform::Result<plist::Tree>(platform::Error{"no file"}) : plist::readDictionaryFile(path);
  const std::optional<plist::Value> jobTable = check ? check->root().dictionary().find("Jobs") : std::nullopt;
  if (!jobTable || !jobTable->dictionary() || jobTable->dictionary().size() != static_cast<std::size_t>(jobs)) {
    state.SkipWithError("schedule file could not be written or read back");
    return;
  }
  for (auto _ : state) {
    platform::Result<plist::Tree> schedule = plist::readDictionaryFile(path);
    benchmark::DoNotOptimize(schedule);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

void BM_PropertyList_ReadXml(benchmark::State& state) { readSchedule(state, plist::Format::Xml); }
void BM_PropertyList_ReadBinary(benchmark::State& state) { readSchedule(state, plist::Format::Binary); }
void BM_PropertyList_ReadText(benchmark::State& state) { readSchedule(state, plist::Format::OldText); }

BENCHMARK(BM_PropertyList_ReadXml)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PropertyList_ReadBinary)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PropertyList_ReadText)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
