// A program that follows its executable on disk through the platform layer,
// for platform_restart_test. Its first argument names a folder; it appends one
// line per step to <folder>/report and, between steps, waits until the test
// puts a file of the step's name into the folder:
//   started afresh  "start <pid> <arguments> <on disk>"; starts two children,
//                   A that ends 0.3 s later with status 3 and B that ends
//                   1.5 s later with status 0; waits for "replaced";
//                   "<on disk>"; restarts itself with the arguments
//                   "<folder> again <A> <B>"
//   "again"         sleeps 0.6 s first, so that A ends between the two
//                   programs (a zombie when the second starts) and B after;
//                   once its run loop has collected both: "start <pid>
//                   <arguments> <on disk> children=<n> ended <A>:<status>
//                   <B>:<status>"; waits for "removed"; "<on disk>"; tries
//                   to restart once more and says why it cannot: "failed
//                   <reason>"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string gFolder;

void say(const std::string& line) { std::ofstream(gFolder + "/report", std::ios::app) << line << '\n'; }

void awaitFile(const std::string& name) {
  for (int i = 0; i < 1000 && ::access((gFolder + "/" + name).c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

const char* text(platform::ExecutableOnDisk onDisk) {
  switch (onDisk) {
    case platform::ExecutableOnDisk::same: return "same";
    case platform::ExecutableOnDisk::replaced: return "replaced";
    case platform::ExecutableOnDisk::removed: return "removed";
    case platform::ExecutableOnDisk::uninstalled: return "uninstalled";
    case platform::ExecutableOnDisk::unknown: return "unknown";
  }
  return "?";
}

/// The children this process has, zombies included.
int children() {
  std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  int count = 0;
  for (pid_t pid = 0; list >> pid;) ++count;
  return count;
}

class Script final : public platform::ApplicationDelegate {
public:
  void applicationDidFinishLaunching() override {
    const std::vector<std::string> arguments = platform::applicationArguments();
    std::string start = "start " + std::to_string(::getpid());
    for (const std::string& argument : arguments) start += " " + argument;
    start += std::string(" ") + text(platform::mainExecutableOnDisk());
    if (arguments.size() < 2) {
      say(start);
      const platform::Result<pid_t> a = platform::launch({.path = "/bin/sh", .arguments = {"-c", "sleep 0.3; exit 3"}});
      const platform::Result<pid_t> b = platform::launch({.path = "/bin/sleep", .arguments = {"1.5"}});
      awaitFile("replaced");
      say(text(platform::mainExecutableOnDisk()));
      say("failed " +
          platform::restartApplication({gFolder, "again", std::to_string(a ? *a : 0), std::to_string(b ? *b : 0)})
              .message);
      std::exit(0);
    }
    platform::RunLoop::main().watchChildEnds([this, start, arguments](const platform::ChildEnd& end) {
      ended_[end.pid] = end.status;
      if (ended_.size() < 2) return;
      std::string line = start + " children=" + std::to_string(children()) + " ended";
      for (std::size_t i = 2; i < arguments.size(); ++i) {
        const pid_t pid = std::atoi(arguments[i].c_str());
        line += " " + arguments[i] + ":" + (ended_.count(pid) ? std::to_string(WEXITSTATUS(ended_[pid])) : "none");
      }
      say(line);
      awaitFile("removed");
      say(text(platform::mainExecutableOnDisk()));
      say("failed " + platform::restartApplication({gFolder, "third"}).message);
      std::exit(0);
    });
  }

private:
  std::map<pid_t, int> ended_;  // pid -> wait status
};

std::unique_ptr<platform::ApplicationDelegate> LoadScript() { return std::make_unique<Script>(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  gFolder = argv[1];
  if (argc > 2) std::this_thread::sleep_for(std::chrono::milliseconds(600));
  return platform::ApplicationMain(argc, argv, LoadScript);
}
