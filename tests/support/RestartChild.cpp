// A program that follows its executable on disk through the platform layer,
// for platform_restart_test. Its first argument names a folder; it appends one
// line per step to <folder>/report and, between steps, waits until the test
// puts a file of the step's name into the folder:
//   started afresh  "start <pid> <arguments> <on disk>"; starts a child that
//                   ends 0.3 s later; waits for "replaced"; "<on disk>";
//                   restarts itself with the arguments "<folder> again"
//   "again"         sleeps 0.6 s first, so that the child ends between the two
//                   programs; "start <pid> <arguments> <on disk>
//                   children=<n>"; waits for "removed"; "<on disk>"; tries to
//                   restart once more and says why it cannot: "failed <reason>"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Process.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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
      (void)platform::launch({.path = "/bin/sleep", .arguments = {"0.3"}});
      awaitFile("replaced");
      say(text(platform::mainExecutableOnDisk()));
      say("failed " + platform::restartApplication({gFolder, "again"}).message);
    } else {
      say(start + " children=" + std::to_string(children()));
      awaitFile("removed");
      say(text(platform::mainExecutableOnDisk()));
      say("failed " + platform::restartApplication({gFolder, "third"}).message);
    }
    std::exit(0);
  }
};

std::unique_ptr<platform::ApplicationDelegate> LoadScript() { return std::make_unique<Script>(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  gFolder = argv[1];
  if (argc > 2) std::this_thread::sleep_for(std::chrono::milliseconds(600));
  return platform::ApplicationMain(argc, argv, LoadScript);
}
