// What the agent pays for one job's end, from the end that the run loop
// hands over to the line written: the table's lookup and removal, the end
// line built (LogLines) and written.
//
// BM_JobEnd_Captured/N: with N other jobs running beside it; the line goes
// to a capture that drops it, so the figure is the agent's own work.
// BM_JobEnd_Written/N: the same with the line written as the agent writes
// it when no journal takes it: to standard error (here /dev/null), after
// the journal's and syslog's sockets refused it (here sockets that are not
// there), so it includes the system calls of a line.
// BM_CollectEnds/N: N children that have ended, collected by one turn of the
// run loop (waitpid until none is left) and handed to the table: the cost
// per end of the loop's side, the children started outside the timing.
#include "Pendrel/RunningJobs.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* kSchedule = "/home/u/.local/share/Quorvex/Dorvane CC/Dorvane for PostgreSQL/schedule.plist";

RunningJobs TableBeside(int others) {
  RunningJobs table([](std::chrono::nanoseconds, std::function<void()>) {});
  table.setSchedule(kSchedule);
  for (int i = 0; i < others; ++i) table.started(1'000'000 + i, {"job-" + std::to_string(i), 0ns, {}});
  return table;
}

/// Each end in a second of its own, so that the bound on lines a second
/// never turns one into a count.
void endOneAtATime(benchmark::State& state, RunningJobs& table) {
  std::chrono::nanoseconds at = 1s;
  const pid_t pid = 4242;
  for (auto _ : state) {
    table.started(pid, {"nightly backup", at, {}});
    table.ended({.pid = pid, .status = 3 << 8, .bootTime = at + 12'400ms});
    at += 1s;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JobEnd_Captured(benchmark::State& state) {
  const platform::LogCapture capture([](const platform::LogRecord& record) { benchmark::DoNotOptimize(&record); });
  RunningJobs table = TableBeside(static_cast<int>(state.range(0)));
  endOneAtATime(state, table);
}
BENCHMARK(BM_JobEnd_Captured)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_JobEnd_Written(benchmark::State& state) {
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  {
    const platform::LogSocketOverride nowhere({.journal = "/nonexistent/journal", .syslog = "/nonexistent/log"});
    RunningJobs table = TableBeside(static_cast<int>(state.range(0)));
    endOneAtATime(state, table);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
}
BENCHMARK(BM_JobEnd_Written)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CollectEnds(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  const platform::LogCapture capture([](const platform::LogRecord& record) { benchmark::DoNotOptimize(&record); });
  RunningJobs table = TableBeside(0);
  platform::RunLoop loop;
  int ended = 0;
  loop.watchChildEnds([&](const platform::ChildEnd& end) {
    table.ended(end);
    ++ended;
  });
  for (auto _ : state) {
    state.PauseTiming();
    ended = 0;
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
      const platform::Result<pid_t> pid = platform::launch({.path = "/bin/true"});
      if (!pid) {
        state.SkipWithError(pid.error().message.c_str());
        return;
      }
      pids.push_back(*pid);
      table.started(*pid, {"job-" + std::to_string(i), platform::bootTimeNow(), {}});
    }
    // Until every child has ended, a zombie for the loop to collect
    // (WNOWAIT leaves it there).
    for (const pid_t pid : pids) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    state.ResumeTiming();
    loop.addOneShotTimer(0ns, [&] { loop.stop(); });
    loop.run();
    if (ended != children) state.SkipWithError("not every end was collected in one turn");
  }
  state.SetItemsProcessed(state.iterations() * children);
}
BENCHMARK(BM_CollectEnds)->Arg(100)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
