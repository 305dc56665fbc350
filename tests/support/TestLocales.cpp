#include "tests/support/TestLocales.h"

#include "tests/support/TempHome.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

constexpr const char* kLocaleSources = "/usr/share/i18n/locales/";

bool isFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

/// Runs a program found on PATH with its output thrown away; true when it
/// ran and ended on its own.
bool runQuietly(std::vector<std::string> arguments) {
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
  if (spawned != 0) return false;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status);
}

/// Compiles "lang_TERR.CHARSET" into `folder`. localedef ends with status 1
/// on mere warnings (which some stock sources raise), so success is judged
/// by the compiled LC_TIME being there.
bool compileLocale(const std::string& folder, const std::string& name) {
  const auto dot = name.find('.');
  const std::string source = name.substr(0, dot);
  const std::string charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
  if (!isFile(kLocaleSources + source)) return false;
  const std::string target = folder + "/" + name;
  runQuietly({"localedef", "--force", "-i", source, "-f", charmap, target});
  return isFile(target + "/LC_TIME");
}

}  // namespace

bool EnsureTestLocales(const std::vector<std::string>& names) {
  // One folder for the whole process, removed at exit: glibc keeps compiled
  // locales it has loaded mapped, and a test that follows may ask again.
  static TempDir folder;
  static std::set<std::string> compiled;
  if (folder.path().empty()) return false;

  for (const auto& name : names) {
    if (compiled.count(name) != 0) continue;
    if (!compileLocale(folder.path(), name)) return false;
    compiled.insert(name);
  }
  ::setenv("LOCPATH", folder.path().c_str(), 1);
  return true;
}

}  // namespace testing_support
