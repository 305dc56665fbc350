// Reading a whole schedule file, as the agent does every minute, in each of
// the three forms. Each job has a "time" and a "command" of three short
// strings; the root also has an "oci" of five strings. The XML and binary
// files are written by python3's plistlib at set-up, the way a schedule
// written elsewhere would look; the text form is written here.

#include "platform/PropertyList.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plist = platform::plist;

namespace {

constexpr const char* kWriter = R"(
import plistlib, sys
base, count = sys.argv[1], int(sys.argv[2])
jobs = {"job-%06d" % i: {"time": "%d %d * * *" % (i % 60, i % 24),
                         "command": ["--run", "job-%d" % i, "--quiet"]} for i in range(count)}
root = {"Jobs": jobs, "oci": {"PATH": "/usr/bin:/bin", "HOME": "/home/user", "LANG": "en_US.UTF-8",
                              "USER": "user", "TMPDIR": "/tmp"}}
open(base + ".xml", "wb").write(plistlib.dumps(root, fmt=plistlib.FMT_XML))
open(base + ".bplist", "wb").write(plistlib.dumps(root, fmt=plistlib.FMT_BINARY))
)";

/// A folder for the generated files, removed when the program ends.
class BenchFolder {
public:
  BenchFolder() {
    char pattern[] = "/tmp/pendrel-plist-bench-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

bool runPython(const std::string& base, int jobs) {
  std::string count = std::to_string(jobs);
  const char* argv[] = {"python3", "-c", kWriter, base.c_str(), count.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void writeText(const std::string& path, int jobs) {
  std::ofstream out(path);
  out << "{\n  Jobs = {\n";
  char line[160];
  for (int i = 0; i < jobs; ++i) {
    std::snprintf(line, sizeof line, "    job-%06d = { time = \"%d %d * * *\"; command = (--run, \"job-%d\", --quiet); };\n",
                  i, i % 60, i % 24, i);
    out << line;
  }
  out << "  };\n  oci = { PATH = /usr/bin:/bin; HOME = /home/user; LANG = en_US.UTF-8; USER = user; "
         "TMPDIR = /tmp; };\n}\n";
}

/// The schedule file of `jobs` jobs in `form`, written on first use.
const std::string& scheduleFile(plist::Format form, int jobs) {
  static BenchFolder folder;
  static std::map<std::pair<plist::Format, int>, std::string> files;
  auto found = files.find({form, jobs});
  if (found != files.end()) return found->second;

  std::string base = folder.path() + "/schedule-" + std::to_string(jobs);
  if (!files.count({plist::Format::Xml, jobs}) && runPython(base, jobs)) {
    files[{plist::Format::Xml, jobs}] = base + ".xml";
    files[{plist::Format::Binary, jobs}] = base + ".bplist";
  }
  if (form == plist::Format::OldText) {
    writeText(base + ".txt", jobs);
    files[{form, jobs}] = base + ".txt";
  }
  return files[{form, jobs}];
}

void readSchedule(benchmark::State& state, plist::Format form) {
  const int jobs = static_cast<int>(state.range(0));
  const std::string& path = scheduleFile(form, jobs);
  auto check = path.empty() ? std::nullopt : plist::readDictionaryFile(path);
  const plist::Value* jobTable = check ? check->find("Jobs") : nullptr;
  if (!jobTable || !jobTable->dictionary() || jobTable->dictionary()->size() != static_cast<std::size_t>(jobs)) {
    state.SkipWithError("schedule file could not be written or read back");
    return;
  }
  for (auto _ : state) {
    std::optional<plist::Dictionary> schedule = plist::readDictionaryFile(path);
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
