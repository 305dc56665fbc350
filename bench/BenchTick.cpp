#include "bench/BenchTick.h"

#include "platform/Process.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace bench_support {

BenchHome::BenchHome() : folder_("pendrel-tick-bench") {
  const std::string& root = folder_.path();
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  std::error_code ec;
  fs::create_directories(root + "/P/Contents/MacOS", ec);
  fs::create_directories(agentBundle(), ec);
  fs::copy_file("/bin/true", root + "/P/Contents/MacOS/Dorvane for PostgreSQL", ec);
  // Without a data folder schedule_ stays empty, and both install methods then return false.
  if (std::optional<std::string> data = DorvaneApplicationSupportFolder()) schedule_ = *data + "/schedule.plist";
}

std::string BenchHome::agentBundle() const { return folder_.path() + "/P/Contents/Library/LoginItems/Pendrel.app"; }

bool BenchHome::install(const std::string& source) const {
  std::error_code ec;
  return !schedule_.empty() && !source.empty() &&
         fs::copy_file(source, schedule_, fs::copy_options::overwrite_existing, ec);
}

bool BenchHome::installText(const std::string& text) const {
  if (schedule_.empty()) return false;
  std::ofstream out(schedule_, std::ios::trunc);
  return static_cast<bool>(out << text);
}

BenchHome& TheBenchHome() {
  static BenchHome home;
  return home;
}

TickClocks BenchSystem::readClocks() {
  return {.wall = platform::Instant(std::chrono::seconds(1797397510)),
          .monotonic = platform::monotonicNow(),
          .bootTime = platform::bootTimeNow(),
          .local = {},
          .boot = boot_};
}

platform::Result<pid_t> BenchSystem::launch(const platform::LaunchOptions& options) {
  ++launches;
  // Counting starts no process: the argument count is returned in place of a pid, and failures
  // stays 0.
  if (launcher_ == Launcher::Counting) return static_cast<pid_t>(options.arguments.size());
  platform::Result<pid_t> pid = platform::launch(options);
  if (!pid) ++failures;
  return pid;
}

// The callback is dropped, so no tick fires from this timer.
void BenchSystem::armOneShotTimer(std::chrono::duration<double> interval, std::function<void()>) {
  lastInterval = interval.count();
}

platform::Result<std::string> BenchSystem::bundlePath() { return TheBenchHome().agentBundle(); }

// Due indexes are 5, 125, 245 and so on: 125 jobs give 239 / 120 = 1, and 126 give 240 / 120 = 2.
long DueAtBenchInstant(int jobs) { return jobs > 5 ? (jobs + 114) / 120 : 0; }

}  // namespace bench_support
