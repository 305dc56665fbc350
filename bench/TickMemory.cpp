// Memory of whole ticks: resident size before a tick, its peak during the
// tick and what stays after it, for the schedule file given, from the
// kernel's own figures (/proc/self/status). Prints one line of JSON. The
// anonymous part (heap and other private memory, without the program's code
// pages that a first tick faults in for good) shows what a tick leaves.
//
// Usage: tick_memory SCHEDULE [TICKS]
#include "bench/BenchTick.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace bench_support;

namespace {

/// A "Vm..." figure of /proc/self/status in kB; -1 when missing.
long statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

/// Makes VmHWM start again from the present resident size.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  return static_cast<bool>(clear << "5");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SCHEDULE [TICKS]\n", argv[0]);
    return 2;
  }
  const int ticks = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!TheBenchHome().install(argv[1])) {
    std::fprintf(stderr, "%s: cannot install %s\n", argv[0], argv[1]);
    return 1;
  }
  BenchSystem system(Launcher::Counting);
  PDAppDelegate delegate(system);

  const long before = statusKb("VmRSS"), beforeAnon = statusKb("RssAnon");
  long peak = 0, after = 0, afterAnon = 0;
  for (int i = 0; i < ticks; ++i) {
    if (!resetPeak()) return 1;
    delegate.loadSchedule();
    peak = std::max(peak, statusKb("VmHWM"));
    after = statusKb("VmRSS");
    afterAnon = statusKb("RssAnon");
  }
  std::printf(
      "{\"file_bytes\": %ju, \"before_kb\": %ld, \"peak_kb\": %ld, \"after_kb\": %ld, "
      "\"before_anon_kb\": %ld, \"after_anon_kb\": %ld, \"launches\": %ld}\n",
      static_cast<std::uintmax_t>(std::filesystem::file_size(argv[1])), before, peak, after, beforeAnon, afterAnon,
      system.launches);
  return 0;
}
