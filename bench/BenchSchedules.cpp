/*
 * Runs a Python generator to make schedule files and hands out their paths. BenchScheduleFile
 * starts it once per job count, and that one run serves every format, since the paths differ only
 * in their extension. The files live in a static BenchFolder, whose destructor removes them when
 * the program ends.
 */
#include "bench/BenchSchedules.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace bench_support {
namespace {

namespace plist = platform::plist;

bool runGenerator(const std::string& base, int jobs) {
  std::string count = std::to_string(jobs);
  const char* argv[] = {"python3", PENDREL_BENCH_DIR "/make_schedules.py", base.c_str(), count.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, so only EINTR is retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* extension(plist::Format form) {
  switch (form) {
    case plist::Format::Xml:
      return ".xml";
    case plist::Format::Binary:
      return ".bplist";
    case plist::Format::OldText:
      return ".txt";
  }
  return "";
}

}  // namespace

BenchFolder::BenchFolder(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern is the real name only on success; otherwise
  // path_ stays empty.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

BenchFolder::~BenchFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

const std::string& BenchScheduleFile(plist::Format form, int jobs) {
  static BenchFolder folder("pendrel-schedules");
  static std::map<int, bool> written;
  static std::map<std::pair<plist::Format, int>, std::string> files;
  auto [known, fresh] = written.try_emplace(jobs, false);
  std::string base = folder.path() + "/schedule-" + std::to_string(jobs);
  // A failed run leaves false in the map, so this job count is not tried again.
  if (fresh && !folder.path().empty()) known->second = runGenerator(base, jobs);
  std::string& path = files[{form, jobs}];
  if (known->second) path = base + extension(form);
  return path;
}

}  // namespace bench_support
