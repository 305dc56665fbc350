#include "platform/Application.h"

#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/Startup.h"
#include "platform/SystemError.h"

#include <span>

#include <unistd.h>

namespace platform {

namespace {

/// main's own, valid for the life of the process.
std::span<char*> gArguments;

}  // namespace

int ApplicationMain(int argc, char** argv, MainInterfaceLoader loadMainInterface) {
  if (argc > 0 && argv != nullptr) gArguments = std::span<char*>(argv, static_cast<std::size_t>(argc));
  prepareProcess();
  // Before the delegate can launch anything, so that no child of ours is ever
  // left a zombie: collected silently until the delegate asks for the ends
  // (RunLoop::main().watchChildEnds with a callback of its own).
  RunLoop::main().watchChildEnds({});
  std::unique_ptr<ApplicationDelegate> delegate = loadMainInterface != nullptr ? loadMainInterface() : nullptr;
  if (!delegate) {
    log("error: the main interface created no application delegate");
    return 1;
  }
  delegate->applicationDidFinishLaunching();
  RunLoop::main().run();
  return 0;
}

std::vector<std::string> applicationArguments() {
  if (gArguments.empty()) return {};
  return {gArguments.begin() + 1, gArguments.end()};
}

Error restartApplication(const std::vector<std::string>& arguments) {
  const Result<std::string> path = mainExecutablePath();
  if (!path) return path.error();
  const std::string name = gArguments.empty() ? *path : std::string(gArguments.front());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(path->c_str(), argv.data());
  return detail::systemError("execv", *path);
}

std::string processToken() {
  const Result<std::string> stat = readFile("/proc/self/stat", 4096);
  // The name in parentheses may hold anything; the fields after it are
  // numbers and single letters, the start time the 20th of them.
  const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return {};
  std::size_t at = close + 1;
  for (int field = 0; field < 19 && at != std::string::npos; ++field) at = stat->find(' ', at + 1);
  if (at == std::string::npos) return {};
  const std::string start = stat->substr(at + 1, stat->find(' ', at + 1) - at - 1);
  if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::to_string(::getpid()) + " " + start + " " + bootIdentity();
}

}  // namespace platform
