#include "tests/support/TestLocales.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// glibc's newlocale loses the copy of LOCPATH that it splits (about 40 bytes
// a call, only while LOCPATH is set). The tests set LOCPATH, so the leak
// checker is told to pass over that one allocation site (named with or
// without glibc's leading underscores, as the symbolizer finds it).
extern "C" const char* __lsan_default_suppressions() { return "leak:argz_create_sep\nleak:argz_add_sep\n"; }

namespace testing_support {

namespace {

constexpr const char* kLocaleSources = "/usr/share/i18n/locales/";

bool isFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

/// Starts a program found on PATH with its output thrown away; 0 when it
/// could not be started.
pid_t startQuietly(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

void waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct LocaleSource {
  std::string name;     // en_GB.UTF-8
  std::string input;    // en_GB
  std::string charmap;  // UTF-8
};

LocaleSource sourceOf(const std::string& name) {
  const auto dot = name.find('.');
  return {name, name.substr(0, dot), dot == std::string::npos ? "UTF-8" : name.substr(dot + 1)};
}

/// Compiles the locales into `folder`, all at once since each takes a few
/// seconds. localedef ends with status 1 on mere warnings (which some stock
/// sources raise), so success is judged by each compiled LC_TIME being there.
bool compileLocales(const std::string& folder, const std::vector<LocaleSource>& sources) {
  for (const auto& source : sources) {
    if (!isFile(kLocaleSources + source.input)) return false;
  }
  std::vector<pid_t> running;
  for (const auto& source : sources) {
    const pid_t pid =
        startQuietly({"localedef", "--force", "-i", source.input, "-f", source.charmap, folder + "/" + source.name});
    if (pid != 0) running.push_back(pid);
  }
  for (const pid_t pid : running) waitFor(pid);
  for (const auto& source : sources) {
    if (!isFile(folder + "/" + source.name + "/LC_TIME")) return false;
  }
  return true;
}

}  // namespace

bool EnsureTestLocales(const std::vector<std::string>& names) {
  // Compiled once per build tree and C library, not per test process: each
  // locale takes localedef seconds, and ctest runs every test case in a
  // process of its own. Nothing is ever removed from it while it is used, so
  // glibc may keep what it has loaded mapped.
  static const std::string cache = std::string(PENDREL_TEST_LOCALES) + "/glibc-" + ::gnu_get_libc_version();
  std::error_code error;
  std::filesystem::create_directories(cache, error);
  if (error) return false;

  // One compiler at a time: the tests that start together wait for the
  // first one's locales instead of compiling the same ones beside it.
  const int lock = ::open((cache + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return false;
  const struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }

  std::vector<LocaleSource> missing;
  for (const auto& name : names) {
    if (!isFile(cache + "/" + name + "/LC_TIME")) missing.push_back(sourceOf(name));
  }
  if (!missing.empty()) {
    // Compiled beside the cache and renamed into it, so that a compile cut
    // short leaves no half a locale behind.
    std::string pattern = cache + "/.compiling-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    const bool compiled = compileLocales(pattern, missing);
    if (compiled) {
      for (const auto& source : missing)  // another process may have won: fine
        (void)::rename((pattern + "/" + source.name).c_str(), (cache + "/" + source.name).c_str());
    }
    std::filesystem::remove_all(pattern, error);
    if (!compiled) return false;
  }
  ::setenv("LOCPATH", cache.c_str(), 1);
  return true;
}

void UseCTimeLocale() {
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  ::setenv("LC_TIME", "C", 1);
}

}  // namespace testing_support
